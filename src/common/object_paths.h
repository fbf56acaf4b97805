// The object paths a device library hands out and reads back: the
// application's, and each key half's. Both device libraries (the software
// token and the PKCS#11 device) give the library the same paths, so the
// layout lives here once.
//
// Application: 00 03, fourteen zero bytes, level 2.
// Key half: 40|number>>8, spec, 11 (private) or 12 (public), number & FF,
// twelve zero bytes, level 4; container numbers run from 1 to 0x3FFF.
#pragma once

#include <ksv_api.h>

#include <cstdint>
#include <cstring>
#include <optional>

namespace kestrune::common {

inline constexpr uint32_t kAppLevel = 2;
inline constexpr uint32_t kObjectLevel = 4;
inline constexpr uint8_t kPrivateKeyMark = 0x11;
inline constexpr uint8_t kPublicKeyMark = 0x12;

// A key object's place: container number, key spec (1 exchange, 2
// signature) and half.
struct KeyPath {
    uint32_t number = 0;
    uint32_t spec = 0;
    bool isPublic = false;
};

[[nodiscard]] constexpr KSV_ObjectPath applicationPath() {
    KSV_ObjectPath path{};
    path.idBytes[1] = 0x03;
    path.level = kAppLevel;
    return path;
}

[[nodiscard]] inline bool isApplicationPath(const KSV_ObjectPath &path) {
    const KSV_ObjectPath app = applicationPath();
    return std::memcmp(path.idBytes, app.idBytes, sizeof app.idBytes) == 0 && path.level == app.level;
}

[[nodiscard]] inline KSV_ObjectPath keyObjectPath(const KeyPath &key) {
    KSV_ObjectPath path{};
    path.idBytes[0] = static_cast<uint8_t>(0x40 | ((key.number >> 8) & 0x3F));
    path.idBytes[1] = static_cast<uint8_t>(key.spec);
    path.idBytes[2] = key.isPublic ? kPublicKeyMark : kPrivateKeyMark;
    path.idBytes[3] = static_cast<uint8_t>(key.number & 0xFF);
    path.level = kObjectLevel;
    return path;
}

// The key half a path names, or nothing for any other path.
[[nodiscard]] inline std::optional<KeyPath> parseKeyPath(const KSV_ObjectPath &path) {
    if (path.level != kObjectLevel) return std::nullopt;
    for (int i = 4; i < 16; ++i) {
        if (path.idBytes[i] != 0) return std::nullopt;
    }
    const uint8_t *id = path.idBytes;
    if ((id[0] & 0xC0) != 0x40 || (id[1] != 1 && id[1] != 2) || (id[2] != kPrivateKeyMark && id[2] != kPublicKeyMark))
        return std::nullopt;
    KeyPath key;
    key.number = static_cast<uint32_t>(id[0] & 0x3F) << 8 | id[3];
    key.spec = id[1];
    key.isPublic = id[2] == kPublicKeyMark;
    if (key.number == 0) return std::nullopt;
    return key;
}

}  // namespace kestrune::common
