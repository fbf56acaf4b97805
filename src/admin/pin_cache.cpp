#include "admin/admin.h"
#include "admin/internal.h"
#include "platform/platform.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrune::admin {

PinBuffer::PinBuffer(const PinBuffer &other) : bytes_(other.bytes_), length_(other.length_) {}

PinBuffer &PinBuffer::operator=(const PinBuffer &other) {
    if (this != &other) {
        bytes_ = other.bytes_;
        length_ = other.length_;
    }
    return *this;
}

PinBuffer::~PinBuffer() { wipe(); }

void PinBuffer::assign(const uint8_t *pin, uint32_t length) {
    if (length > kPinCacheSize) throw std::length_error("PIN longer than the cache");
    wipe();
    if (length != 0) std::memcpy(bytes_.data(), pin, length);
    length_ = length;
}

void PinBuffer::wipe() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    length_ = 0;
}

namespace pin_cache {
namespace {

// One lock for the bytes and the length together: a login, a logout and a
// PIN change on different threads never see one without the other.
std::mutex gMutex;
PinBuffer gCached;

}  // namespace

void store(const uint8_t *pin, uint32_t length) {
    std::lock_guard lock(gMutex);
    gCached.assign(pin, length);
}

void clear() {
    std::lock_guard lock(gMutex);
    gCached.wipe();
}

PinBuffer copy() {
    std::lock_guard lock(gMutex);
    return gCached;
}

}  // namespace pin_cache

void clearPinCache() { pin_cache::clear(); }

DefaultPin::~DefaultPin() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

std::optional<DefaultPin> defaultPin() {
    std::optional<std::string> setting = platform::environment(kDefaultPinSetting);
    const std::string_view value = setting ? std::string_view(*setting) : std::string_view(kDefaultPinValue);
    // An empty or otherwise malformed setting is refused, never replaced by
    // the built-in value: whoever set it meant a PIN of their own.
    const bool wellFormed = value.size() == kDefaultPinLength &&
                            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::optional<DefaultPin> pin;
    if (wellFormed) {
        pin.emplace();
        std::memcpy(pin->bytes.data(), value.data(), kDefaultPinLength);
    }
    if (setting) OPENSSL_cleanse(setting->data(), setting->size());
    return pin;
}

}  // namespace kestrune::admin
