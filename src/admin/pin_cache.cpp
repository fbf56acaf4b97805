#include "admin/admin.h"
#include "admin/internal.h"
#include "platform/no_destructor.h"
#include "platform/platform.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace kestrune::admin {

void PinBuffer::assign(const uint8_t *pin, uint32_t length) {
    if (length > kPinCacheSize) throw std::length_error("PIN longer than the cache");
    wipe();
    if (length != 0) std::memcpy(bytes_.data(), pin, length);
    length_ = length;
}

void PinBuffer::wipe() {
    bytes_.wipe();
    length_ = 0;
}

namespace pin_cache {
namespace {

// One lock for the bytes and the length together: a login, a logout and a
// PIN change on different threads never see one without the other. Neither
// is destroyed by an exit handler, which would wipe the PIN without the lock
// under a thread that reads it: an unload wipes it through clear(), and at
// exit the process takes it along.
// (Windows ends the other threads before a library's destructors run at
// exit: there the buffer wipes itself.)
std::mutex gMutex;
#if defined(_WIN32)
PinBuffer gCachedObject;
PinBuffer &cached() { return gCachedObject; }
#else
static_assert(std::is_trivially_destructible_v<std::mutex>);
constinit platform::NoDestructor<PinBuffer> gCached;
PinBuffer &cached() { return gCached.get(); }
#endif

}  // namespace

void store(const uint8_t *pin, uint32_t length) {
    std::lock_guard lock(gMutex);
    cached().assign(pin, length);
}

void clear() {
    std::lock_guard lock(gMutex);
    cached().wipe();
}

PinBuffer copy() {
    std::lock_guard lock(gMutex);
    return cached();
}

}  // namespace pin_cache

void clearPinCache() { pin_cache::clear(); }

namespace {

[[nodiscard]] bool isWellFormedDefaultPin(std::string_view value) {
    return value.size() == kDefaultPinLength &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes the PIN out of `value` if it is well formed.
[[nodiscard]] std::optional<DefaultPin> parseDefaultPin(std::string_view value) {
    if (!isWellFormedDefaultPin(value)) return std::nullopt;
    std::optional<DefaultPin> pin(std::in_place);
    std::memcpy(pin->bytes.data(), value.data(), kDefaultPinLength);
    return pin;
}

}  // namespace

std::optional<DefaultPin> defaultPin() {
    std::optional<std::string> setting = platform::environment(kDefaultPinSetting);
    if (!setting) return parseDefaultPin(kDefaultPinValue);
    // An empty or otherwise malformed setting is refused, never replaced by
    // the built-in value: whoever set it meant a PIN of their own.
    std::string &text = *setting;
    std::optional<DefaultPin> pin = parseDefaultPin(text);
    const size_t length = text.size();
    OPENSSL_cleanse(text.data(), length);
    return pin;
}

}  // namespace kestrune::admin
