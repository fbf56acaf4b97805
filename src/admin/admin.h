// Token administration: format, PIN login and administration, device status.
// Each function is the body of the export of the same name; the exports call
// it inside their exception boundary.
#pragma once

#include <kestrune.h>

#include <cstdint>

namespace kestrune::admin {

[[nodiscard]] uint32_t format(uint32_t confirm1, uint32_t confirm2);
[[nodiscard]] uint32_t login(uint32_t pinType, const char *pin);
[[nodiscard]] uint32_t logout();
[[nodiscard]] uint32_t setPin(uint32_t pinType, const char *newPin);
[[nodiscard]] uint32_t unlock(const char *unlockPin, uint32_t unlockPinLength);
[[nodiscard]] uint32_t setPvkEnabelData(const DataBlob *oldPin, const DataBlob *newPin);
[[nodiscard]] uint32_t getDeviceStatus(uint32_t statusKind, uint32_t *value);

// Empty the PIN cache (process attach).
void clearPinCache();

}  // namespace kestrune::admin
