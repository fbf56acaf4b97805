// The call kit that every export body is built from: the one device
// connection per call with its typed device calls, the device status that
// each call site must give a meaning, the application's path, the buffer
// rules and the PIN-status mapping. The subsystems use these pieces; the exception
// boundary around them is the exports' own (exports/exports.h).
#pragma once

#include <kestrune.h>
#include <ksv_api.h>

#include "device/device.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace kestrune::call {

static_assert(sizeof(DataBlob) == 2 * sizeof(void *), "DataBlob: u32 length, then a pointer");
static_assert(sizeof(KeyRecord) == 24, "KeyRecord is six u32");
static_assert(sizeof(ObjectPath) == 20 && sizeof(KSV_ObjectPath) == 20, "ObjectPath is 16 bytes and a u32");

inline constexpr uint32_t kConnectFlags = KSV_CONNECT_FLAGS;

// The application's path on the token. KSV_CreateApp may rewrite it; readers
// take a copy so that no call sees it half-written.
KSV_ObjectPath appPath();
void setAppPath(const KSV_ObjectPath &path);

// A device status that reports a refused PIN: its low 16 bits are 63Cx.
[[nodiscard]] constexpr bool isPinStatus(uint32_t deviceStatus) {
    return (deviceStatus & 0xFFF0u) == 0x63C0u;
}
// The library's wrong-PIN status with the tries left that the token reported.
[[nodiscard]] constexpr uint32_t pinIncorrect(uint32_t deviceStatus) {
    return TS_E_PIN_INCORRECT | (deviceStatus & 0xFu);
}

// What a device operation answered, held so that every call site says what
// the answer means for its export: passed on as it came, folded into one
// library status, or read as a PIN refusal. A device status is not a library
// status: comparing it with a TS_* constant, or with any number, does not
// compile; ok() and failed() are for control flow, and the few places that
// must look at one particular device answer name it (noContainer(),
// fileNotFound()) or take raw(), which stands out in review.
class [[nodiscard]] DeviceStatus {
public:
    constexpr explicit DeviceStatus(uint32_t value) noexcept : value_(value) {}

    [[nodiscard]] constexpr bool ok() const noexcept { return value_ == KSV_OK; }
    [[nodiscard]] constexpr bool failed() const noexcept { return value_ != KSV_OK; }

    // The device's status unchanged (its 0 is TS_OK).
    [[nodiscard]] constexpr uint32_t passOn() const noexcept { return value_; }
    // 0 stays TS_OK; any failure becomes `libraryStatus`.
    [[nodiscard]] constexpr uint32_t orFail(uint32_t libraryStatus) const noexcept {
        return ok() ? TS_OK : libraryStatus;
    }
    // A refused PIN becomes TS_E_PIN_INCORRECT with the tries left; any
    // other failure becomes TS_E_DEVICE_FAILED.
    [[nodiscard]] constexpr uint32_t pinMapped() const noexcept {
        if (isPinRefusal()) return pinIncorrect(value_);
        return orFail(TS_E_DEVICE_FAILED);
    }
    // A refused PIN becomes TS_E_PIN_INCORRECT with the tries left; every
    // other status goes back as it came.
    [[nodiscard]] constexpr uint32_t pinMappedElsePassOn() const noexcept {
        return isPinRefusal() ? pinIncorrect(value_) : value_;
    }

    // The token refused a PIN (low 16 bits 63Cx).
    [[nodiscard]] constexpr bool isPinRefusal() const noexcept { return isPinStatus(value_); }
    // The token has no container of the name asked for.
    [[nodiscard]] constexpr bool noContainer() const noexcept { return value_ == KSV_E_NO_CONTAINER; }
    // The token has no object at the path asked for.
    [[nodiscard]] constexpr bool fileNotFound() const noexcept { return value_ == KSV_E_FILE_NOT_FOUND; }

    // The number itself, for the rare caller that must keep or show it.
    [[nodiscard]] constexpr uint32_t raw() const noexcept { return value_; }

    // No comparison with anything, a library status least of all.
    template <typename Other>
    friend bool operator==(const DeviceStatus &, const Other &) = delete;
    template <typename Other>
    friend auto operator<=>(const DeviceStatus &, const Other &) = delete;

private:
    uint32_t value_;
};

// One device connection, opened after the argument checks and closed on every
// path: the destructor disconnects whatever happened in between. Export
// bodies open it through withConnection and make their device calls through
// its typed calls, which fill in the connection's handle and, for the
// operations that address the application, a copy of appPath(); the
// arguments that remain are the operation's own, in its order.
class Connection {
public:
    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    Connection(Connection &&other) noexcept : device_(other.device_), handle_(other.handle_), open_(other.open_) {
        other.open_ = false;
    }
    Connection &operator=(Connection &&) = delete;
    ~Connection() { close(); }

    // KSV_Connect(0x10000, &handle) on the device table in use.
    [[nodiscard]] DeviceStatus connect();

    // KSV_Disconnect(handle, 0); its status is of no interest. A body may
    // close early, where the device must be done before the result is built.
    void close() noexcept {
        if (open_) {
            open_ = false;
            (void)device_->disconnect(handle_, 0);
        }
    }

    // ---- Token administration.
    [[nodiscard]] DeviceStatus initDev(const uint8_t *deviceKey, uint32_t deviceKeyLen, uint32_t deviceKeyMaxTries,
                                       const uint8_t *adminPin, uint32_t adminPinLen, uint32_t adminMaxTries,
                                       const uint8_t *userPin, uint32_t userPinLen, uint32_t userMaxTries,
                                       uint32_t flags) const;
    // KSV_CreateApp on a copy of appPath(); the device library may write the
    // new application's path there, and after a success every operation
    // addresses the application by what it wrote (setAppPath).
    [[nodiscard]] DeviceStatus createApp(const uint8_t *name, uint32_t nameLen, const uint8_t *pin, uint32_t pinLen,
                                         uint32_t flags) const;
    [[nodiscard]] DeviceStatus login(uint32_t pinType, const uint8_t *pin, uint32_t pinLen) const;
    [[nodiscard]] DeviceStatus logout(uint32_t pinType) const;
    [[nodiscard]] DeviceStatus changePin(uint32_t pinType, const uint8_t *oldPin, uint32_t oldLen,
                                         const uint8_t *newPin, uint32_t newLen) const;
    [[nodiscard]] DeviceStatus reloadPin(const uint8_t *adminPin, uint32_t adminLen, const uint8_t *newPin,
                                         uint32_t newLen) const;
    [[nodiscard]] DeviceStatus getAppParam(uint32_t id, uint8_t *buf, uint32_t *len) const;
    [[nodiscard]] DeviceStatus getDevParam(uint32_t id, uint8_t *buf, uint32_t *len) const;
    [[nodiscard]] DeviceStatus genRandom(uint8_t *buf, uint32_t len) const;

    // ---- Containers and key objects.
    [[nodiscard]] DeviceStatus createCon(const uint8_t *name, uint32_t nameLen, uint32_t *number) const;
    [[nodiscard]] DeviceStatus getConNum(const uint8_t *name, uint32_t nameLen, uint32_t *number) const;
    [[nodiscard]] DeviceStatus destroyCon(uint32_t number, uint32_t flags) const;
    [[nodiscard]] DeviceStatus getConObjPath(uint32_t number, uint32_t kind, KSV_ObjectPath *path) const;
    [[nodiscard]] DeviceStatus getObjInfo(const KSV_ObjectPath *path, uint8_t *info) const;
    [[nodiscard]] DeviceStatus genKeyPair(const KSV_ObjectPath *privatePath, uint32_t bits, uint32_t flags) const;
    [[nodiscard]] DeviceStatus writePub(const KSV_ObjectPath *path, const uint8_t *publicKey) const;
    [[nodiscard]] DeviceStatus readPub(const KSV_ObjectPath *path, uint8_t *publicKey) const;
    [[nodiscard]] DeviceStatus writePri(const KSV_ObjectPath *path, const uint8_t *privateKey) const;
    [[nodiscard]] DeviceStatus delPubKey(const KSV_ObjectPath *path) const;
    [[nodiscard]] DeviceStatus delPriKey(const KSV_ObjectPath *path) const;

    // ---- RSA operations: a key object's path or a device public key.
    [[nodiscard]] DeviceStatus pubEnc(const KSV_ObjectPath *path, const uint8_t *publicKey, uint32_t flags,
                                      const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) const;
    [[nodiscard]] DeviceStatus pubDec(const KSV_ObjectPath *path, const uint8_t *publicKey, uint32_t flags,
                                      const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) const;
    [[nodiscard]] DeviceStatus priEnc(const KSV_ObjectPath *path, const uint8_t *publicKey, uint32_t flags,
                                      const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) const;
    [[nodiscard]] DeviceStatus priDec(const KSV_ObjectPath *path, const uint8_t *publicKey, uint32_t flags,
                                      const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) const;

    // ---- Secret keys and ciphers.
    [[nodiscard]] DeviceStatus genSecKey(uint32_t capacity, uint32_t flags, uint8_t *key) const;
    [[nodiscard]] DeviceStatus cipherInit(uint32_t selector, uint32_t reserved1, const uint8_t *key,
                                          const uint8_t *iv, uint32_t reserved2, uint32_t direction,
                                          void **context) const;
    [[nodiscard]] DeviceStatus cipherUpdate(void *context, const uint8_t *in, uint32_t inLen, uint8_t *out,
                                            uint32_t *outLen) const;
    [[nodiscard]] DeviceStatus cipherFinal(void **context, const uint8_t *in, uint32_t inLen, uint8_t *out,
                                           uint32_t *outLen) const;

    // ---- Data objects.
    [[nodiscard]] DeviceStatus readData(const KSV_ObjectPath *path, uint8_t *buf, uint32_t *len) const;
    [[nodiscard]] DeviceStatus writeData(const KSV_ObjectPath *path, const uint8_t *data, uint32_t len,
                                         uint32_t flags, uint32_t access) const;
    [[nodiscard]] DeviceStatus readDataEx(const KSV_ObjectPath *path, uint32_t offset, uint8_t *buf,
                                          uint32_t *len) const;
    [[nodiscard]] DeviceStatus writeDataEx(const KSV_ObjectPath *path, uint32_t offset, const uint8_t *data,
                                           uint32_t len) const;
    [[nodiscard]] DeviceStatus delData(const KSV_ObjectPath *path, uint32_t flags) const;

private:
    // The operation in `slot` on this connection's handle.
    template <typename Slot, typename... Arguments>
    [[nodiscard]] DeviceStatus run(Slot slot, Arguments... arguments) const {
        return DeviceStatus{(device_->*slot)(handle_, arguments...)};
    }
    // The same for an operation that addresses the application: its path
    // comes between the handle and the operation's own arguments.
    template <typename Slot, typename... Arguments>
    [[nodiscard]] DeviceStatus runOnApp(Slot slot, Arguments... arguments) const {
        const KSV_ObjectPath app = appPath();
        return run(slot, &app, arguments...);
    }

    const device::DeviceTable *device_ = nullptr;
    uint32_t handle_ = 0;
    bool open_ = false;
};

// Opens the call's one connection, runs `body` with it and returns the
// body's status; a failed KSV_Connect is passed on unchanged and the body
// does not run. The connection is closed once the body is done, on every
// path (a body may close it earlier).
//
//     return call::withConnection([&](call::Connection &device) {
//         return device.genRandom(buffer, length).orFail(TS_E_DEVICE_FAILED);
//     });
template <typename Body>
[[nodiscard]] uint32_t withConnection(Body &&body) {
    Connection connection;
    if (const DeviceStatus connected = connection.connect(); connected.failed()) return connected.passOn();
    return std::forward<Body>(body)(connection);
}

// Buffer rules for an output whose length is known before anything is
// computed. A null data pointer is a size query.
enum class OutputFit { SizeQuery, Fits, TooSmall };

[[nodiscard]] inline OutputFit fitOutput(const DataBlob &out, uint32_t needed) {
    if (out.data == nullptr) return OutputFit::SizeQuery;
    return out.length < needed ? OutputFit::TooSmall : OutputFit::Fits;
}
[[nodiscard]] inline OutputFit fitOutput(const uint8_t *data, uint32_t capacity, uint32_t needed) {
    if (data == nullptr) return OutputFit::SizeQuery;
    return capacity < needed ? OutputFit::TooSmall : OutputFit::Fits;
}

// The buffer rules before an output of `needed` bytes is built: a size query
// stores `needed` in out.length and ends the call with 0; a small capacity
// ends it with TS_E_BUFFER_TOO_SMALL, nothing written. No status means the
// output fits.
[[nodiscard]] inline std::optional<uint32_t> sizeQueryOrTooSmall(DataBlob &out, uint32_t needed) {
    switch (fitOutput(out, needed)) {
    case OutputFit::SizeQuery:
        out.length = needed;
        return TS_OK;
    case OutputFit::TooSmall:
        return TS_E_BUFFER_TOO_SMALL;
    case OutputFit::Fits:
        break;
    }
    return std::nullopt;
}

// Write `size` bytes into `out` under the buffer rules: a size query stores
// the length and returns 0; a small capacity returns TS_E_BUFFER_TOO_SMALL
// and writes nothing; otherwise the bytes are copied and the length set.
// The bytes may come from the caller's own output buffer, so they are moved.
[[nodiscard]] inline uint32_t writeOutput(DataBlob &out, const void *bytes, uint32_t size) {
    if (const std::optional<uint32_t> status = sizeQueryOrTooSmall(out, size)) return *status;
    if (size != 0) std::memmove(out.data, bytes, size);
    out.length = size;
    return TS_OK;
}
[[nodiscard]] inline uint32_t writeOutput(uint8_t *data, uint32_t &length, const void *bytes, uint32_t size) {
    switch (fitOutput(data, length, size)) {
    case OutputFit::SizeQuery:
        length = size;
        return TS_OK;
    case OutputFit::TooSmall:
        return TS_E_BUFFER_TOO_SMALL;
    case OutputFit::Fits:
        break;
    }
    if (size != 0) std::memmove(data, bytes, size);
    length = size;
    return TS_OK;
}

// Length of a NUL-terminated caller string. Callers check for null first.
[[nodiscard]] inline uint32_t textLength(const char *text) {
    return static_cast<uint32_t>(std::strlen(text));
}

}  // namespace kestrune::call
