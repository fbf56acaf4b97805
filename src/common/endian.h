// Little-endian numbers in byte buffers: the device structures, the key blobs
// and the software token's records all keep their u16 and u32 fields this
// way. Byte by byte, so any alignment is fine and the host's own order never
// matters; constexpr, so tables of known bytes can be checked at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrune::common {

[[nodiscard]] constexpr uint16_t loadU16(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

[[nodiscard]] constexpr uint32_t loadU32(const uint8_t *bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

constexpr void storeU16(uint8_t *bytes, uint16_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

constexpr void storeU32(uint8_t *bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value >> 16);
    bytes[3] = static_cast<uint8_t>(value >> 24);
}

// The same at an offset of a span; the caller has checked that the field
// lies inside it.
[[nodiscard]] constexpr uint32_t loadU32(std::span<const uint8_t> bytes, size_t offset) {
    return loadU32(bytes.data() + offset);
}
constexpr void storeU32(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
    storeU32(bytes.data() + offset, value);
}

// The four bytes of `value`, for building expected byte strings.
[[nodiscard]] constexpr std::array<uint8_t, 4> bytesOfU32(uint32_t value) {
    std::array<uint8_t, 4> bytes{};
    storeU32(bytes.data(), value);
    return bytes;
}

}  // namespace kestrune::common
