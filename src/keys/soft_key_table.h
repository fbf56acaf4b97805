// The process-wide table of software public keys imported from public key
// blobs. Callers hold 32-bit handles that the table issues; every handle that
// comes back from a caller is looked up here before it is used, so an unknown
// handle is refused instead of being followed. Safe to call from any thread.
#pragma once

#include "keys/chained_table.h"
#include "keys/formats.h"
#include "keys/public_key.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrune::keys {

// Register a software public key; returns its nonzero handle, or nullopt if
// the table cannot take it.
[[nodiscard]] std::optional<uint32_t> registerSoftPublicKey(uint32_t algId, const DevicePublicKey &key);

// (findSoftPublicKey, for other subsystems too, is in keys/public_key.h.)

// Drop the key registered under `handle`; false if it was not registered.
[[nodiscard]] bool unregisterSoftPublicKey(uint32_t handle);

// One imported public key: its algorithm and the device form of the key,
// which the SoftKey owns.
struct SoftKey {
    uint32_t algId = 0;
    std::unique_ptr<DevicePublicKey> key;
};

// A table of SoftKeys by handle. The chained table under it is created on
// first use with kBuckets chains, under the table's lock, so that threads
// racing to the first use create it once. Handles count up from 1, skip 0
// and any handle still registered, so a destroyed key's handle is not given
// to another key until the 32-bit count wraps. The process table (the
// functions above) is one of these; tests make their own.
class SoftKeyTable {
public:
    static constexpr uint32_t kBuckets = 1024;

    SoftKeyTable() = default;  // constexpr wherever std::mutex is
    SoftKeyTable(const SoftKeyTable &) = delete;
    SoftKeyTable &operator=(const SoftKeyTable &) = delete;

    [[nodiscard]] std::optional<uint32_t> registerKey(std::unique_ptr<SoftKey> key);
    [[nodiscard]] std::optional<SoftPublicKey> find(uint32_t handle);
    // Unregisters and frees the key.
    [[nodiscard]] bool unregisterKey(uint32_t handle);
    // Unregisters and frees every key and the chained table; handles count
    // from 1 again.
    void clear();

    // For inspection: whether the chained table exists yet, and its entries.
    [[nodiscard]] bool created();
    [[nodiscard]] uint32_t entryCount();

private:
    using Table = ChainedTable<std::unique_ptr<SoftKey>>;

    // The chained table, created if it does not exist yet; null if it cannot
    // be. Called with the lock held.
    Table *table();

    std::mutex mutex_;
    std::unique_ptr<Table> table_;
    uint32_t nextHandle_ = 1;
};

}  // namespace kestrune::keys
