// What the other subsystems may use of keys: the RSA public key that a key
// record names, on the token by its object path or in the software key
// table by its handle. Everything else of keys stays behind keys.h.
#pragma once

#include <kestrune.h>
#include <ksv_api.h>

#include <array>
#include <cstdint>
#include <optional>

namespace kestrune::keys {

// The device library's public key structure (264 bytes).
using DevicePublicKey = std::array<uint8_t, KSV_RSA_PUBLIC_KEY_SIZE>;

// The path of a token key: objectId's four bytes, twelve zero bytes, level 4.
[[nodiscard]] KSV_ObjectPath pathOfObjectId(uint32_t objectId);
[[nodiscard]] inline KSV_ObjectPath pathOfRecord(const KeyRecord &record) { return pathOfObjectId(record.objectId); }

// A copy of the software public key registered under `handle`, or nullopt.
struct SoftPublicKey {
    uint32_t algId;
    DevicePublicKey key;
};
[[nodiscard]] std::optional<SoftPublicKey> findSoftPublicKey(uint32_t handle);

}  // namespace kestrune::keys
