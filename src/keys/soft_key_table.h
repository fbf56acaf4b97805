// The process-wide table of software public keys imported from public key
// blobs. Callers hold 32-bit handles that the table issues; every handle that
// comes back from a caller is looked up here before it is used, so an unknown
// handle is refused instead of being followed. Safe to call from any thread.
#pragma once

#include "keys/formats.h"

#include <cstdint>
#include <optional>

namespace kestrune::keys {

// Register a software public key; returns its nonzero handle, or nullopt if
// the table cannot take it.
[[nodiscard]] std::optional<uint32_t> registerSoftPublicKey(uint32_t algId, const DevicePublicKey &key);

// A copy of the key registered under `handle`, or nullopt.
struct SoftPublicKey {
    uint32_t algId;
    DevicePublicKey key;
};
[[nodiscard]] std::optional<SoftPublicKey> findSoftPublicKey(uint32_t handle);

// Drop the key registered under `handle`; false if it was not registered.
[[nodiscard]] bool unregisterSoftPublicKey(uint32_t handle);

}  // namespace kestrune::keys
