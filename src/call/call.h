// The call kit that every export body is built from: the one device
// connection per call, the application's path, the buffer rules and the
// PIN-status mapping. The subsystems use these pieces; the exception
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

}  // namespace kestrune::call
