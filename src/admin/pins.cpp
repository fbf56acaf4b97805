// Format, PIN login, logout, change and unlock.
#include "admin/admin.h"
#include "admin/internal.h"
#include "frame/frame.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <optional>

namespace kestrune::admin {
namespace {

using frame::Connection;

constexpr uint8_t kApplicationName[] = {'T', 'a', 'r', 'n', 's', 'l', 'e', 'y'};
constexpr uint32_t kApplicationNameLength = sizeof kApplicationName;
// Try maxima and flags that format hands to the device library as they are.
constexpr uint32_t kDeviceKeyMaxTries = 0;
constexpr uint32_t kAdminPinMaxTries = 6;
constexpr uint32_t kUserPinMaxTries = 6;
constexpr uint32_t kInitDevFlags = 1;
constexpr uint32_t kCreateAppFlags = 2;
// Logout always names the user PIN, whichever PIN the login presented.
constexpr uint32_t kLogoutPinType = KSV_PIN_USER;
// The PIN that TS_SetPVKEnabelData changes.
constexpr uint32_t kPvkPinType = KSV_PIN_USER;
// Longest PIN that TS_SetPVKEnabelData takes; its buffer keeps a zero after it.
constexpr uint32_t kPvkPinMaxLength = 15;

[[nodiscard]] bool isPinSelector(uint32_t pinType) { return pinType == KSV_PIN_ADMIN || pinType == KSV_PIN_USER; }

[[nodiscard]] const uint8_t *bytesOf(const char *text) { return reinterpret_cast<const uint8_t *>(text); }

// A refused PIN becomes the library's wrong-PIN status; any other failure
// becomes TS_E_DEVICE_FAILED.
[[nodiscard]] uint32_t pinOperationResult(uint32_t deviceStatus) {
    if (frame::isPinStatus(deviceStatus)) return frame::pinIncorrect(deviceStatus);
    return deviceStatus == 0 ? TS_OK : TS_E_DEVICE_FAILED;
}

// A PIN of TS_SetPVKEnabelData: the blob's bytes up to the first zero byte.
// The buffer is zero-filled and one byte longer than the longest PIN, so the
// PIN always ends inside it.
class PvkPin {
public:
    explicit PvkPin(const DataBlob &blob) {
        std::memcpy(bytes_.data(), blob.data, blob.length);
        length_ = static_cast<uint32_t>(::strnlen(reinterpret_cast<const char *>(bytes_.data()), bytes_.size()));
    }
    PvkPin(const PvkPin &) = delete;
    PvkPin &operator=(const PvkPin &) = delete;

    [[nodiscard]] const uint8_t *data() const { return bytes_.data(); }
    [[nodiscard]] uint32_t length() const { return length_; }

private:
    common::SecretArray<kPvkPinMaxLength + 1> bytes_;
    uint32_t length_ = 0;
};

}  // namespace

uint32_t format(uint32_t confirm1, uint32_t confirm2) {
    if (confirm1 == 0) return TS_E_INVALID_PARAM;
    if (confirm2 == 0) return TS_E_INVALID_PARAM;
    const std::optional<DefaultPin> pin = defaultPin();
    if (!pin) return TS_E_INVALID_PARAM;
    const uint8_t *text = pin->bytes.data();

    Connection connection;
    if (const uint32_t status = connection.open(); status != 0) return status;
    const auto &dev = connection.dev();
    if (dev.initDev(connection.handle(), text, kDefaultPinLength, kDeviceKeyMaxTries, text, kDefaultPinLength,
                    kAdminPinMaxTries, text, kDefaultPinLength, kUserPinMaxTries, kInitDevFlags) != 0) {
        return TS_E_DEVICE_FAILED;
    }
    // The device library may write the new application's path; from then on
    // every operation addresses the application by what it wrote.
    KSV_ObjectPath app = frame::appPath();
    if (dev.createApp(connection.handle(), kApplicationName, kApplicationNameLength, text, kDefaultPinLength, &app,
                      kCreateAppFlags) != 0) {
        return TS_E_DEVICE_FAILED;
    }
    frame::setAppPath(app);
    return TS_OK;
}

uint32_t login(uint32_t pinType, const char *pin) {
    if (pin == nullptr) return TS_E_INVALID_PARAM;
    if (!isPinSelector(pinType)) return TS_E_INVALID_PARAM;
    // Looks no further than one byte past the longest PIN the cache holds: a
    // longer PIN is refused before the token sees it, so the cache never
    // keeps a cut one.
    const auto length = static_cast<uint32_t>(::strnlen(pin, kPinCacheSize + 1));
    if (length > kPinCacheSize) return TS_E_BAD_LENGTH;

    Connection connection;
    if (const uint32_t status = connection.open(); status != 0) return status;
    const KSV_ObjectPath app = frame::appPath();
    const uint32_t status = connection.dev().login(connection.handle(), &app, pinType, bytesOf(pin), length);
    if (status == 0) pin_cache::store(bytesOf(pin), length);
    return pinOperationResult(status);
}

uint32_t logout() {
    Connection connection;
    if (const uint32_t status = connection.open(); status != 0) return status;
    const KSV_ObjectPath app = frame::appPath();
    if (connection.dev().logout(connection.handle(), &app, kLogoutPinType) != 0) return TS_E_DEVICE_FAILED;
    pin_cache::clear();
    return TS_OK;
}

uint32_t setPin(uint32_t pinType, const char *newPin) {
    // The current PIN is always the one the last login cached, whichever
    // selector it was presented under. One copy serves both the check and the
    // change, so a logout on another thread cannot slip in between.
    const PinBuffer current = pin_cache::copy();
    if (current.empty()) return TS_E_NOT_LOGGED_IN;
    if (!isPinSelector(pinType)) return TS_E_INVALID_PARAM;
    if (newPin == nullptr) return TS_E_INVALID_PARAM;
    // A new PIN longer than TSCA_Login takes would lock its owner out.
    const auto newLength = static_cast<uint32_t>(::strnlen(newPin, kPinCacheSize + 1));
    if (newLength > kPinCacheSize) return TS_E_BAD_LENGTH;

    Connection connection;
    if (const uint32_t status = connection.open(); status != 0) return status;
    const KSV_ObjectPath app = frame::appPath();
    return pinOperationResult(connection.dev().changePin(connection.handle(), &app, pinType, current.data(),
                                                         current.length(), bytesOf(newPin), newLength));
}

uint32_t unlock(const char *unlockPin, uint32_t unlockPinLength) {
    if (unlockPin == nullptr) return TS_E_BUFFER_TOO_SMALL;
    if (unlockPinLength == 0) return TS_E_PIN_INCORRECT;
    const std::optional<DefaultPin> pin = defaultPin();
    if (!pin) return TS_E_INVALID_PARAM;

    Connection connection;
    if (const uint32_t status = connection.open(); status != 0) return status;
    const KSV_ObjectPath app = frame::appPath();
    // The device's status goes back as it came, a refused PIN included.
    return connection.dev().reloadPin(connection.handle(), &app, bytesOf(unlockPin), unlockPinLength,
                                      pin->bytes.data(), kDefaultPinLength);
}

uint32_t setPvkEnabelData(const DataBlob *oldPin, const DataBlob *newPin) {
    if (oldPin == nullptr) return TS_E_INVALID_PARAM;
    if (newPin == nullptr) return TS_E_INVALID_PARAM;
    if (oldPin->data == nullptr) return TS_E_INVALID_PARAM;
    if (newPin->data == nullptr) return TS_E_INVALID_PARAM;
    if (oldPin->length > kPvkPinMaxLength) return TS_E_BAD_LENGTH;
    if (newPin->length > kPvkPinMaxLength) return TS_E_BAD_LENGTH;
    const PvkPin current(*oldPin);
    const PvkPin replacement(*newPin);

    Connection connection;
    if (const uint32_t status = connection.open(); status != 0) return status;
    const KSV_ObjectPath app = frame::appPath();
    const uint32_t status = connection.dev().changePin(connection.handle(), &app, kPvkPinType, current.data(),
                                                       current.length(), replacement.data(), replacement.length());
    // Only a refused PIN is mapped; every other status goes back unchanged.
    return frame::isPinStatus(status) ? frame::pinIncorrect(status) : status;
}

}  // namespace kestrune::admin
