// Containers, key objects, RSA operations and data objects.
#include "token_state.h"

#include "devframe/rsa_record.h"

#include <ksv_api.h>

#include "common/endian.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace ksvsoft {
namespace {

// A key object counts with the size of its device structure, not with the length of the bytes in
// its row, which for a private key are sealed. Every capacity check and reported size must use
// these same figures, or replacing a key would seem to change the space in use.
constexpr uint64_t kPublicKeyCost = KSV_RSA_PUBLIC_KEY_SIZE;
constexpr uint64_t kPrivateKeyCost = KSV_RSA_PRIVATE_KEY_SIZE;

// `dataSize` matters only for data objects; for the two key kinds it is ignored, which is why
// putKeyObject can pass 0.
uint64_t objectCost(ObjectKind kind, size_t dataSize) {
    switch (kind) {
    case ObjectKind::PublicKey: return kPublicKeyCost;
    case ObjectKind::PrivateKey: return kPrivateKeyCost;
    case ObjectKind::Data: break;
    }
    return dataSize;
}

// Keeps a failed read of the store apart from a container that is absent. Operations that write
// call it inside their transaction, so the container cannot vanish between this check and the
// commit.
uint32_t requireContainer(TokenState &state, uint32_t number) {
    bool found = false;
    if (const uint32_t status = state.store->containerExists(number, found); status != KSV_OK) return status;
    return found ? KSV_OK : KSV_E_NO_CONTAINER;
}

// The size an existing object at `path` counts, 0 if there is none.
uint32_t existingCost(TokenState &state, const PathKey &path, uint64_t &cost, std::optional<ObjectKind> &kind) {
    // Both outputs are cleared first, because callers may pass the same variables twice:
    // KSV_GenKeyPair reuses `kind` for both halves, and a value left from the first would
    // otherwise describe the second.
    cost = 0;
    kind.reset();
    std::optional<ObjectSummary> summary;
    if (const uint32_t status = state.store->objectSummary(path, summary); status != KSV_OK) return status;
    if (summary) {
        cost = objectCost(summary->kind, summary->size);
        kind = summary->kind;
    }
    return KSV_OK;
}

// Writes a key object, replacing any object at its path: the row's size,
// which the capacity counts, is replaced with it.
uint32_t putKeyObject(TokenState &state, const KeyPath &key, ObjectKind kind, Bytes data) {
    ObjectRecord record;
    record.kind = kind;
    record.container = key.number;
    record.data = std::move(data);
    // A fresh stamp on every write is what makes cached keys stale: privateKey and
    // cachedPrivateKeyShared use a cached key only while its stamp equals the stored one. Writing
    // a key without a new stamp would let logins go on using the old key.
    record.stamp = randomStamp();
    return state.store->putObject(keyObjectKey(key), record, objectCost(kind, 0));
}

uint32_t sealPrivateKey(TokenState &state, const KeyPath &key, const SecretBytes &devicePrivate, Bytes &sealed) {
    const PathKey path = keyObjectKey(keyHalf(key, false));
    return seal(state.login.tokenKey, devicePrivate.data(), devicePrivate.size(), sealedKeyAad(path), sealed)
               ? KSV_OK
               : KSV_E_CRYPTO;
}

// The private key of a pair, for a login that still holds: from the
// login's cache while the object is unchanged, else unsealed from the store
// under the token key. The login check and the key's stamp are one read.
uint32_t privateKey(TokenState &state, const KeyPath &key, SharedPkey &out) {
    const PathKey path = keyObjectKey(keyHalf(key, false));
    std::optional<uint64_t> stamp;
    if (const uint32_t status = requireUserLogin(state, path, stamp); status != KSV_OK) return status;
    if (!stamp) return KSV_E_FILE_NOT_FOUND;
    auto cached = state.login.keys.find(path);
    if (cached != state.login.keys.end() && cached->second.stamp == *stamp) {
        out = cached->second.key;
        return KSV_OK;
    }
    std::optional<ObjectRecord> object;
    if (const uint32_t status = state.store->loadObject(path, object); status != KSV_OK) return status;
    if (!object || object->kind != ObjectKind::PrivateKey) return KSV_E_FILE_NOT_FOUND;
    SecretBytes devicePrivate;
    if (!unseal(state.login.tokenKey, object->data, sealedKeyAad(path), devicePrivate) ||
        devicePrivate.size() != KSV_RSA_PRIVATE_KEY_SIZE)
        return KSV_E_STORE;
    PkeyHandle pkey;
    if (const uint32_t status = privateKeyFromDevice(devicePrivate.data(), pkey); status != KSV_OK) return status;
    CachedKey &entry = state.login.keys[path];
    entry.stamp = object->stamp;
    entry.key = SharedPkey(std::move(pkey));
    entry.confirmed.forget();
    out = entry.key;
    return KSV_OK;
}

uint32_t loadPublicKeyObject(TokenState &state, const KeyPath &key, Bytes &devicePublic) {
    std::optional<ObjectRecord> object;
    if (const uint32_t status = state.store->loadObject(keyObjectKey(keyHalf(key, true)), object); status != KSV_OK)
        return status;
    if (!object || object->kind != ObjectKind::PublicKey || object->data.size() != KSV_RSA_PUBLIC_KEY_SIZE)
        return KSV_E_FILE_NOT_FOUND;
    devicePublic = std::move(object->data);
    return KSV_OK;
}

void forgetCachedKey(TokenState &state, const KeyPath &key) {
    state.login.keys.erase(keyObjectKey(keyHalf(key, false)));
}

uint32_t deleteKeyHalf(TokenState &state, const KSV_ObjectPath *path, bool isPublic) {
    KeyPath key;
    if (const uint32_t status = parseKeyArgument(path, key); status != KSV_OK) return status;
    WriteTransaction tx(*state.store);
    if (tx.status() != KSV_OK) return tx.status();
    if (const uint32_t status = requireUserLogin(state); status != KSV_OK) return status;
    const PathKey target = keyObjectKey(keyHalf(key, isPublic));
    std::optional<ObjectSummary> summary;
    if (const uint32_t status = state.store->objectSummary(target, summary); status != KSV_OK) return status;
    const ObjectKind expected = isPublic ? ObjectKind::PublicKey : ObjectKind::PrivateKey;
    if (!summary || summary->kind != expected) {
        // That half is gone already. While the other half remains the pair
        // exists, and deleting the absent half is done: so a pair that lost
        // one half can still be destroyed through its records.
        std::optional<ObjectSummary> other;
        if (const uint32_t status = state.store->objectSummary(keyObjectKey(keyHalf(key, !isPublic)), other);
            status != KSV_OK)
            return status;
        return other ? KSV_OK : KSV_E_FILE_NOT_FOUND;
    }
    bool found = false;
    if (const uint32_t status = state.store->deleteObject(target, found); status != KSV_OK) return status;
    if (const uint32_t status = tx.commit(); status != KSV_OK) return status;
    if (!isPublic) forgetCachedKey(state, key);
    return KSV_OK;
}

// Said once per process: every later signature answers the same.
void refuseCutShortStore(const std::string &storePath) {
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    std::fprintf(stderr, "ksv-soft: the token store %s is not used: its -shm file was cut short while in use\n",
                 storePath.c_str());
}

// The checks and the choice of the key run under the token's lock; the RSA
// computation runs outside it, on a reference of its own to the key (a
// shared_ptr, whose count every thread sees), so that threads sign and
// decrypt in parallel. A login that ends meanwhile (another
// thread logs out) does not take the key from a computation it had allowed.
//
// With a key the login has cached, the checks run under the lock held
// shared, side by side with other threads'. While the store's WAL-index
// header still reads as it did when the store last confirmed this key's
// login, nothing was committed since, by any connection of any process, and
// the checks stand without reading the store; otherwise, or when the header
// cannot be trusted, they read it on a reader connection. Whatever they do
// not settle as they stand (no login, a key not cached or changed since, a
// format, a PIN blocked, a bad argument) is done again under the lock
// alone, which answers and reacts as it always has.
//
// A -shm file cut short under SQLite's mapping of it would fault in SQLite
// at its next read of the store: the signature is refused (`refusal`)
// before anything touches SQLite.
bool cachedPrivateKeyShared(uint32_t handle, const KSV_ObjectPath *path, const uint8_t *in, uint32_t inLen,
                            uint32_t *outLen, SharedPkey &ownedKey, uint32_t &refusal) {
    bool settled = false;
    (void)runShared([&](TokenState &state) {
        if (!state.initialized || !outLen || !validBytes(in, inLen) || !path) return KSV_OK;
        {
            std::lock_guard table(state.connectionsMutex);
            if (!findConnection(state, handle)) return KSV_OK;
        }
        const std::optional<KeyPath> keyPath = parseKeyPath(*path);
        if (!keyPath) return KSV_OK;
        const PathKey privatePath = keyObjectKey(keyHalf(*keyPath, false));
        if (!state.login.pins[KSV_PIN_USER] || !state.store) return KSV_OK;
        const auto cached = state.login.keys.find(privatePath);
        if (cached == state.login.keys.end()) return KSV_OK;
        CachedKey &entry = cached->second;
        // The header is read before the store: a commit that the store's
        // read misses is published after it, and moves it.
        const CommitWatch *watch = state.store->commitWatch();
        WalIndexHeader header{};
        const CommitWatch::Look look = watch ? watch->look(header) : CommitWatch::Look::Unsettled;
        if (look == CommitWatch::Look::CutShort) {
            refuseCutShortStore(state.store->path());
            refusal = KSV_E_STORE;
            return KSV_OK;
        }
        const bool settledHeader = look == CommitWatch::Look::Settled;
        if (!settledHeader || !entry.confirmed.holdsAt(header)) {
            std::optional<uint64_t> stamp;
            if (!loginHoldsShared(state, privatePath, stamp) || !stamp || *stamp != entry.stamp) return KSV_OK;
            if (settledHeader) entry.confirmed.confirmAt(header);
        }
        ownedKey = entry.key;
        settled = true;
        return KSV_OK;
    });
    return settled;
}

uint32_t rsaCall(RsaOperation operation, uint32_t handle, const KSV_ObjectPath *path, const uint8_t *publicKey,
                 uint32_t flags, const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
    SharedPkey ownedKey;
    bool compute = false;
    bool lengthOnly = false;
    const auto decide = [&](EVP_PKEY *key) {
        const bool encrypting =
            operation == RsaOperation::PublicEncrypt || operation == RsaOperation::PrivateEncrypt;
        if (encrypting && lengthOnly) {
            *outLen = rsaModulusBytes(key);
            return KSV_OK;
        }
        if (encrypting && *outLen < rsaModulusBytes(key)) return KSV_E_BUFFER_TOO_SMALL;
        compute = true;
        return KSV_OK;
    };
    uint32_t checked = KSV_OK;
    uint32_t refusal = KSV_OK;
    if (isPrivateOperation(operation) && cachedPrivateKeyShared(handle, path, in, inLen, outLen, ownedKey, refusal)) {
        lengthOnly = (flags & KSV_RSA_LENGTH_ONLY) != 0 || out == nullptr;
        checked = decide(ownedKey.get());
    } else if (refusal != KSV_OK) {
        return refusal;
    } else {
        checked = runLocked([&](TokenState &state) {
            if (const uint32_t status = checkConnection(state, handle); status != KSV_OK) return status;
            if (!outLen || !validBytes(in, inLen)) return KSV_E_BAD_ARGUMENT;
            lengthOnly = (flags & KSV_RSA_LENGTH_ONLY) != 0 || out == nullptr;

            EVP_PKEY *key = nullptr;
            if (isPrivateOperation(operation)) {
                KeyPath keyPath;
                if (const uint32_t status = parseKeyArgument(path, keyPath); status != KSV_OK) return status;
                // A reference of its own: a logout may drop the cache's
                // once the lock is released.
                if (const uint32_t status = privateKey(state, keyPath, ownedKey); status != KSV_OK) return status;
                key = ownedKey.get();
            } else {
                Bytes devicePublic;
                if (path) {
                    KeyPath keyPath;
                    if (const uint32_t status = parseKeyArgument(path, keyPath); status != KSV_OK) return status;
                    if (const uint32_t status = loadPublicKeyObject(state, keyPath, devicePublic); status != KSV_OK)
                        return status;
                } else if (publicKey) {
                    devicePublic.assign(publicKey, publicKey + KSV_RSA_PUBLIC_KEY_SIZE);
                } else {
                    return KSV_E_BAD_ARGUMENT;
                }
                PkeyHandle publicPkey;
                if (const uint32_t status = publicKeyFromDevice(devicePublic.data(), publicPkey); status != KSV_OK)
                    return status;
                ownedKey = SharedPkey(std::move(publicPkey));
                key = ownedKey.get();
            }
            return decide(key);
        });
    }
    if (checked != KSV_OK || !compute) return checked;
    SecretBytes result;
    if (const uint32_t status = rsaOperation(operation, ownedKey.get(), in, inLen, result); status != KSV_OK)
        return status;
    return writeResult(result.data(), static_cast<uint32_t>(result.size()), lengthOnly ? nullptr : out, outLen);
}

// Dereferences `path` without a check, so the caller must have refused null. A key object at the
// path is reported as not found, which keeps the data operations away from keys.
uint32_t dataObject(TokenState &state, const KSV_ObjectPath *path, std::optional<ObjectRecord> &object) {
    if (const uint32_t status = state.store->loadObject(pathKey(*path), object); status != KSV_OK) return status;
    if (!object || object->kind != ObjectKind::Data) return KSV_E_FILE_NOT_FOUND;
    return KSV_OK;
}

// Writes a data object in the caller's transaction, within the capacity;
// `oldCost` is what the object there counts now.
uint32_t putDataObject(TokenState &state, const PathKey &path, Bytes data, uint64_t oldCost) {
    // The old object's share is given back in the same check: replacing 100 bytes with 120 asks
    // for 20 more, not 120. `oldCost` must have been read in the caller's transaction, or the sum
    // could rest on an object that has changed since.
    if (const uint32_t status = checkRoom(state, oldCost, data.size()); status != KSV_OK) return status;
    ObjectRecord record;
    record.kind = ObjectKind::Data;
    record.data = std::move(data);
    record.stamp = randomStamp();
    // Only data objects live here (a key object is refused before), and
    // every data object has container 0: the container stays as it is.
    return state.store->putObject(path, record, record.data.size(), true);
}

// The same for a path whose current object is not known yet.
uint32_t putDataObject(TokenState &state, const PathKey &path, Bytes data) {
    // The reading of the old object and the write that follows must share one transaction, which
    // the caller has opened.
    uint64_t oldCost = 0;
    std::optional<ObjectKind> kind;
    if (const uint32_t status = existingCost(state, path, oldCost, kind); status != KSV_OK) return status;
    if (kind && *kind != ObjectKind::Data) return KSV_E_EXISTS;  // a key object lives there
    return putDataObject(state, path, std::move(data), oldCost);
}

}  // namespace
}  // namespace ksvsoft

using namespace ksvsoft;

uint32_t SoftToken::createCon(uint32_t handle, const KSV_ObjectPath *app, const uint8_t *name,
                              uint32_t nameLen, uint32_t *number) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        if (!validName(name, nameLen) || !number) return KSV_E_BAD_ARGUMENT;
        if (const uint32_t status = checkApplication(state, app); status != KSV_OK) return status;
        WriteTransaction tx(*state.store);
        if (tx.status() != KSV_OK) return tx.status();
        if (const uint32_t status = requireUserLogin(state); status != KSV_OK) return status;
        const Bytes containerName(name, name + nameLen);
        std::optional<uint32_t> existing;
        if (const uint32_t status = state.store->findContainer(containerName, existing); status != KSV_OK)
            return status;
        if (existing) return KSV_E_EXISTS;
        std::optional<uint32_t> free;
        if (const uint32_t status = state.store->nextContainerNumber(kMaxContainerNumber, free); status != KSV_OK)
            return status;
        if (!free) return KSV_E_NO_ROOM;
        if (const uint32_t status = state.store->insertContainer(*free, containerName); status != KSV_OK)
            return status;
        if (const uint32_t status = tx.commit(); status != KSV_OK) return status;
        *number = *free;
        return KSV_OK;
    });
}

uint32_t SoftToken::getConNum(uint32_t handle, const KSV_ObjectPath *app, const uint8_t *name,
                              uint32_t nameLen, uint32_t *number) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        if (!validName(name, nameLen) || !number) return KSV_E_BAD_ARGUMENT;
        if (const uint32_t status = checkApplication(state, app); status != KSV_OK) return status;
        std::optional<uint32_t> found;
        if (const uint32_t status = state.store->findContainer(Bytes(name, name + nameLen), found); status != KSV_OK)
            return status;
        if (!found) return KSV_E_NO_CONTAINER;
        *number = *found;
        return KSV_OK;
    });
}

uint32_t SoftToken::destroyCon(uint32_t handle, const KSV_ObjectPath *app, uint32_t number, uint32_t) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        if (const uint32_t status = checkApplication(state, app); status != KSV_OK) return status;
        WriteTransaction tx(*state.store);
        if (tx.status() != KSV_OK) return tx.status();
        if (const uint32_t status = requireUserLogin(state); status != KSV_OK) return status;
        if (const uint32_t status = requireContainer(state, number); status != KSV_OK) return status;
        if (const uint32_t status = state.store->deleteContainer(number); status != KSV_OK) return status;
        if (const uint32_t status = tx.commit(); status != KSV_OK) return status;
        for (uint32_t spec = 1; spec <= 2; ++spec) forgetCachedKey(state, KeyPath{number, spec, false});
        return KSV_OK;
    });
}

uint32_t SoftToken::getConObjPath(uint32_t handle, const KSV_ObjectPath *app, uint32_t number,
                                  uint32_t kind, KSV_ObjectPath *path) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        if (!path) return KSV_E_BAD_ARGUMENT;
        const uint32_t spec = kind >> 16;
        const uint32_t part = kind & 0xFFFF;
        if ((spec != 1 && spec != 2) || (part != 2 && part != 3)) return KSV_E_BAD_ARGUMENT;
        if (const uint32_t status = checkApplication(state, app); status != KSV_OK) return status;
        if (const uint32_t status = requireContainer(state, number); status != KSV_OK) return status;
        *path = keyObjectPath(KeyPath{number, spec, part == 2});
        return KSV_OK;
    });
}

uint32_t SoftToken::getObjInfo(uint32_t handle, const KSV_ObjectPath *path, uint8_t *info) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        if (!path || !info) return KSV_E_BAD_ARGUMENT;
        std::optional<ObjectSummary> summary;
        if (const uint32_t status = state.store->objectSummary(pathKey(*path), summary); status != KSV_OK)
            return status;
        uint8_t record[KSV_OBJECT_INFO_SIZE] = {};
        if (summary) {
            // exists, kind, then the size and the container as u32 LE
            record[0] = 1;
            record[1] = static_cast<uint8_t>(summary->kind);
            const uint64_t size = objectCost(summary->kind, summary->size);
            common::storeU32(record + 4, static_cast<uint32_t>(size));  // its low 32 bits
            common::storeU32(record + 8, summary->container);
        }
        std::memcpy(info, record, sizeof record);
        return KSV_OK;
    });
}

uint32_t SoftToken::genKeyPair(uint32_t handle, const KSV_ObjectPath *privatePath, uint32_t bits, uint32_t) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        KeyPath key;
        if (const uint32_t status = parseKeyPairArguments(privatePath, bits, key); status != KSV_OK) return status;
        // Refuse before the costly generation; checked again under the lock.
        if (!state.login.active()) return KSV_E_NOT_LOGGED_IN;
        PkeyHandle pkey;
        if (const uint32_t status = generateRsaKey(bits, pkey); status != KSV_OK) return status;
        Bytes devicePublic(KSV_RSA_PUBLIC_KEY_SIZE);
        SecretBytes devicePrivate;
        if (const uint32_t status = devframe::encodeRsaPublicRecord(pkey.get(), devicePublic.data()); status != KSV_OK)
            return status;
        if (const uint32_t status = devframe::encodeRsaPrivateRecord(pkey.get(), devicePrivate); status != KSV_OK) return status;

        WriteTransaction tx(*state.store);
        if (tx.status() != KSV_OK) return tx.status();
        if (const uint32_t status = requireUserLogin(state); status != KSV_OK) return status;
        if (const uint32_t status = requireContainer(state, key.number); status != KSV_OK) return status;
        uint64_t oldPublic = 0;
        uint64_t oldPrivate = 0;
        std::optional<ObjectKind> kind;
        if (const uint32_t status = existingCost(state, keyObjectKey(keyHalf(key, true)), oldPublic, kind);
            status != KSV_OK)
            return status;
        if (const uint32_t status = existingCost(state, keyObjectKey(keyHalf(key, false)), oldPrivate, kind);
            status != KSV_OK)
            return status;
        if (const uint32_t status = checkRoom(state, oldPublic + oldPrivate, kPublicKeyCost + kPrivateKeyCost);
            status != KSV_OK)
            return status;
        Bytes sealed;
        if (const uint32_t status = sealPrivateKey(state, key, devicePrivate, sealed); status != KSV_OK) return status;
        if (const uint32_t status = putKeyObject(state, keyHalf(key, true), ObjectKind::PublicKey, devicePublic);
            status != KSV_OK)
            return status;
        if (const uint32_t status = putKeyObject(state, keyHalf(key, false), ObjectKind::PrivateKey, std::move(sealed));
            status != KSV_OK)
            return status;
        if (const uint32_t status = tx.commit(); status != KSV_OK) return status;
        forgetCachedKey(state, key);
        return KSV_OK;
    });
}

uint32_t SoftToken::writePub(uint32_t handle, const KSV_ObjectPath *path, const uint8_t *publicKey) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        KeyPath key;
        devframe::RsaNumbers numbers;
        if (const uint32_t status = devframe::parsePublicKeyWriteArguments(path, publicKey, key, numbers);
            status != KSV_OK)
            return status;
        // Kept only if OpenSSL takes it as a key; stored in its own form.
        PkeyHandle pkey;
        if (const uint32_t status = devframe::rsaKeyFromNumbers(libraryContext(), numbers, pkey); status != KSV_OK)
            return status;
        Bytes devicePublic(KSV_RSA_PUBLIC_KEY_SIZE);
        if (const uint32_t status = devframe::encodeRsaPublicRecord(pkey.get(), devicePublic.data()); status != KSV_OK)
            return status;

        WriteTransaction tx(*state.store);
        if (tx.status() != KSV_OK) return tx.status();
        if (const uint32_t status = requireUserLogin(state); status != KSV_OK) return status;
        if (const uint32_t status = requireContainer(state, key.number); status != KSV_OK) return status;
        uint64_t oldCost = 0;
        std::optional<ObjectKind> kind;
        if (const uint32_t status = existingCost(state, keyObjectKey(keyHalf(key, true)), oldCost, kind);
            status != KSV_OK)
            return status;
        if (const uint32_t status = checkRoom(state, oldCost, kPublicKeyCost); status != KSV_OK) return status;
        if (const uint32_t status = putKeyObject(state, keyHalf(key, true), ObjectKind::PublicKey, devicePublic);
            status != KSV_OK)
            return status;
        return tx.commit();
    });
}

uint32_t SoftToken::readPub(uint32_t handle, const KSV_ObjectPath *path, uint8_t *publicKey) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        KeyPath key;
        if (const uint32_t status = parseKeyRecordArguments(path, publicKey, key); status != KSV_OK) return status;
        Bytes devicePublic;
        if (const uint32_t status = loadPublicKeyObject(state, key, devicePublic); status != KSV_OK) return status;
        std::memcpy(publicKey, devicePublic.data(), KSV_RSA_PUBLIC_KEY_SIZE);
        return KSV_OK;
    });
}

uint32_t SoftToken::writePri(uint32_t handle, const KSV_ObjectPath *path, const uint8_t *privateKey) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        KeyPath key;
        if (const uint32_t status = parseKeyRecordArguments(path, privateKey, key); status != KSV_OK) return status;

        WriteTransaction tx(*state.store);
        if (tx.status() != KSV_OK) return tx.status();
        if (const uint32_t status = requireUserLogin(state); status != KSV_OK) return status;
        if (const uint32_t status = requireContainer(state, key.number); status != KSV_OK) return status;
        // The modulus the private half must match: the public half written
        // before, else one the caller gave in the structure.
        Bytes devicePublic;
        const uint32_t publicStatus = loadPublicKeyObject(state, key, devicePublic);
        if (publicStatus != KSV_OK && publicStatus != KSV_E_FILE_NOT_FOUND) return publicStatus;
        devframe::RsaNumbers publicHalf;
        if (publicStatus == KSV_OK) {
            if (const uint32_t status = devframe::decodeRsaPublicRecord(devicePublic.data(), publicHalf);
                status != KSV_OK)
                return status;
        }
        SecretBytes complete;
        if (const uint32_t status =
                devframe::completeImportedRsaPrivate(libraryContext(), privateKey, publicHalf.n.get(), complete);
            status != KSV_OK)
            return status;
        uint64_t oldCost = 0;
        std::optional<ObjectKind> kind;
        if (const uint32_t status = existingCost(state, keyObjectKey(keyHalf(key, false)), oldCost, kind);
            status != KSV_OK)
            return status;
        if (const uint32_t status = checkRoom(state, oldCost, kPrivateKeyCost); status != KSV_OK) return status;
        Bytes sealed;
        if (const uint32_t status = sealPrivateKey(state, key, complete, sealed); status != KSV_OK) return status;
        if (const uint32_t status = putKeyObject(state, keyHalf(key, false), ObjectKind::PrivateKey, std::move(sealed));
            status != KSV_OK)
            return status;
        if (const uint32_t status = tx.commit(); status != KSV_OK) return status;
        forgetCachedKey(state, key);
        return KSV_OK;
    });
}

uint32_t SoftToken::delPubKey(uint32_t handle, const KSV_ObjectPath *path) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        return deleteKeyHalf(state, path, true);
    });
}

uint32_t SoftToken::delPriKey(uint32_t handle, const KSV_ObjectPath *path) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        return deleteKeyHalf(state, path, false);
    });
}

KESTRUNE_DEVFRAME_RSA_OPERATIONS(SoftToken, rsaCall)

uint32_t SoftToken::readData(uint32_t handle, const KSV_ObjectPath *path, uint8_t *buf, uint32_t *len) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        if (!path || !len) return KSV_E_BAD_ARGUMENT;
        if (!buf) {
            // A size query: the length is read without the object's bytes.
            std::optional<ObjectSummary> summary;
            if (const uint32_t status = state.store->objectSummary(pathKey(*path), summary); status != KSV_OK)
                return status;
            if (!summary || summary->kind != ObjectKind::Data) return KSV_E_FILE_NOT_FOUND;
            *len = static_cast<uint32_t>(summary->size);
            return KSV_OK;
        }
        bool found = false;
        const uint32_t status = state.store->visitDataObject(pathKey(*path), found,
                                                             [&](const uint8_t *data, size_t size) {
                                                                 return writeResult(data, static_cast<uint32_t>(size),
                                                                                    buf, len);
                                                             });
        return status == KSV_OK && !found ? KSV_E_FILE_NOT_FOUND : status;
    });
}

uint32_t SoftToken::writeData(uint32_t handle, const KSV_ObjectPath *path, const uint8_t *data,
                              uint32_t len, uint32_t, uint32_t) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        if (!path || !validBytes(data, len)) return KSV_E_BAD_ARGUMENT;
        const PathKey key = pathKey(*path);
        if (parseKeyPath(*path)) return KSV_E_EXISTS;  // key objects have their own operations
        WriteTransaction tx(*state.store);
        if (tx.status() != KSV_OK) return tx.status();
        if (const uint32_t status = requireUserLogin(state); status != KSV_OK) return status;
        if (len > state.capacity) return KSV_E_NO_ROOM;  // before copying what cannot fit
        if (const uint32_t status = putDataObject(state, key, Bytes(data, data + len)); status != KSV_OK)
            return status;
        return tx.commit();
    });
}

uint32_t SoftToken::readDataEx(uint32_t handle, const KSV_ObjectPath *path, uint32_t offset,
                               uint8_t *buf, uint32_t *len) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        if (!path || !len) return KSV_E_BAD_ARGUMENT;
        // The slice is copied straight from the row: no copy of the whole
        // object is made for a few of its bytes.
        bool found = false;
        const uint32_t status =
            state.store->visitDataObject(pathKey(*path), found, [&](const uint8_t *data, size_t size) {
                if (offset > size) return KSV_E_BAD_ARGUMENT;
                if (!buf) {
                    *len = static_cast<uint32_t>(size - offset);
                    return KSV_OK;
                }
                if (static_cast<uint64_t>(offset) + *len > size) return KSV_E_BAD_ARGUMENT;
                if (*len) std::memcpy(buf, data + offset, *len);
                return KSV_OK;
            });
        return status == KSV_OK && !found ? KSV_E_FILE_NOT_FOUND : status;
    });
}

uint32_t SoftToken::writeDataEx(uint32_t handle, const KSV_ObjectPath *path, uint32_t offset,
                                const uint8_t *data, uint32_t len) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        if (!path || !validBytes(data, len)) return KSV_E_BAD_ARGUMENT;
        WriteTransaction tx(*state.store);
        if (tx.status() != KSV_OK) return tx.status();
        if (const uint32_t status = requireUserLogin(state); status != KSV_OK) return status;
        std::optional<ObjectRecord> object;
        if (const uint32_t status = dataObject(state, path, object); status != KSV_OK) return status;
        Bytes content = std::move(object->data);
        const uint64_t oldCost = content.size();
        // Inside the object or extending it; a gap after its end is refused.
        if (offset > content.size()) return KSV_E_BAD_ARGUMENT;
        const uint64_t end = static_cast<uint64_t>(offset) + len;
        if (end > state.capacity) return KSV_E_NO_ROOM;
        if (end > content.size()) content.resize(static_cast<size_t>(end));
        if (len) std::memcpy(content.data() + offset, data, len);
        if (const uint32_t status = putDataObject(state, pathKey(*path), std::move(content), oldCost);
            status != KSV_OK)
            return status;
        return tx.commit();
    });
}

uint32_t SoftToken::delData(uint32_t handle, const KSV_ObjectPath *path, uint32_t) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        if (!path) return KSV_E_BAD_ARGUMENT;
        WriteTransaction tx(*state.store);
        if (tx.status() != KSV_OK) return tx.status();
        if (const uint32_t status = requireUserLogin(state); status != KSV_OK) return status;
        std::optional<ObjectSummary> summary;
        if (const uint32_t status = state.store->objectSummary(pathKey(*path), summary); status != KSV_OK)
            return status;
        if (!summary || summary->kind != ObjectKind::Data) return KSV_E_FILE_NOT_FOUND;
        bool found = false;
        if (const uint32_t status = state.store->deleteObject(pathKey(*path), found); status != KSV_OK) return status;
        return tx.commit();
    });
}
