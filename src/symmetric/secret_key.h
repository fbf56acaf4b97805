// The device library's 52-byte secret key record: 48 key bytes from the
// first, then the number of valid bytes as a u32 little-endian. It carries
// key material, so it is wiped whenever it goes out of scope.
#pragma once

#include <ksv_api.h>

#include "common/endian.h"
#include "common/secret.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace kestrune::symmetric {

inline constexpr uint32_t kMaxKeyBytes = KSV_MAX_SECRET_KEY;
inline constexpr size_t kKeyLengthOffset = KSV_SECRET_KEY_LENGTH_OFFSET;

class DeviceSecretKey {
public:
    DeviceSecretKey() = default;
    // The record of `length` key bytes (at most 48) from `bytes`.
    DeviceSecretKey(const uint8_t *bytes, uint32_t length) : DeviceSecretKey(bytes, length, length) {}
    // All `length` key bytes (at most 48), with a keyLength field that says
    // `recordedLength`: a cipher that reads a fixed number of bytes still
    // gets every byte the caller gave behind them.
    DeviceSecretKey(const uint8_t *bytes, uint32_t length, uint32_t recordedLength) {
        std::memcpy(record_.data(), bytes, length);
        setKeyLength(recordedLength);
    }
    DeviceSecretKey(const DeviceSecretKey &) = delete;
    DeviceSecretKey &operator=(const DeviceSecretKey &) = delete;

    [[nodiscard]] uint8_t *data() { return record_.data(); }
    [[nodiscard]] const uint8_t *data() const { return record_.data(); }
    [[nodiscard]] uint32_t keyLength() const { return common::loadU32(record_.data() + kKeyLengthOffset); }
    void setKeyLength(uint32_t length) { common::storeU32(record_.data() + kKeyLengthOffset, length); }

private:
    common::SecretArray<KSV_SECRET_KEY_SIZE> record_;
};

}  // namespace kestrune::symmetric
