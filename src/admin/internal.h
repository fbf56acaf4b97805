// Internal pieces of token administration: the process-wide PIN cache and
// the default PIN setting.
#pragma once

#include <kestrune.h>

#include "common/default_pin.h"
#include "common/secret.h"

#include <array>
#include <cstdint>
#include <optional>

namespace kestrune::admin {

inline constexpr uint32_t kPinCacheSize = KESTRUNE_PIN_CACHE_SIZE;
inline constexpr uint32_t kDefaultPinLength = common::kDefaultPinLength;
using common::kDefaultPinSetting;

// A PIN held in memory: its bytes and how many of them are valid. Wiped when
// it goes away, so that no copy outlives its use.
class PinBuffer {
public:
    PinBuffer() = default;

    // Takes `length` bytes of `pin`; `length` must not exceed kPinCacheSize.
    void assign(const uint8_t *pin, uint32_t length);
    void wipe();

    [[nodiscard]] const uint8_t *data() const { return bytes_.data(); }
    [[nodiscard]] uint32_t length() const { return length_; }
    [[nodiscard]] bool empty() const { return length_ == 0; }

private:
    common::SecretArray<kPinCacheSize> bytes_;
    uint32_t length_ = 0;
};

// The PIN of the last successful login, shared by every thread of the
// process. Bytes and length change together under one lock, so a reader
// always gets a PIN exactly as some login stored it.
namespace pin_cache {

// Stores `length` bytes of `pin` (at most kPinCacheSize).
void store(const uint8_t *pin, uint32_t length);
// Forgets the cached PIN and wipes its bytes.
void clear();
// A copy of the cached PIN (empty if none is cached).
[[nodiscard]] PinBuffer copy();

}  // namespace pin_cache

// The six-character PIN that format gives the token and unlock reloads, by
// the kit's rule (common/default_pin.h): the setting KESTRUNE_DEFAULT_PIN,
// else "123456". nullopt if the setting is not six ASCII digits; callers
// refuse the call rather than use another PIN.
struct DefaultPin {
    common::SecretArray<kDefaultPinLength> bytes;
};
[[nodiscard]] std::optional<DefaultPin> defaultPin();

}  // namespace kestrune::admin
