// TSCA_GetDeviceStatus: one of four answers about the token, from the shared
// status memory or from the device library's parameters.
#include "admin/admin.h"
#include "common/endian.h"
#include "frame/frame.h"
#include "platform/status_memory.h"

#include <array>
#include <algorithm>
#include <cstring>

namespace kestrune::admin {
namespace {

using frame::Connection;

constexpr uint32_t kStatusMemorySize = 1024;
// The status query copies this much of the memory and looks at byte 0.
constexpr uint32_t kSnapshotSize = 196;
constexpr uint32_t kDeviceParamBufferSize = 100;

// Kind 2: 1 unless the application's flag word says the user PIN is blocked.
// A word that cannot be read says nothing about the PIN: its failure is the
// answer, so that a blocked PIN is never reported usable.
uint32_t userPinUsable(uint32_t *value) {
    Connection connection;
    if (const uint32_t status = connection.open(); status != 0) return status;
    const KSV_ObjectPath app = frame::appPath();
    std::array<uint8_t, 4> word{};
    uint32_t length = static_cast<uint32_t>(word.size());
    if (const uint32_t status =
            connection.dev().getAppParam(connection.handle(), &app, KSV_APP_PARAM_FLAGS, word.data(), &length);
        status != 0) {
        return status;
    }
    *value = (common::loadU32(word.data()) & KSV_APP_FLAG_USER_PIN_BLOCKED) == 0 ? 1 : 0;
    return TS_OK;
}

// Kind 3: the user PIN's tries left, one byte.
uint32_t userPinTries(uint32_t *value) {
    Connection connection;
    if (const uint32_t status = connection.open(); status != 0) return status;
    const KSV_ObjectPath app = frame::appPath();
    uint8_t tries = 0;
    uint32_t length = 1;
    if (connection.dev().getAppParam(connection.handle(), &app, KSV_APP_PARAM_USER_TRIES, &tries, &length) != 0) {
        return TS_E_DEVICE_FAILED;
    }
    *value = tries;
    return TS_OK;
}

// Kind 4: the first four bytes of device parameter 6, little-endian. The
// read never asks for more than the buffer holds: a longer parameter is the
// device library's to refuse, and its status goes back as it came. Bytes the
// device did not give stay zero.
uint32_t freeSpace(uint32_t *value) {
    Connection connection;
    if (const uint32_t status = connection.open(); status != 0) return status;
    const auto &dev = connection.dev();
    uint32_t length = 0;
    if (const uint32_t status = dev.getDevParam(connection.handle(), KSV_DEV_PARAM_FREE_SPACE, nullptr, &length);
        status != 0) {
        return status;
    }
    std::array<uint8_t, kDeviceParamBufferSize> buffer{};
    length = std::min(length, kDeviceParamBufferSize);
    if (const uint32_t status = dev.getDevParam(connection.handle(), KSV_DEV_PARAM_FREE_SPACE, buffer.data(), &length);
        status != 0) {
        return status;
    }
    std::array<uint8_t, 4> first{};
    std::memcpy(first.data(), buffer.data(), std::min<uint32_t>(length, first.size()));
    *value = common::loadU32(first.data());
    return TS_OK;
}

}  // namespace

uint32_t getDeviceStatus(uint32_t statusKind, uint32_t *value) {
    if (value == nullptr) return TS_E_INVALID_PARAM;
    // Every kind, a bad one too, opens and reads the memory first: an
    // unreadable memory is the answer before anything else is looked at.
    // (On POSIX a memory that no writer has made yet reads as the zeros a
    // new one holds.)
    if (platform::openStatusMemory(kStatusMemorySize) != platform::StatusMemoryOpen::Ok) {
        return TS_E_BUFFER_TOO_SMALL;
    }
    std::array<uint8_t, kSnapshotSize> snapshot{};
    if (platform::readStatusMemory(0, snapshot.data(), kSnapshotSize) != platform::StatusMemoryRead::Ok) {
        return TS_E_BUFFER_TOO_SMALL;
    }
    switch (statusKind) {
    case KESTRUNE_STATUS_MEMORY:
        *value = snapshot[0] == 0 ? 1 : 0;
        return TS_OK;
    case KESTRUNE_STATUS_USER_PIN:
        return userPinUsable(value);
    case KESTRUNE_STATUS_PIN_TRIES:
        return userPinTries(value);
    case KESTRUNE_STATUS_FREE_SPACE:
        return freeSpace(value);
    default:
        return TS_E_INVALID_PARAM;
    }
}

}  // namespace kestrune::admin
