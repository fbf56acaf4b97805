// ksv-soft: the software token's own tool.
//
//   ksv-soft info [--json]        what the store holds, never a secret
//   ksv-soft status set OFFSET HEX   write bytes into the status memory
//   ksv-soft status hold MS       hold the status memory's lock for MS milliseconds
//   ksv-soft status clear         zero the status record
//   ksv-soft status remove        remove the status memory
//   ksv-soft --help               all of the above, on standard output
//
// Exit status: 0 done, 1 failed, 2 usage.
#include "store.h"

#include <ksv_api.h>

#include "common/status_memory_names.h"
#include "status_memory_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ksvsoft;

// Dispatches one command per run and turns its outcome into the process's exit status. The info
// path gathers the whole report into one summary before it prints a byte, so a read that fails
// midway leaves standard output empty and only an error behind. The status paths validate their
// arguments first, then go through a writer object that must be opened and locked before it
// writes; removal needs only the name. Handlers return the exit status as a plain int, which
// usage() and fail() also supply, so an error can be reported and returned in one statement.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// The longest a status command waits for another holder of the lock. A `status set` started just
// after `status hold 10000` gives up after about five seconds and exits 1.
constexpr uint32_t kWriterWaitMs = 5000;

// The usage lines, as an error's hint (standard error) or as part of --help.
constexpr const char *kUsageLines = "Usage: ksv-soft info [--json]\n"
                                    "  or:  ksv-soft status set OFFSET HEX\n"
                                    "  or:  ksv-soft status hold MS\n"
                                    "  or:  ksv-soft status clear\n"
                                    "  or:  ksv-soft status remove\n";

// Goes to standard error, so a script that captures standard output never takes the hint for a
// result.
int usage() {
    std::fputs(kUsageLines, stderr);
    return kUsage;
}

// The help goes to standard output and the man page is made from it, so it
// names every command, setting and exit status.
int help() {
    std::fputs("ksv-soft: inspect the software token's store and write the status memory\n"
               "that libkestrune reads.\n",
               stdout);
    std::fputs(kUsageLines, stdout);
    std::fputs("  or:  ksv-soft --help\n"
               "\n"
               "Commands:\n"
               "  info [--json]          What the store holds: schema version, application, PIN\n"
               "                         tries, containers, object counts, capacity. Never a PIN,\n"
               "                         a key or a file's contents.\n"
               "  status set OFFSET HEX  Write the bytes HEX into the status memory at OFFSET\n"
               "                         (creating the memory if needed).\n"
               "  status hold MS         Hold the status memory's lock for MS milliseconds.\n"
               "  status clear           Zero the whole status record.\n"
               "  status remove          Remove the status memory.\n"
               "\n"
               "Exit status:\n"
               "  0  done\n"
               "  1  failed: no store, a store that cannot be read, a status memory that cannot\n"
               "     be written\n"
               "  2  usage error\n"
               "\n"
               "Environment:\n"
               "  KSV_SOFT_STORE          the token's store (default $XDG_DATA_HOME/ksv-soft/token.db,\n"
               "                          else ~/.local/share/ksv-soft/token.db)\n"
               "  KSV_SOFT_CAPACITY       the token's room, in bytes (K, M suffixes; default 64K)\n",
               stdout);
    // Printed apart from the fixed text because the setting's name and the default come from the
    // shared header. The two leading spaces, the 22-character field and two more spaces put the
    // description at column 26, in line with the settings above.
    std::printf("  %-22s  the name of the status memory (default \"%s\")\n", kestrune::common::kStatusMemorySetting,
                kestrune::common::kStatusMemoryName);
    // Buffered output may fail only when it is flushed, for example on a full disk, so the flush
    // decides the exit status.
    return std::fflush(stdout) == 0 ? kOk : kFailed;
}

int fail(const std::string &what) {
    std::fprintf(stderr, "ksv-soft: %s\n", what.c_str());
    return kFailed;
}

// Always fits: "0x", eight hex digits and the terminator take 11 of the 16 bytes. A status of 5
// reads 0x00000005.
std::string statusText(uint32_t status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", status);
    return text;
}

// ---- info --------------------------------------------------------------

struct PinSummary {
    bool present = false;
    uint32_t triesLeft = 0;
    uint32_t maxTries = 0;
    bool blocked = false;
};

// What both printers work from, so they need no open store. `pins` is indexed by PIN type, 0 for
// the administrator and 1 for the user; an empty `appName` means the token is not formatted.
// `capacity` comes from the setting, filled in by info(), and not from the store.
struct StoreSummary {
    std::string path;
    int64_t schemaVersion = 0;
    uint64_t capacity = 0;
    uint64_t used = 0;
    std::optional<Bytes> appName;
    PinSummary pins[2];
    std::vector<ContainerRecord> containers;
    std::vector<ObjectSummary> objects;
};

// Stops at the first read that fails and returns its status, leaving `out` partly filled; the
// caller must not print it then. A missing application or PIN is not a failure: its field just
// keeps its default.
uint32_t summarise(Store &store, StoreSummary &out) {
    out.path = store.path();
    if (const uint32_t status = store.schemaVersion(out.schemaVersion); status != KSV_OK) return status;
    if (const uint32_t status = store.usedBytes(out.used); status != KSV_OK) return status;
    std::optional<AppRecord> app;
    if (const uint32_t status = store.loadApp(app); status != KSV_OK) return status;
    if (app) out.appName = app->name;
    for (uint32_t pinType = 0; pinType < 2; ++pinType) {
        std::optional<PinRecord> pin;
        if (const uint32_t status = store.loadPin(pinType, pin); status != KSV_OK) return status;
        // Positional, so it relies on the order of PinSummary's fields: present, tries left,
        // maximum, blocked. Swapping the two counters there would still compile and would report
        // them the wrong way round.
        if (pin) out.pins[pinType] = {true, pin->triesLeft, pin->maxTries, pin->blocked()};
    }
    if (const uint32_t status = store.listContainers(out.containers); status != KSV_OK) return status;
    return store.listObjects(out.objects);
}

std::string printable(const Bytes &bytes) {
    std::string text;
    for (const uint8_t byte : bytes) {
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            // An escape is six characters and a terminator, seven of these eight bytes.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            text += escaped;
        }
    }
    return text;
}

std::string jsonString(const std::string &text) {
    return "\"" + printable(Bytes(text.begin(), text.end())) + "\"";
}

struct ObjectCounts {
    uint64_t data = 0;
    uint64_t dataBytes = 0;
    uint64_t publicKeys = 0;
    uint64_t privateKeys = 0;
};

// Adds up sizes for data objects only; keys are counted but their bytes are not part of
// `dataBytes`, so that figure can be lower than the store's used bytes.
ObjectCounts countObjects(const std::vector<ObjectSummary> &objects) {
    ObjectCounts counts;
    for (const ObjectSummary &object : objects) {
        switch (object.kind) {
        case ObjectKind::Data:
            ++counts.data;
            counts.dataBytes += object.size;
            break;
        case ObjectKind::PublicKey: ++counts.publicKeys; break;
        case ObjectKind::PrivateKey: ++counts.privateKeys; break;
        }
    }
    return counts;
}

void printText(const StoreSummary &s) {
    const ObjectCounts counts = countObjects(s.objects);
    // The capacity is this run's setting, so a store can already hold more than it. With 65536 set
    // and 70000 used, the unsigned subtraction would wrap to a huge number; this gives 0.
    const uint64_t freeBytes = s.capacity > s.used ? s.capacity - s.used : 0;
    std::printf("store: %s\n", s.path.c_str());
    std::printf("schema version: %lld\n", static_cast<long long>(s.schemaVersion));
    std::printf("capacity: %llu bytes, used %llu, free %llu\n", static_cast<unsigned long long>(s.capacity),
                static_cast<unsigned long long>(s.used), static_cast<unsigned long long>(freeBytes));
    if (s.appName) {
        std::printf("application: %s\n", printable(*s.appName).c_str());
    } else {
        std::printf("application: none (token not formatted)\n");
    }
    const char *names[2] = {"administrator PIN (0)", "user PIN (1)"};
    for (int pinType = 0; pinType < 2; ++pinType) {
        const PinSummary &pin = s.pins[pinType];
        if (!pin.present) continue;
        // A maximum of 0 stands for no limit, so the counters would mean nothing here and are left
        // out.
        if (pin.maxTries == 0) {
            std::printf("%s: no try limit\n", names[pinType]);
        } else {
            std::printf("%s: %u of %u tries left%s\n", names[pinType], pin.triesLeft, pin.maxTries,
                        pin.blocked ? " (blocked)" : "");
        }
    }
    std::printf("containers: %zu\n", s.containers.size());
    for (const ContainerRecord &container : s.containers) {
        std::printf("  %u \"%s\"\n", container.number, printable(container.name).c_str());
    }
    std::printf("objects: %llu data (%llu bytes), %llu public keys, %llu private keys\n",
                static_cast<unsigned long long>(counts.data), static_cast<unsigned long long>(counts.dataBytes),
                static_cast<unsigned long long>(counts.publicKeys), static_cast<unsigned long long>(counts.privateKeys));
}

void printJson(const StoreSummary &s) {
    const ObjectCounts counts = countObjects(s.objects);
    const uint64_t freeBytes = s.capacity > s.used ? s.capacity - s.used : 0;
    std::printf("{\"store\": %s, \"schema_version\": %lld, \"capacity\": %llu, \"used\": %llu, \"free\": %llu,\n",
                jsonString(s.path).c_str(), static_cast<long long>(s.schemaVersion),
                static_cast<unsigned long long>(s.capacity), static_cast<unsigned long long>(s.used),
                static_cast<unsigned long long>(freeBytes));
    if (s.appName) {
        // The quotes are in the format string, so this takes printable() and not jsonString(),
        // which would add a second pair. The array holds one entry, or none for an unformatted
        // token.
        std::printf(" \"applications\": [{\"name\": \"%s\"}],\n", printable(*s.appName).c_str());
    } else {
        std::printf(" \"applications\": [],\n");
    }
    std::printf(" \"pins\": {");
    const char *names[2] = {"admin", "user"};
    // Tracks whether a member has been written, since the loop index cannot tell: with the
    // administrator PIN absent, the user PIN is the first member and must have no comma before it.
    bool first = true;
    for (int pinType = 0; pinType < 2; ++pinType) {
        const PinSummary &pin = s.pins[pinType];
        if (!pin.present) continue;
        // Unlike the text report, this gives the raw numbers, so a reader must take a `max_tries`
        // of 0 as no limit.
        std::printf("%s\"%s\": {\"tries_left\": %u, \"max_tries\": %u, \"blocked\": %s}", first ? "" : ", ",
                    names[pinType], pin.triesLeft, pin.maxTries, pin.blocked ? "true" : "false");
        first = false;
    }
    std::printf("},\n \"containers\": [");
    for (size_t i = 0; i < s.containers.size(); ++i) {
        std::printf("%s{\"number\": %u, \"name\": \"%s\"}", i ? ", " : "", s.containers[i].number,
                    printable(s.containers[i].name).c_str());
    }
    std::printf("],\n \"objects\": {\"data\": %llu, \"data_bytes\": %llu, \"public_keys\": %llu, "
                "\"private_keys\": %llu}}\n",
                static_cast<unsigned long long>(counts.data), static_cast<unsigned long long>(counts.dataBytes),
                static_cast<unsigned long long>(counts.publicKeys), static_cast<unsigned long long>(counts.privateKeys));
}

int info(int argc, char **argv) {
    bool json = false;
    // Accepts exactly `info` or `info --json`; another word in third place, or anything after it,
    // is a usage error.
    if (argc == 3 && std::strcmp(argv[2], "--json") == 0) {
        json = true;
    } else if (argc != 2) {
        return usage();
    }
    std::string path;
    if (Store::defaultPath(path) != KSV_OK) return fail("no absolute path for the token store");
    // Checked before opening, so that a missing store gets a message of its own instead of a
    // status code.
    if (access(path.c_str(), F_OK) != 0) return fail("no token store at " + path);
    StoreSummary summary;
    if (!Store::capacitySetting(summary.capacity)) return fail("KSV_SOFT_CAPACITY is malformed");
    std::unique_ptr<Store> store;
    if (const uint32_t status = Store::open(path, false, store); status != KSV_OK)
        return fail("cannot open " + path + ": " + statusText(status));
    if (const uint32_t status = summarise(*store, summary); status != KSV_OK)
        return fail("cannot read " + path + ": " + statusText(status));
    json ? printJson(summary) : printText(summary);
    return std::fflush(stdout) == 0 ? kOk : kFailed;
}

// ---- status memory -------------------------------------------------------

// The status memory of this run: the token software's own, or the one that
// KESTRUNE_STATUS_MEMORY names (as the library reads it).
bool statusName(std::string &name) {
    // Empty when the configured name is malformed. That ends the command, so a mistyped setting
    // never leads to writing or removing the default memory instead.
    const std::optional<std::string> configured = kestrune::common::statusMemoryName();
    if (!configured) {
        (void)fail(std::string(kestrune::common::kStatusMemorySetting) + " is not a shared memory name");
        return false;
    }
    name = *configured;
    return true;
}

// Opens (creating it zero-filled, 0644, if missing) and locks the status
// memory exclusively. False after saying why.
bool openAndLock(StatusMemoryWriter &writer) {
    std::string name;
    if (!statusName(name)) return false;
    std::string why;
    // The lock is tried only once the open has succeeded, and whichever of the two fails leaves
    // its reason in `why`.
    if (!writer.open(name, why) || !writer.lock(kWriterWaitMs, why)) {
        (void)fail(why);
        return false;
    }
    return true;
}

// Accepts what strtoull does in base 0, so 16, 0x10 and 020 are the same number. A leading minus
// is refused first because strtoull would turn -1 into the largest value. `value` may have been
// overwritten even when the result is false, so use it only on true.
bool parseNumber(const char *text, unsigned long long limit, unsigned long long &value) {
    if (!text || !*text || *text == '-') return false;
    // strtoull reports overflow through errno but does not clear it on success, so an older error
    // would otherwise make a good number fail.
    errno = 0;
    char *end = nullptr;
    value = std::strtoull(text, &end, 0);
    return errno == 0 && end != text && *end == '\0' && value <= limit;
}

// Takes digit pairs in either case, without prefix or separators: "0aFF" gives 0A FF, and "a7" is
// 10 * 16 + 7 = 167. Empty text and an odd number of digits are refused. After a bad digit `out`
// keeps the bytes decoded so far, so use it only on true.
bool parseHex(const char *text, Bytes &out) {
    const size_t length = std::strlen(text);
    if (length == 0 || length % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < length; i += 2) {
        unsigned value = 0;
        for (size_t j = 0; j < 2; ++j) {
            const char c = text[i + j];
            unsigned digit = 0;
            if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
            else return false;
            value = value * 16 + digit;
        }
        out.push_back(static_cast<uint8_t>(value));
    }
    return true;
}

// Writes `bytes` at `offset` of the status memory under its lock.
int writeStatus(size_t offset, const Bytes &bytes) {
    StatusMemoryWriter writer;
    if (!openAndLock(writer)) return kFailed;
    const bool written = writer.write(offset, bytes.data(), bytes.size());
    // Released before the result is looked at, so a failed write does not keep the lock while the
    // error is printed.
    writer.unlock();
    return written ? kOk : fail("cannot write the status memory");
}

int statusSet(int argc, char **argv) {
    if (argc != 5) return usage();
    unsigned long long offset = 0;
    Bytes bytes;
    const size_t size = kestrune::common::kStatusMemorySize;
    // The order matters: the sum is reached only when both arguments have parsed. The offset is
    // then at most size - 1, so the sum cannot wrap, and at that last offset exactly one byte
    // fits.
    if (!parseNumber(argv[3], size - 1, offset) || !parseHex(argv[4], bytes) || offset + bytes.size() > size)
        return usage();
    return writeStatus(static_cast<size_t>(offset), bytes);
}

int statusHold(int argc, char **argv) {
    if (argc != 4) return usage();
    unsigned long long ms = 0;
    // At most one day, 86400000 ms; 0 is accepted and releases the lock at once.
    if (!parseNumber(argv[3], 24ull * 3600 * 1000, ms)) return usage();
    StatusMemoryWriter writer;
    if (!openAndLock(writer)) return kFailed;
    std::fputs("held\n", stdout);
    // Standard output is buffered when it is a pipe. Without the flush, a process waiting for
    // "held" would see it only after the lock had been released.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    writer.unlock();
    return kOk;
}

int statusClear(int argc) {
    if (argc != 3) return usage();
    // A single write of the full size under one hold of the lock, so a reader that takes the lock
    // never sees a half-cleared record. If the memory is missing, opening it for the write creates
    // it.
    return writeStatus(0, Bytes(kestrune::common::kStatusMemorySize, 0));
}

int statusRemove(int argc) {
    if (argc != 3) return usage();
    std::string name;
    if (!statusName(name)) return kFailed;
    // Already gone counts as removed, so the command can be repeated. Only the name goes, and no
    // lock is taken: a process that has the memory open keeps the old object, while the next
    // `status set` creates a new one.
    if (shm_unlink(name.c_str()) != 0 && errno != ENOENT) return fail("cannot remove " + name);
    return kOk;
}

// Checks only that a verb is there; each handler checks its own argument count, which includes the
// program name, `status` and the verb.
int status(int argc, char **argv) {
    if (argc < 3) return usage();
    const std::string verb = argv[2];
    if (verb == "set") return statusSet(argc, argv);
    if (verb == "hold") return statusHold(argc, argv);
    if (verb == "clear") return statusClear(argc);
    if (verb == "remove") return statusRemove(argc);
    return usage();
}

}  // namespace

int main(int argc, char **argv) {
    // Keeps exceptions such as a failed allocation from ending the process through std::terminate,
    // so the caller still gets a message and exit status 1.
    try {
        if (argc < 2) return usage();
        const std::string command = argv[1];
        // Help must stand alone: `--help` followed by another word matches no command and ends as
        // a usage error.
        if ((command == "--help" || command == "-h") && argc == 2) return help();
        if (command == "info") return info(argc, argv);
        if (command == "status") return status(argc, argv);
        return usage();
    } catch (const std::exception &error) {
        return fail(error.what());
    }
}
