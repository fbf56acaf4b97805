// The default PIN: what a format gives the token's PINs and an unlock gives
// the user PIN. The library applies it, and the tool names it and logs in
// with it after a format, by this one rule.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrune::common {

inline constexpr size_t kDefaultPinLength = 6;
inline constexpr const char *kDefaultPinSetting = "KESTRUNE_DEFAULT_PIN";
inline constexpr const char *kBuiltInDefaultPin = "123456";

// Six ASCII digits.
[[nodiscard]] constexpr bool isWellFormedDefaultPin(std::string_view value) {
    return value.size() == kDefaultPinLength &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The default PIN under the setting's value (null when it is unset): the
// setting's own text, or the built-in PIN when it is unset. An empty or
// otherwise malformed setting gives nothing, never the built-in PIN: whoever
// set it meant a PIN of their own, and the call is refused.
[[nodiscard]] constexpr std::optional<std::string_view> defaultPinUnder(const char *setting) {
    if (setting == nullptr) return std::string_view(kBuiltInDefaultPin);
    const std::string_view text(setting);
    if (!isWellFormedDefaultPin(text)) return std::nullopt;
    return text;
}

}  // namespace kestrune::common
