#include "admin/admin.h"
#include "admin/internal.h"
#include "platform/no_destructor.h"
#include "platform/platform.h"
#include "platform/process_object.h"

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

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
// is destroyed by an exit handler where other threads still run, which would
// wipe the PIN without the lock under a thread that reads it: an unload wipes
// it through clear(), and at exit the process takes it along.
static_assert(platform::kStaticMutexSurvivesExit);
std::mutex gMutex;
platform::ProcessObject<PinBuffer> gCached;
PinBuffer &cached() { return gCached.get(); }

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

std::optional<DefaultPin> defaultPin() {
    std::optional<std::string> setting = platform::environment(common::kDefaultPinSetting);
    std::optional<DefaultPin> pin;
    if (const auto text = common::defaultPinUnder(setting ? setting->c_str() : nullptr)) {
        pin.emplace();
        std::memcpy(pin->bytes.data(), text->data(), kDefaultPinLength);
    }
    if (setting) {
        std::string &text = *setting;
        const size_t length = text.size();
        OPENSSL_cleanse(text.data(), length);
    }
    return pin;
}

}  // namespace kestrune::admin
