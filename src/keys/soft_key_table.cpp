#include "keys/soft_key_table.h"

#include "keys/keys.h"

#include "platform/process_object.h"

#include <new>

namespace kestrune::keys {
namespace {

// Lives until the process ends; keys that callers never destroy stay in it.
// Where other threads may still look keys up while the process exits, it is
// never destroyed by an exit handler: an unload frees the keys explicitly
// (releaseSoftPublicKeys).
platform::ProcessObject<SoftKeyTable> gProcessTable;
SoftKeyTable &processTable() { return gProcessTable.get(); }

}  // namespace

SoftKeyTable::Table *SoftKeyTable::table() {
    if (!table_) table_ = Table::create(kBuckets);
    return table_.get();
}

std::optional<uint32_t> SoftKeyTable::registerKey(std::unique_ptr<SoftKey> key) {
    if (!key || !key->key) return std::nullopt;
    std::lock_guard lock(mutex_);
    Table *keys = table();
    if (!keys) return std::nullopt;
    // Every value but 0 is a handle; a full table has no free one.
    if (keys->entryCount() == UINT32_MAX) return std::nullopt;
    uint32_t handle = nextHandle_;
    while (handle == 0 || keys->find(handle) != nullptr) ++handle;
    if (keys->insert(handle, std::move(key)) != TableStatus::Ok) return std::nullopt;
    nextHandle_ = handle + 1;
    return handle;
}

std::optional<SoftPublicKey> SoftKeyTable::find(uint32_t handle) {
    std::lock_guard lock(mutex_);
    Table *keys = table();
    if (!keys) return std::nullopt;
    const std::unique_ptr<SoftKey> *found = keys->find(handle);
    if (!found) return std::nullopt;
    // A copy, so that the caller keeps a whole key even if another thread
    // destroys this one meanwhile.
    return SoftPublicKey{(*found)->algId, *(*found)->key};
}

bool SoftKeyTable::unregisterKey(uint32_t handle) {
    std::unique_ptr<SoftKey> removed;  // freed after the lock is released
    std::lock_guard lock(mutex_);
    Table *keys = table();
    if (!keys) return false;
    std::unique_ptr<SoftKey> *found = keys->find(handle);
    if (!found) return false;
    removed = std::move(*found);
    return keys->remove(handle) == TableStatus::Ok;
}

void SoftKeyTable::clear() {
    std::unique_ptr<Table> removed;  // freed after the lock is released
    std::lock_guard lock(mutex_);
    removed = std::move(table_);
    nextHandle_ = 1;
}

bool SoftKeyTable::created() {
    std::lock_guard lock(mutex_);
    return table_ != nullptr;
}

uint32_t SoftKeyTable::entryCount() {
    std::lock_guard lock(mutex_);
    return table_ ? table_->entryCount() : 0;
}

std::optional<uint32_t> registerSoftPublicKey(uint32_t algId, const DevicePublicKey &key) {
    std::unique_ptr<SoftKey> softKey;
    try {
        softKey = std::make_unique<SoftKey>();
        softKey->algId = algId;
        softKey->key = std::make_unique<DevicePublicKey>(key);
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
    return processTable().registerKey(std::move(softKey));
}

std::optional<SoftPublicKey> findSoftPublicKey(uint32_t handle) { return processTable().find(handle); }

bool unregisterSoftPublicKey(uint32_t handle) { return processTable().unregisterKey(handle); }

void releaseSoftPublicKeys() { processTable().clear(); }

}  // namespace kestrune::keys
