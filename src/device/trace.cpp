/*
 * Wraps a device table in a second table of the same type whose functions write one log line per
 * call and forward it to the wrapped one. decorate() reads KESTRUNE_TRACE and lets start() open
 * the file and remember the wrapped table; stop() undoes both. Each tracing function builds a Line
 * in a fixed order: inputs, run() around the forwarded call, outputs, then end(), which writes the
 * line and returns the device's status untouched. The wrapped table and the open file are
 * process-wide atomics, so a tracing function takes no lock of its own.
 */
#include "device/trace.h"

#include "device/running_export.h"
#include "platform/log_file.h"
#include "platform/platform.h"
#include "status/status_names.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace kestrune::device::trace {
namespace {

// Serialises start() and stop() against each other, so that the table and the file change as a
// pair. The tracing functions never take it, so it does not order them against a stop().
std::mutex gStartMutex;
// Only the pointer is kept: the table it names must live for as long as calls can come through the
// tracing table. Null before start() and after stop().
std::atomic<const DeviceTable *> gLower{nullptr};
// Descriptor of the open trace file, with -1 for none. Any negative value makes end() skip the
// writing and just return the status.
std::atomic<int> gFile{-1};

// Dereferences without a null check, so it may run only between start() and stop(). The acquire
// pairs with the release in start(), which makes the slots filled in before that store visible to
// the thread that calls through them.
const DeviceTable &lower() { return *gLower.load(std::memory_order_acquire); }

// Names are shown up to this many bytes; longer ones end in "...".
constexpr uint32_t kShownNameBytes = 64;

// One trace line, built in a fixed buffer: formatting never allocates and
// never throws, so a trace can neither change a call's outcome nor fail on
// a path where the caller's call succeeded. A line that does not fit is cut.
class Line {
public:
    // Opens the parenthesis that run() closes, so inputs belong between the constructor and run().
    // A finished body reads like KSV_Connect(flags=0x0) -> handle=3.
    explicit Line(const char *op) noexcept { add("%s(", op); }

    Line &handle(uint32_t handle) noexcept { return field("handle", "%u", handle); }
    Line &number(const char *name, uint32_t value) noexcept { return field(name, "%u", value); }
    // For flags and selectors, where single bits matter more than the decimal value; zero shows as
    // 0x0.
    Line &hex(const char *name, uint32_t value) noexcept { return field(name, "0x%X", value); }

    // A buffer by its length only, whatever it holds.
    Line &bytes(const char *name, const void *data, uint32_t length) noexcept {
        // The data pointer is only compared with null and its target is never read. That keeps
        // PINs, keys and plaintext out of the file, and new parameters that carry secrets should
        // go through here too. A null pointer shows as null, without the length that came with it.
        return data ? field(name, "[%u bytes]", length) : field(name, "null");
    }
    // A buffer of the fixed size the interface gives it.
    Line &fixed(const char *name, const void *data, uint32_t size) noexcept { return bytes(name, data, size); }
    // A pointer whose target says nothing worth showing (an IV of zeros, a
    // context the device owns): only whether it was given.
    Line &given(const char *name, const void *pointer) noexcept { return field(name, "%s", pointer ? "given" : "null"); }
    // An in-and-out length: its value on entry (the capacity).
    Line &length(const char *name, const uint32_t *length) noexcept {
        // Reads the value now, before the call can overwrite it. The same pointer given to out()
        // afterwards shows the result, so one line can carry both, as in len=256 at first and ->
        // len=128 at the end.
        return length ? field(name, "%u", *length) : field(name, "null");
    }
    // The 16 id bytes as 32 hex digits, then a colon and the level in decimal. The private
    // exchange key of container 261 (0x105) shows as 41011105 followed by 24 zeros and :4.
    Line &path(const char *name, const KSV_ObjectPath *path) noexcept {
        if (!path) return field(name, "null");
        separate();
        add("%s=", name);
        for (const uint8_t byte : path->idBytes) add("%02x", byte);
        add(":%u", path->level);
        return *this;
    }
    // Names of applications and containers: printable ASCII as it is, any
    // other byte escaped, so a name cannot break the line.
    Line &text(const char *name, const uint8_t *text, uint32_t length) noexcept {
        if (!text) return field(name, "null");
        separate();
        add("%s=\"", name);
        // The cut counts bytes of the name, not characters of output: an escaped byte takes four
        // characters, so 64 such bytes fill 256 characters of the line.
        const uint32_t shown = length < kShownNameBytes ? length : kShownNameBytes;
        for (uint32_t i = 0; i < shown; ++i) {
            const uint8_t c = text[i];
            // The quote and the backslash are escaped although they are printable, because they
            // delimit the name and start an escape. A quote becomes \x22, a backslash \x5c and a
            // line feed \x0a, so a name cannot end its own field or start a new line.
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
                add("%c", c);
            } else {
                add("\\x%02x", c);
            }
        }
        // The dots stand outside the closing quote, so they cannot be taken for part of the name:
        // a name of 70 bytes shows its first 64, then the quote, then the dots.
        add(length > shown ? "\"..." : "\"");
        return *this;
    }

    // Time the device call.
    template <typename Call>
    uint32_t run(Call &&call) {
        // Ends the list of inputs. Fields added after this point would land behind the
        // parenthesis, so anything learned from the call goes through the output methods instead.
        add(")");
        const auto started = std::chrono::steady_clock::now();
        const uint32_t status = call();
        // The steady clock is not moved by changes to the system time, so the duration cannot come
        // out negative. The cast cuts toward zero: a call of 1,999 ns shows as 1 us.
        micros_ = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
                      .count();
        return status;
    }

    // Outputs, shown after the call.
    Line &out(const char *name, const uint32_t *value) noexcept {
        // A null output pointer is left out of the line rather than dereferenced, since the device
        // may have answered KSV_OK without it.
        if (!value) return *this;
        return output().add("%s=%u", name, *value);
    }
    Line &outPath(const char *name, const KSV_ObjectPath *path) noexcept {
        if (!path) return *this;
        output().add("%s=", name);
        for (const uint8_t byte : path->idBytes) add("%02x", byte);
        return add(":%u", path->level);
    }
    // Takes the flag by value, so the caller has to check any pointer it reads the flag from.
    Line &outFlag(const char *name, bool value) noexcept { return output().add("%s=%s", name, value ? "yes" : "no"); }

    // Write the line with `status` and hand the status back unchanged.
    uint32_t end(uint32_t status) noexcept {
        // Loaded once, so the test and the write below use the same descriptor.
        const int file = gFile.load(std::memory_order_acquire);
        if (file < 0) return status;
        char name[96];
        statusName(status, name, sizeof name);
        // This is the moment the call ended, in UTC, not the moment it began; the start is roughly
        // this time less the duration at the end of the line.
        const platform::UtcTime now = platform::utcNow();
        const char *running = runningExport();

        // Every piece is cut to what is left, and one byte always stays
        // free for the line break.
        char line[sizeof body_ + 256];
        // The buffer has 768 + 256 = 1024 bytes, so the text may use indexes 0 to 1022 and the
        // line break has index 1023 at the latest.
        const size_t limit = sizeof line - 1;
        size_t used = 0;
        used = appendFormatted(line, used, limit, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ P:%lld T:%lld %s | ",
                               now.year, now.month, now.day, now.hour, now.minute, now.second, now.microsecond,
                               static_cast<long long>(platform::processId()),
                               static_cast<long long>(platform::threadId()), running ? running : "-");
        // The body goes in as an argument, not as the format, because a container name may hold a
        // percent sign that would otherwise be read as a conversion.
        used = appendFormatted(line, used, limit, "%.*s", static_cast<int>(used_), body_);
        used = appendFormatted(line, used, limit, " | %s | %lld us", name, micros_);
        // Overwrites the terminating null that the last append left here. The line is written by
        // length, so it needs no terminator.
        line[used++] = '\n';
        // The line goes out in a single call with its line break, rather than piece by piece, so
        // that the pieces of lines from different threads are not handed over separately.
        platform::appendToOpenLog(file, line, used);
        return status;
    }

private:
    // The attribute lets the compiler check each format against its arguments. The indexes are 3
    // and 4, not 2 and 3, because the hidden this pointer counts as the first parameter.
    __attribute__((format(printf, 3, 4))) Line &field(const char *name, const char *format, ...) noexcept {
        separate();
        add("%s=", name);
        va_list args;
        va_start(args, format);
        addV(format, args);
        va_end(args);
        return *this;
    }
    void separate() noexcept {
        // Counts while it tests: the first field sees 0 and adds nothing, and each later one puts
        // a comma before itself.
        if (fields_++ > 0) add(", ");
    }
    Line &output() noexcept {
        // The first output is set off from the inputs by an arrow and the later ones by commas.
        // Its counter is separate from that of the inputs, so the arrow appears however many
        // inputs there were.
        add(outputs_++ == 0 ? " -> " : ", ");
        return *this;
    }
    __attribute__((format(printf, 2, 3))) Line &add(const char *format, ...) noexcept {
        va_list args;
        va_start(args, format);
        addV(format, args);
        va_end(args);
        return *this;
    }
    void addV(const char *format, va_list args) noexcept {
        // Once 767 characters are in, the body is full and further pieces are dropped. The last
        // byte stays reserved for the terminating null.
        if (used_ >= sizeof body_ - 1) return;
        // The caller started `args` (the analyser does not follow it here).
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
        const int written = std::vsnprintf(body_ + used_, sizeof body_ - used_, format, args);
        // A negative result is an encoding error; the length stays as it was, so the next piece
        // overwrites whatever was left there.
        if (written < 0) return;
        // vsnprintf returns the length the text would have had, not what it stored, hence the
        // clamp. With 760 characters in and a piece of 20, it stores 7 and a null but returns 20;
        // the sum of 780 is brought back to 767.
        used_ += static_cast<size_t>(written);
        if (used_ > sizeof body_ - 1) used_ = sizeof body_ - 1;
    }

    // Append to line[used..limit), cut to fit; returns the new length.
    __attribute__((format(printf, 4, 5))) static size_t appendFormatted(char *line, size_t used, size_t limit,
                                                                        const char *format, ...) noexcept {
        // Also keeps the subtractions below from wrapping around, as both values are unsigned.
        if (used >= limit) return used;
        va_list args;
        va_start(args, format);
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above
        const int written = std::vsnprintf(line + used, limit - used + 1, format, args);
        va_end(args);
        if (written < 0) return used;
        // With limit 1023 and 1000 characters used, a piece of 40 is cut to the 23 that fit and
        // the result is 1023. The size passed above is one larger than this room because the
        // terminating null may take line[limit], the byte kept for the line break.
        const size_t room = limit - used;
        return used + (static_cast<size_t>(written) < room ? static_cast<size_t>(written) : room);
    }
    // "KSV_OK", or the status's name and number; unknown statuses by number.
    static void statusName(uint32_t status, char *text, size_t size) noexcept {
        if (status == KSV_OK) {
            std::snprintf(text, size, "KSV_OK");
            return;
        }
        // A status without a name still shows its number, as in unknown (0x0000ABCD), so it can be
        // looked up.
        const StatusInfo info = statusInfo(status);
        std::snprintf(text, size, "%s (0x%08X)", info.name ? info.name : "unknown", status);
    }

    // Zero-filled and part of the object, so a Line lives wholly on the stack of the tracing
    // function.
    char body_[768] = {};
    size_t used_ = 0;
    int fields_ = 0;
    int outputs_ = 0;
    // Set by run(); a line ended without it would show 0 us.
    long long micros_ = 0;
};

// ---- The tracing slots: describe the call, forward it, describe the result.

uint32_t KSV_CALL traceInitialize(uint32_t reserved) {
    // The pattern the functions below repeat: the inputs are described first, the lambda forwards
    // the arguments unchanged, and end() passes on what run() returned. With no outputs to show,
    // the two are nested in one expression.
    Line line("KSV_Initialize");
    line.number("reserved", reserved);
    return line.end(line.run([&] { return lower().initialize(reserved); }));
}

uint32_t KSV_CALL traceFinalize() {
    Line line("KSV_Finalize");
    return line.end(line.run([&] { return lower().finalize(); }));
}

uint32_t KSV_CALL traceConnect(uint32_t flags, uint32_t *handle) {
    Line line("KSV_Connect");
    line.hex("flags", flags);
    const uint32_t status = line.run([&] { return lower().connect(flags, handle); });
    // Outputs are shown on KSV_OK only. After a failure the handle may never have been written,
    // and showing it would read a value that means nothing.
    if (status == KSV_OK) line.out("handle", handle);
    return line.end(status);
}

uint32_t KSV_CALL traceDisconnect(uint32_t handle, uint32_t flags) {
    Line line("KSV_Disconnect");
    line.handle(handle).hex("flags", flags);
    return line.end(line.run([&] { return lower().disconnect(handle, flags); }));
}

uint32_t KSV_CALL traceGenRandom(uint32_t handle, uint8_t *buf, uint32_t len) {
    Line line("KSV_GenRandom");
    // Described before the call, so the line shows how many bytes were asked for; the random bytes
    // themselves are not written to the file.
    line.handle(handle).bytes("buf", buf, len);
    return line.end(line.run([&] { return lower().genRandom(handle, buf, len); }));
}

uint32_t KSV_CALL traceInitDev(uint32_t handle, const uint8_t *deviceKey, uint32_t deviceKeyLen,
                               uint32_t deviceKeyMaxTries, const uint8_t *adminPin, uint32_t adminPinLen,
                               uint32_t adminMaxTries, const uint8_t *userPin, uint32_t userPinLen,
                               uint32_t userMaxTries, uint32_t flags) {
    // The device key and both PINs appear by length only, while the try limits and flags appear in
    // full. This is the call with the most fields, and a line that outgrows the buffer loses its
    // end, not its start.
    Line line("KSV_InitDev");
    line.handle(handle)
        .bytes("deviceKey", deviceKey, deviceKeyLen)
        .number("deviceKeyMaxTries", deviceKeyMaxTries)
        .bytes("adminPin", adminPin, adminPinLen)
        .number("adminMaxTries", adminMaxTries)
        .bytes("userPin", userPin, userPinLen)
        .number("userMaxTries", userMaxTries)
        .hex("flags", flags);
    return line.end(line.run([&] {
        return lower().initDev(handle, deviceKey, deviceKeyLen, deviceKeyMaxTries, adminPin, adminPinLen,
                               adminMaxTries, userPin, userPinLen, userMaxTries, flags);
    }));
}

uint32_t KSV_CALL traceCreateApp(uint32_t handle, const uint8_t *name, uint32_t nameLen, const uint8_t *pin,
                                 uint32_t pinLen, KSV_ObjectPath *app, uint32_t flags) {
    Line line("KSV_CreateApp");
    // The name is readable and the PIN is not: text() copies bytes into the file and bytes() does
    // not, so swapping the two here would write the PIN out.
    line.handle(handle).text("name", name, nameLen).bytes("pin", pin, pinLen).hex("flags", flags);
    const uint32_t status = line.run([&] { return lower().createApp(handle, name, nameLen, pin, pinLen, app, flags); });
    if (status == KSV_OK) line.outPath("app", app);
    return line.end(status);
}

uint32_t KSV_CALL traceLogin(uint32_t handle, const KSV_ObjectPath *app, uint32_t pinType, const uint8_t *pin,
                             uint32_t pinLen) {
    Line line("KSV_Login");
    line.handle(handle).path("app", app).number("pinType", pinType).bytes("pin", pin, pinLen);
    return line.end(line.run([&] { return lower().login(handle, app, pinType, pin, pinLen); }));
}

uint32_t KSV_CALL traceLogout(uint32_t handle, const KSV_ObjectPath *app, uint32_t pinType) {
    Line line("KSV_Logout");
    line.handle(handle).path("app", app).number("pinType", pinType);
    return line.end(line.run([&] { return lower().logout(handle, app, pinType); }));
}

uint32_t KSV_CALL traceChangePIN(uint32_t handle, const KSV_ObjectPath *app, uint32_t pinType,
                                 const uint8_t *oldPin, uint32_t oldLen, const uint8_t *newPin, uint32_t newLen) {
    Line line("KSV_ChangePIN");
    // Both PINs show as lengths, which is enough to spot an empty or cut one without revealing it.
    line.handle(handle).path("app", app).number("pinType", pinType).bytes("oldPin", oldPin, oldLen).bytes(
        "newPin", newPin, newLen);
    return line.end(
        line.run([&] { return lower().changePin(handle, app, pinType, oldPin, oldLen, newPin, newLen); }));
}

uint32_t KSV_CALL traceReloadPIN(uint32_t handle, const KSV_ObjectPath *app, const uint8_t *adminPin,
                                 uint32_t adminLen, const uint8_t *newPin, uint32_t newLen) {
    Line line("KSV_ReloadPIN");
    line.handle(handle).path("app", app).bytes("adminPin", adminPin, adminLen).bytes("newPin", newPin, newLen);
    return line.end(line.run([&] { return lower().reloadPin(handle, app, adminPin, adminLen, newPin, newLen); }));
}

uint32_t KSV_CALL traceGetAppParam(uint32_t handle, const KSV_ObjectPath *app, uint32_t id, uint8_t *buf,
                                   uint32_t *len) {
    Line line("KSV_GetAppParam");
    // The capacity of buf is what len points to, so a null len has to be tested before it is read;
    // it then counts as 0 and the next field shows len=null. The device still receives the null
    // pointer and decides the answer.
    line.handle(handle).path("app", app).number("id", id).bytes("buf", buf, len ? *len : 0).length("len", len);
    const uint32_t status = line.run([&] { return lower().getAppParam(handle, app, id, buf, len); });
    if (status == KSV_OK) line.out("len", len);
    return line.end(status);
}

uint32_t KSV_CALL traceGetDevParam(uint32_t handle, uint32_t id, uint8_t *buf, uint32_t *len) {
    Line line("KSV_GetDevParam");
    line.handle(handle).number("id", id).bytes("buf", buf, len ? *len : 0).length("len", len);
    const uint32_t status = line.run([&] { return lower().getDevParam(handle, id, buf, len); });
    if (status == KSV_OK) line.out("len", len);
    return line.end(status);
}

uint32_t KSV_CALL traceCreateCon(uint32_t handle, const KSV_ObjectPath *app, const uint8_t *name, uint32_t nameLen,
                                 uint32_t *number) {
    Line line("KSV_CreateCon");
    // The name is shown by its own length, so it needs no terminating null.
    line.handle(handle).path("app", app).text("name", name, nameLen);
    const uint32_t status = line.run([&] { return lower().createCon(handle, app, name, nameLen, number); });
    if (status == KSV_OK) line.out("number", number);
    return line.end(status);
}

uint32_t KSV_CALL traceGetConNum(uint32_t handle, const KSV_ObjectPath *app, const uint8_t *name, uint32_t nameLen,
                                 uint32_t *number) {
    Line line("KSV_GetConNum");
    line.handle(handle).path("app", app).text("name", name, nameLen);
    const uint32_t status = line.run([&] { return lower().getConNum(handle, app, name, nameLen, number); });
    if (status == KSV_OK) line.out("number", number);
    return line.end(status);
}

uint32_t KSV_CALL traceDestroyCon(uint32_t handle, const KSV_ObjectPath *app, uint32_t number, uint32_t flags) {
    Line line("KSV_DestroyCon");
    line.handle(handle).path("app", app).number("number", number).hex("flags", flags);
    return line.end(line.run([&] { return lower().destroyCon(handle, app, number, flags); }));
}

uint32_t KSV_CALL traceGetConObjPath(uint32_t handle, const KSV_ObjectPath *app, uint32_t number, uint32_t kind,
                                     KSV_ObjectPath *path) {
    Line line("KSV_GetConObjPath");
    line.handle(handle).path("app", app).number("number", number).hex("kind", kind);
    const uint32_t status = line.run([&] { return lower().getConObjPath(handle, app, number, kind, path); });
    // The path is an output here, so it is shown after the arrow and only once the device has
    // filled it in.
    if (status == KSV_OK) line.outPath("path", path);
    return line.end(status);
}

uint32_t KSV_CALL traceGetObjInfo(uint32_t handle, const KSV_ObjectPath *path, uint8_t *info) {
    Line line("KSV_GetObjInfo");
    line.handle(handle).path("path", path).fixed("info", info, KSV_OBJECT_INFO_SIZE);
    const uint32_t status = line.run([&] { return lower().getObjInfo(handle, path, info); });
    // The null test is needed because info[0] is read right here, unlike the other outputs, whose
    // methods check the pointer themselves. Only the first byte is interpreted: nonzero shows as
    // exists=yes.
    if (status == KSV_OK && info) line.outFlag("exists", info[0] != 0);
    return line.end(status);
}

uint32_t KSV_CALL traceGenKeyPair(uint32_t handle, const KSV_ObjectPath *privatePath, uint32_t bits, uint32_t flags) {
    Line line("KSV_GenKeyPair");
    line.handle(handle).path("privatePath", privatePath).number("bits", bits).hex("flags", flags);
    return line.end(line.run([&] { return lower().genKeyPair(handle, privatePath, bits, flags); }));
}

uint32_t KSV_CALL traceWritePub(uint32_t handle, const KSV_ObjectPath *path, const uint8_t *publicKey) {
    Line line("KSV_WritePub");
    line.handle(handle).path("path", path).fixed("publicKey", publicKey, KSV_RSA_PUBLIC_KEY_SIZE);
    return line.end(line.run([&] { return lower().writePub(handle, path, publicKey); }));
}

uint32_t KSV_CALL traceReadPub(uint32_t handle, const KSV_ObjectPath *path, uint8_t *publicKey) {
    Line line("KSV_ReadPub");
    line.handle(handle).path("path", path).fixed("publicKey", publicKey, KSV_RSA_PUBLIC_KEY_SIZE);
    return line.end(line.run([&] { return lower().readPub(handle, path, publicKey); }));
}

uint32_t KSV_CALL traceWritePri(uint32_t handle, const KSV_ObjectPath *path, const uint8_t *privateKey) {
    Line line("KSV_WritePri");
    // The structure's fixed size is shown, never its content, since it holds a whole private key.
    line.handle(handle).path("path", path).fixed("privateKey", privateKey, KSV_RSA_PRIVATE_KEY_SIZE);
    return line.end(line.run([&] { return lower().writePri(handle, path, privateKey); }));
}

uint32_t KSV_CALL traceDelPubKey(uint32_t handle, const KSV_ObjectPath *path) {
    Line line("KSV_DelPubKey");
    line.handle(handle).path("path", path);
    return line.end(line.run([&] { return lower().delPubKey(handle, path); }));
}

uint32_t KSV_CALL traceDelPriKey(uint32_t handle, const KSV_ObjectPath *path) {
    Line line("KSV_DelPriKey");
    line.handle(handle).path("path", path);
    return line.end(line.run([&] { return lower().delPriKey(handle, path); }));
}

// The four RSA operations share one shape; `slot` picks the lower operation.
template <KSV_Rsa_fn DeviceTable::*slot>
uint32_t traceRsa(const char *op, uint32_t handle, const KSV_ObjectPath *path, const uint8_t *publicKey,
                  uint32_t flags, const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
    // The name and the slot come from the caller separately and nothing ties them together, so
    // each wrapper must pass a matching pair.
    Line line(op);
    line.handle(handle)
        .path("path", path)
        .fixed("publicKey", publicKey, KSV_RSA_PUBLIC_KEY_SIZE)
        .hex("flags", flags)
        .bytes("in", in, inLen)
        .bytes("out", out, outLen ? *outLen : 0)
        .length("outLen", outLen);
    const uint32_t status =
        line.run([&] { return (lower().*slot)(handle, path, publicKey, flags, in, inLen, out, outLen); });
    if (status == KSV_OK) line.out("outLen", outLen);
    return line.end(status);
}

// Wrappers like this one give each RSA slot a plain function with the device's calling convention
// and no extra op argument, as the table's type requires.
uint32_t KSV_CALL tracePubEnc(uint32_t handle, const KSV_ObjectPath *path, const uint8_t *publicKey, uint32_t flags,
                              const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
    return traceRsa<&DeviceTable::pubEnc>("KSV_PubEnc", handle, path, publicKey, flags, in, inLen, out, outLen);
}
uint32_t KSV_CALL tracePubDec(uint32_t handle, const KSV_ObjectPath *path, const uint8_t *publicKey, uint32_t flags,
                              const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
    return traceRsa<&DeviceTable::pubDec>("KSV_PubDec", handle, path, publicKey, flags, in, inLen, out, outLen);
}
uint32_t KSV_CALL tracePriEnc(uint32_t handle, const KSV_ObjectPath *path, const uint8_t *publicKey, uint32_t flags,
                              const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
    return traceRsa<&DeviceTable::priEnc>("KSV_PriEnc", handle, path, publicKey, flags, in, inLen, out, outLen);
}
uint32_t KSV_CALL tracePriDec(uint32_t handle, const KSV_ObjectPath *path, const uint8_t *publicKey, uint32_t flags,
                              const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
    return traceRsa<&DeviceTable::priDec>("KSV_PriDec", handle, path, publicKey, flags, in, inLen, out, outLen);
}

uint32_t KSV_CALL traceGenSecKey(uint32_t handle, uint32_t capacity, uint32_t flags, uint8_t *key) {
    Line line("KSV_GenSecKey");
    // The line shows key as its fixed size whatever the capacity is, and the output is not
    // described again after the call because it is key material.
    line.handle(handle).number("capacity", capacity).hex("flags", flags).fixed("key", key, KSV_SECRET_KEY_SIZE);
    return line.end(line.run([&] { return lower().genSecKey(handle, capacity, flags, key); }));
}

uint32_t KSV_CALL traceCipherInit(uint32_t handle, uint32_t selector, uint32_t reserved1, const uint8_t *key,
                                  const uint8_t *iv, uint32_t reserved2, uint32_t direction, void **context) {
    Line line("KSV_CipherInit");
    // The key shows by size, while iv and context show only as given or null. The context is an
    // output, but its value is an address and is not shown after the call either.
    line.handle(handle)
        .hex("selector", selector)
        .number("reserved1", reserved1)
        .fixed("key", key, KSV_SECRET_KEY_SIZE)
        .given("iv", iv)
        .number("reserved2", reserved2)
        .number("direction", direction)
        .given("context", context);
    return line.end(line.run(
        [&] { return lower().cipherInit(handle, selector, reserved1, key, iv, reserved2, direction, context); }));
}

uint32_t KSV_CALL traceCipherUpdate(uint32_t handle, void *context, const uint8_t *in, uint32_t inLen, uint8_t *out,
                                    uint32_t *outLen) {
    Line line("KSV_CipherUpdate");
    // The context is forwarded but left out of the line, so cipher calls that interleave can be
    // told apart by handle and thread only.
    line.handle(handle).bytes("in", in, inLen).bytes("out", out, outLen ? *outLen : 0).length("outLen", outLen);
    const uint32_t status = line.run([&] { return lower().cipherUpdate(handle, context, in, inLen, out, outLen); });
    if (status == KSV_OK) line.out("outLen", outLen);
    return line.end(status);
}

uint32_t KSV_CALL traceCipherFinal(uint32_t handle, void **context, const uint8_t *in, uint32_t inLen, uint8_t *out,
                                   uint32_t *outLen) {
    Line line("KSV_CipherFinal");
    line.handle(handle).bytes("in", in, inLen).bytes("out", out, outLen ? *outLen : 0).length("outLen", outLen);
    // Here the context is passed by its address, unlike in the update call, so the device can
    // change the caller's pointer. The trace hands that address on as it is and keeps no copy.
    const uint32_t status = line.run([&] { return lower().cipherFinal(handle, context, in, inLen, out, outLen); });
    if (status == KSV_OK) line.out("outLen", outLen);
    return line.end(status);
}

uint32_t KSV_CALL traceReadData(uint32_t handle, const KSV_ObjectPath *path, uint8_t *buf, uint32_t *len) {
    Line line("KSV_ReadData");
    // The capacity is read before the call, and out() reads the same variable after it, when it
    // holds the length the device reported.
    line.handle(handle).path("path", path).bytes("buf", buf, len ? *len : 0).length("len", len);
    const uint32_t status = line.run([&] { return lower().readData(handle, path, buf, len); });
    if (status == KSV_OK) line.out("len", len);
    return line.end(status);
}

uint32_t KSV_CALL traceWriteData(uint32_t handle, const KSV_ObjectPath *path, const uint8_t *data, uint32_t len,
                                 uint32_t flags, uint32_t access) {
    Line line("KSV_WriteData");
    // Stored data is treated like a secret and shown by length, since the trace cannot know what a
    // caller keeps in it.
    line.handle(handle).path("path", path).bytes("data", data, len).hex("flags", flags).number("access", access);
    return line.end(line.run([&] { return lower().writeData(handle, path, data, len, flags, access); }));
}

uint32_t KSV_CALL traceReadDataEx(uint32_t handle, const KSV_ObjectPath *path, uint32_t offset, uint8_t *buf,
                                  uint32_t *len) {
    Line line("KSV_ReadDataEx");
    line.handle(handle).path("path", path).number("offset", offset).bytes("buf", buf, len ? *len : 0).length("len",
                                                                                                              len);
    const uint32_t status = line.run([&] { return lower().readDataEx(handle, path, offset, buf, len); });
    if (status == KSV_OK) line.out("len", len);
    return line.end(status);
}

uint32_t KSV_CALL traceWriteDataEx(uint32_t handle, const KSV_ObjectPath *path, uint32_t offset, const uint8_t *data,
                                   uint32_t len) {
    Line line("KSV_WriteDataEx");
    // The offset is shown beside the length, so a run of partial writes can be followed from line
    // to line.
    line.handle(handle).path("path", path).number("offset", offset).bytes("data", data, len);
    return line.end(line.run([&] { return lower().writeDataEx(handle, path, offset, data, len); }));
}

uint32_t KSV_CALL traceDelData(uint32_t handle, const KSV_ObjectPath *path, uint32_t flags) {
    Line line("KSV_DelData");
    line.handle(handle).path("path", path).hex("flags", flags);
    return line.end(line.run([&] { return lower().delData(handle, path, flags); }));
}

// Slot by slot from the operations' list: each slot takes the tracing
// function of its own operation's name.
#define KESTRUNE_TRACING(name, slot, parameters) .slot = trace##name,
// Constant and without state: what it forwards to and where it writes come from gLower and gFile.
// An operation added to the list without a trace function of that name and signature does not
// compile. Slots are forwarded without a null test, which relies on the lower table having a
// callable function in each one.
constexpr DeviceTable kTracing{KSV_OPERATIONS(KESTRUNE_TRACING)};
#undef KESTRUNE_TRACING

// The trace file: appended to by every process that traces into it, private
// to its owner, and never a symbolic link that could redirect the writes.
// On POSIX it must also be a regular file of our own: a FIFO would hold the
// load for ever, another account's file would take our calls' details.
int openTraceFile(const std::string &file) { return platform::openLogForAppend(file); }

}  // namespace

// Returns the tracing table, or null if the file cannot be opened. The caller keeps ownership of
// `lower`, which must outlive the trace.
const DeviceTable *start(const DeviceTable &lower, const std::string &file) {
    std::lock_guard lock(gStartMutex);
    const int opened = openTraceFile(file);
    // The file is opened before anything is changed, so a failure leaves an earlier trace with its
    // table and file as they were.
    if (opened < 0) return nullptr;
    // Set before the tracing table is returned, so a call made through it finds a table to forward
    // to.
    gLower.store(&lower, std::memory_order_release);
    // The exchange hands the old descriptor to exactly one owner, which closes it; starting twice
    // therefore does not leak the first file.
    const int previous = gFile.exchange(opened, std::memory_order_acq_rel);
    if (previous >= 0) platform::closeOpenLog(previous);
    return &kTracing;
}

// No traced call may be running: one that is could still use the closed descriptor or dereference
// the null table. unloadDeviceLibrary() sees to this by closing its gate and waiting for the count
// of calls to reach 0. Without a trace running it changes nothing.
void stop() {
    std::lock_guard lock(gStartMutex);
    // The descriptor is withdrawn before it is closed, so a line that ends from here on sees -1
    // and writes nothing.
    const int previous = gFile.exchange(-1, std::memory_order_acq_rel);
    if (previous >= 0) platform::closeOpenLog(previous);
    gLower.store(nullptr, std::memory_order_release);
}

// Returns a table to use in any case, unless it was given null: the tracing one when a trace was
// asked for and could start, otherwise `lower` itself.
const DeviceTable *decorate(const DeviceTable *lower) {
    if (!lower) return lower;
    const auto file = platform::environment("KESTRUNE_TRACE");
    // An empty variable counts as unset, so tracing can be switched off without removing the
    // variable.
    if (!file || file->empty()) return lower;
    const DeviceTable *tracing = start(*lower, *file);
    // A trace file that cannot be opened does not stop the device from loading; calls then go
    // straight to the lower table, untraced.
    return tracing ? tracing : lower;
}

}  // namespace kestrune::device::trace
