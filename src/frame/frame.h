// The calling frame that every export shares: the exception boundary, the
// one device connection per call, the buffer rules and the PIN-status
// mapping. Subsystems build their exports from these pieces only.
#pragma once

#include <kestrune.h>
#include <ksv_api.h>

#include "device/device.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

namespace kestrune::frame {

static_assert(sizeof(DataBlob) == 2 * sizeof(void *), "DataBlob: u32 length, then a pointer");
static_assert(sizeof(KeyRecord) == 24, "KeyRecord is six u32");
static_assert(sizeof(ObjectPath) == 20 && sizeof(KSV_ObjectPath) == 20, "ObjectPath is 16 bytes and a u32");

inline constexpr uint32_t kConnectFlags = KSV_CONNECT_FLAGS;

// One device connection, opened after the argument checks and closed on every
// path: the destructor disconnects whatever happened in between.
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

    // KSV_Connect(0x10000, &handle). Returns its status; the caller passes a
    // nonzero status back to its own caller unchanged.
    [[nodiscard]] uint32_t open() {
        device_ = &device::table();
        uint32_t handle = 0;
        const uint32_t status = device_->connect(kConnectFlags, &handle);
        if (status == 0) {
            handle_ = handle;
            open_ = true;
        }
        return status;
    }

    // KSV_Disconnect(handle, 0); its status is of no interest.
    void close() noexcept {
        if (open_) {
            open_ = false;
            (void)device_->disconnect(handle_, 0);
        }
    }

    [[nodiscard]] uint32_t handle() const { return handle_; }
    // The device table this connection was opened on.
    [[nodiscard]] const device::DeviceTable &dev() const { return *device_; }

private:
    const device::DeviceTable *device_ = nullptr;
    uint32_t handle_ = 0;
    bool open_ = false;
};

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

// The export running on this thread, for diagnostics (null outside one).
[[nodiscard]] const char *currentExport() noexcept;

// Marks the export that runs on this thread for as long as it lives.
class ExportScope {
public:
    explicit ExportScope(const char *name) noexcept;
    ~ExportScope();
    ExportScope(const ExportScope &) = delete;
    ExportScope &operator=(const ExportScope &) = delete;

private:
    const char *previous_;
};

// The exception boundary of every export: nothing thrown inside reaches the
// caller. Running out of memory is reported as the library reports it
// elsewhere (TS_E_BUFFER_TOO_SMALL); anything else as a device failure.
template <typename Body>
uint32_t guarded(Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return TS_E_BUFFER_TOO_SMALL;
    } catch (...) {
        return TS_E_DEVICE_FAILED;
    }
}

// The same boundary for the export named `exportName`.
template <typename Body>
uint32_t guarded(const char *exportName, Body &&body) noexcept {
    const ExportScope scope(exportName);
    return guarded(std::forward<Body>(body));
}

// Process attach and detach (the platform's library entry calls these).
void onProcessAttach();
void onProcessDetach();

// Process exit. While a process exits, its other threads go on running until
// the very end, possibly inside an export; so nothing process-wide (device
// table, trace, key table, PIN cache, locks) may be torn down then. A library
// destructor cannot tell exit from an unload by itself: watchForProcessExit
// registers an exit handler of this library that marks the exit, and which
// runs before this library's destructor at exit, but only after it at an
// unload (a library's own exit handlers run after its destructors there).
// An exit handler runs before the destructor only if it was registered after
// the process's own start-up (a library linked at start is set up before the
// dynamic loader registers its end), so the frame registers again at the
// first export, which every thread inside the library has passed.
void watchForProcessExit() noexcept;
// True once the process has begun to exit (POSIX; false on Windows, whose
// entry is told so by the loader).
[[nodiscard]] bool processIsExiting() noexcept;
// Free what the library holds for the process (software keys, the cached
// PIN): for an unload, when no thread is inside the library any more.
void releaseProcessState();
// How many attaches are not yet matched by a detach (for tests).
uint32_t loadCount();

// TS_GenRandom.
[[nodiscard]] uint32_t genRandom(DataBlob *random);

}  // namespace kestrune::frame
