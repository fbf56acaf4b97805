// Library life, connections, random bytes, token life, PINs and parameters.
#include "token_state.h"

#include <ksv_api.h>

#include <algorithm>
#include <cstring>

namespace ksvsoft {
namespace {

constexpr uint32_t kNoLimitReport = 0xF;  // what a PIN without try limit reports as tries left

Bytes pinAad(uint32_t pinType) { return Bytes{'p', 'i', 'n', static_cast<uint8_t>(pinType)}; }

bool validPin(const uint8_t *pin, uint32_t len) { return pin && len >= 1 && len <= kMaxPinLength; }

// A PIN record for `pin` that wraps `tokenKey`, with a full try counter.
uint32_t makePinRecord(uint32_t pinType, const uint8_t *pin, uint32_t pinLen, uint32_t maxTries,
                       const SecretBytes &tokenKey, PinRecord &out) {
    PinRecord record;
    record.pinType = pinType;
    record.salt = randomBytes(kSaltSize);
    if (record.salt.size() != kSaltSize) return KSV_E_CRYPTO;
    record.iterations = kPinIterations;
    record.maxTries = maxTries;
    record.triesLeft = maxTries;
    PinKeys keys;
    if (!derivePinKeys(pin, pinLen, record.salt, record.iterations, keys)) return KSV_E_CRYPTO;
    record.verifier.assign(keys.verifier.data(), keys.verifier.data() + keys.verifier.size());
    if (!seal(keys.wrappingKey, tokenKey.data(), tokenKey.size(), pinAad(pinType), record.wrappedKey))
        return KSV_E_CRYPTO;
    out = std::move(record);
    return KSV_OK;
}

// Ends this process's login under `pinType` once that PIN is blocked.
void endBlockedLogin(TokenState &state, uint32_t pinType) {
    state.login.pins[pinType] = false;
    if (!state.login.active()) state.login.end();
}

// Checks `pin` against the stored PIN inside the caller's write
// transaction. A wrong PIN is counted and committed here, before it is
// answered; a right one resets the counter (committed by the caller) and
// hands back the unwrapped token key.
uint32_t verifyPin(TokenState &state, WriteTransaction &tx, uint32_t pinType, const uint8_t *pin, uint32_t pinLen,
                   PinRecord &record, SecretBytes &tokenKey) {
    std::optional<PinRecord> stored;
    if (const uint32_t status = state.store->loadPin(pinType, stored); status != KSV_OK) return status;
    if (!stored) return KSV_E_NO_APPLICATION;
    record = std::move(*stored);
    if (record.blocked()) return KSV_E_PIN_BLOCKED;
    PinKeys keys;
    if (!derivePinKeys(pin, pinLen, record.salt, record.iterations, keys)) return KSV_E_CRYPTO;
    const bool right = keys.verifier.size() == record.verifier.size() &&
                       sameBytes(keys.verifier.data(), record.verifier.data(), record.verifier.size());
    if (!right) {
        if (record.maxTries == 0) return KSV_E_PIN_INCORRECT | kNoLimitReport;
        const uint32_t left = record.triesLeft - 1;
        if (const uint32_t status = state.store->setTriesLeft(pinType, left); status != KSV_OK) return status;
        if (const uint32_t status = tx.commit(); status != KSV_OK) return status;
        if (left == 0) endBlockedLogin(state, pinType);
        return KSV_E_PIN_INCORRECT | std::min(left, kNoLimitReport);
    }
    if (!unseal(keys.wrappingKey, record.wrappedKey, pinAad(pinType), tokenKey)) return KSV_E_STORE;
    if (record.triesLeft != record.maxTries) {
        if (const uint32_t status = state.store->setTriesLeft(pinType, record.maxTries); status != KSV_OK)
            return status;
        record.triesLeft = record.maxTries;
    }
    return KSV_OK;
}

uint32_t pinMaximum(TokenState &state, uint32_t pinType, uint32_t &maxTries) {
    uint32_t adminMax = 0;
    uint32_t userMax = 0;
    if (const uint32_t status = state.store->tryMaximums(adminMax, userMax); status != KSV_OK) return status;
    maxTries = pinType == KSV_PIN_ADMIN ? adminMax : userMax;
    return KSV_OK;
}

void writeU32le(uint8_t *p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Adds a connection to the table; the caller holds the lock, and the
// table's mutex when it holds the lock shared.
uint32_t addConnection(TokenState &state, uint32_t *handle) {
    uint32_t issued = state.nextHandle;
    while (issued == 0 || state.connections.count(issued)) ++issued;
    state.nextHandle = issued + 1;
    state.connections.emplace(issued, Connection{});
    *handle = issued;
    return KSV_OK;
}

}  // namespace
}  // namespace ksvsoft

using namespace ksvsoft;

extern "C" {

KSV_EXPORT uint32_t KSV_CALL KSV_Initialize(uint32_t) {
    return runLocked([](TokenState &state) {
        state.initialized = true;
        return KSV_OK;
    });
}

KSV_EXPORT uint32_t KSV_CALL KSV_Finalize(void) {
    return runLocked([](TokenState &state) {
        state.connections.clear();
        state.login.end();
        closeReaders(state);
        state.store.reset();
        state.initialized = false;
        return KSV_OK;
    });
}

KSV_EXPORT uint32_t KSV_CALL KSV_Connect(uint32_t, uint32_t *handle) {
    // Once the store is open a connection is an entry in the table only: the
    // lock is held shared, so that connecting never waits behind the checks
    // of other threads' signatures.
    bool needStore = false;
    const uint32_t status = runShared([&](TokenState &state) {
        if (!handle) return KSV_E_BAD_ARGUMENT;
        if (!state.initialized) return KSV_E_NOT_INITIALIZED;
        if (!state.store) {
            needStore = true;
            return KSV_OK;
        }
        std::lock_guard table(state.connectionsMutex);
        return addConnection(state, handle);
    });
    if (!needStore) return status;
    return runLocked([&](TokenState &state) {
        if (!state.initialized) return KSV_E_NOT_INITIALIZED;
        if (const uint32_t opened = ensureStore(state); opened != KSV_OK) return opened;
        return addConnection(state, handle);
    });
}

KSV_EXPORT uint32_t KSV_CALL KSV_Disconnect(uint32_t handle, uint32_t) {
    return runShared([&](TokenState &state) {
        if (!state.initialized) return KSV_E_NOT_INITIALIZED;
        // Releases the connection's cipher contexts with it: no cipher
        // operation runs meanwhile, since those hold the lock alone.
        std::lock_guard table(state.connectionsMutex);
        return state.connections.erase(handle) ? KSV_OK : KSV_E_BAD_HANDLE;
    });
}

KSV_EXPORT uint32_t KSV_CALL KSV_GenRandom(uint32_t handle, uint8_t *buf, uint32_t len) {
    return runLocked([&](TokenState &state) {
        if (const uint32_t status = checkConnection(state, handle); status != KSV_OK) return status;
        if (!validBytes(buf, len)) return KSV_E_BAD_ARGUMENT;
        return randomBytes(buf, len) ? KSV_OK : KSV_E_CRYPTO;
    });
}

KSV_EXPORT uint32_t KSV_CALL KSV_InitDev(uint32_t handle, const uint8_t *deviceKey, uint32_t deviceKeyLen, uint32_t,
                                         const uint8_t *adminPin, uint32_t adminPinLen, uint32_t adminMaxTries,
                                         const uint8_t *userPin, uint32_t userPinLen, uint32_t userMaxTries,
                                         uint32_t) {
    return runLocked([&](TokenState &state) {
        if (const uint32_t status = checkConnection(state, handle); status != KSV_OK) return status;
        if (!validPin(deviceKey, deviceKeyLen) || !validPin(adminPin, adminPinLen) || !validPin(userPin, userPinLen))
            return KSV_E_BAD_ARGUMENT;
        // The application's PINs come from KSV_CreateApp; only their try
        // maximums are taken here. The device key is kept as a verifier.
        const Bytes salt = randomBytes(kSaltSize);
        if (salt.size() != kSaltSize) return KSV_E_CRYPTO;
        PinKeys keys;
        if (!derivePinKeys(deviceKey, deviceKeyLen, salt, kPinIterations, keys)) return KSV_E_CRYPTO;
        const Bytes verifier(keys.verifier.data(), keys.verifier.data() + keys.verifier.size());

        WriteTransaction tx(*state.store);
        if (tx.status() != KSV_OK) return tx.status();
        if (const uint32_t status = state.store->wipeToken(); status != KSV_OK) return status;
        if (const uint32_t status = state.store->saveDeviceKey(salt, verifier, kPinIterations); status != KSV_OK)
            return status;
        if (const uint32_t status = state.store->setTryMaximums(adminMaxTries, userMaxTries); status != KSV_OK)
            return status;
        if (const uint32_t status = tx.commit(); status != KSV_OK) return status;
        state.login.end();
        return KSV_OK;
    });
}

KSV_EXPORT uint32_t KSV_CALL KSV_CreateApp(uint32_t handle, const uint8_t *name, uint32_t nameLen,
                                           const uint8_t *pin, uint32_t pinLen, KSV_ObjectPath *app, uint32_t) {
    return runLocked([&](TokenState &state) {
        if (const uint32_t status = checkConnection(state, handle); status != KSV_OK) return status;
        if (!name || nameLen == 0 || nameLen > kMaxNameLength || !validPin(pin, pinLen) || !app)
            return KSV_E_BAD_ARGUMENT;

        WriteTransaction tx(*state.store);
        if (tx.status() != KSV_OK) return tx.status();
        std::optional<AppRecord> existing;
        if (const uint32_t status = state.store->loadApp(existing); status != KSV_OK) return status;
        if (existing) return KSV_E_EXISTS;
        SecretBytes tokenKey(kTokenKeySize);
        if (!randomBytes(tokenKey.data(), tokenKey.size())) return KSV_E_CRYPTO;
        AppRecord record{Bytes(name, name + nameLen), randomBytes(16)};
        if (record.epoch.size() != 16) return KSV_E_CRYPTO;
        for (uint32_t pinType = 0; pinType < 2; ++pinType) {
            uint32_t maxTries = 0;
            if (const uint32_t status = pinMaximum(state, pinType, maxTries); status != KSV_OK) return status;
            PinRecord pinRecord;
            if (const uint32_t status = makePinRecord(pinType, pin, pinLen, maxTries, tokenKey, pinRecord);
                status != KSV_OK)
                return status;
            if (const uint32_t status = state.store->savePin(pinRecord); status != KSV_OK) return status;
        }
        if (const uint32_t status = state.store->saveApp(record); status != KSV_OK) return status;
        if (const uint32_t status = tx.commit(); status != KSV_OK) return status;
        *app = applicationPath();
        return KSV_OK;
    });
}

KSV_EXPORT uint32_t KSV_CALL KSV_Login(uint32_t handle, const KSV_ObjectPath *app, uint32_t pinType,
                                       const uint8_t *pin, uint32_t pinLen) {
    return runLocked([&](TokenState &state) {
        if (const uint32_t status = checkConnection(state, handle); status != KSV_OK) return status;
        if (pinType > KSV_PIN_USER || !validPin(pin, pinLen)) return KSV_E_BAD_ARGUMENT;
        if (const uint32_t status = checkApplication(state, app); status != KSV_OK) return status;

        WriteTransaction tx(*state.store);
        if (tx.status() != KSV_OK) return tx.status();
        PinRecord record;
        SecretBytes tokenKey;
        if (const uint32_t status = verifyPin(state, tx, pinType, pin, pinLen, record, tokenKey); status != KSV_OK)
            return status;
        std::optional<AppRecord> appRecord;
        if (const uint32_t status = state.store->loadApp(appRecord); status != KSV_OK) return status;
        if (!appRecord) return KSV_E_NO_APPLICATION;
        if (const uint32_t status = tx.commit(); status != KSV_OK) return status;

        LoginState &login = state.login;
        if (login.active() && login.epoch != appRecord->epoch) login.end();
        login.pins[pinType] = true;
        login.epoch = appRecord->epoch;
        login.tokenKey = std::move(tokenKey);
        return KSV_OK;
    });
}

KSV_EXPORT uint32_t KSV_CALL KSV_Logout(uint32_t handle, const KSV_ObjectPath *app, uint32_t pinType) {
    return runLocked([&](TokenState &state) {
        if (const uint32_t status = checkConnection(state, handle); status != KSV_OK) return status;
        if (pinType > KSV_PIN_USER || !app) return KSV_E_BAD_ARGUMENT;
        if (!isApplicationPath(*app)) return KSV_E_FILE_NOT_FOUND;
        // A logout ends the process's whole login to the application,
        // whichever PIN was presented; it ends even when the application has
        // gone meanwhile.
        state.login.end();
        return checkApplication(state, app);
    });
}

KSV_EXPORT uint32_t KSV_CALL KSV_ChangePIN(uint32_t handle, const KSV_ObjectPath *app, uint32_t pinType,
                                           const uint8_t *oldPin, uint32_t oldLen, const uint8_t *newPin,
                                           uint32_t newLen) {
    return runLocked([&](TokenState &state) {
        if (const uint32_t status = checkConnection(state, handle); status != KSV_OK) return status;
        if (pinType > KSV_PIN_USER || !validPin(oldPin, oldLen) || !validPin(newPin, newLen))
            return KSV_E_BAD_ARGUMENT;
        if (const uint32_t status = checkApplication(state, app); status != KSV_OK) return status;

        WriteTransaction tx(*state.store);
        if (tx.status() != KSV_OK) return tx.status();
        PinRecord record;
        SecretBytes tokenKey;
        if (const uint32_t status = verifyPin(state, tx, pinType, oldPin, oldLen, record, tokenKey);
            status != KSV_OK)
            return status;
        PinRecord changed;
        if (const uint32_t status = makePinRecord(pinType, newPin, newLen, record.maxTries, tokenKey, changed);
            status != KSV_OK)
            return status;
        if (const uint32_t status = state.store->savePin(changed); status != KSV_OK) return status;
        return tx.commit();
    });
}

KSV_EXPORT uint32_t KSV_CALL KSV_ReloadPIN(uint32_t handle, const KSV_ObjectPath *app, const uint8_t *adminPin,
                                           uint32_t adminLen, const uint8_t *newPin, uint32_t newLen) {
    return runLocked([&](TokenState &state) {
        if (const uint32_t status = checkConnection(state, handle); status != KSV_OK) return status;
        if (!validPin(adminPin, adminLen) || !validPin(newPin, newLen)) return KSV_E_BAD_ARGUMENT;
        if (const uint32_t status = checkApplication(state, app); status != KSV_OK) return status;

        WriteTransaction tx(*state.store);
        if (tx.status() != KSV_OK) return tx.status();
        PinRecord admin;
        SecretBytes tokenKey;
        if (const uint32_t status = verifyPin(state, tx, KSV_PIN_ADMIN, adminPin, adminLen, admin, tokenKey);
            status != KSV_OK)
            return status;
        uint32_t maxTries = 0;
        if (const uint32_t status = pinMaximum(state, KSV_PIN_USER, maxTries); status != KSV_OK) return status;
        PinRecord user;
        if (const uint32_t status = makePinRecord(KSV_PIN_USER, newPin, newLen, maxTries, tokenKey, user);
            status != KSV_OK)
            return status;
        if (const uint32_t status = state.store->savePin(user); status != KSV_OK) return status;
        return tx.commit();
    });
}

KSV_EXPORT uint32_t KSV_CALL KSV_GetAppParam(uint32_t handle, const KSV_ObjectPath *app, uint32_t id, uint8_t *buf,
                                             uint32_t *len) {
    return runLocked([&](TokenState &state) {
        if (const uint32_t status = checkConnection(state, handle); status != KSV_OK) return status;
        if (!len) return KSV_E_BAD_ARGUMENT;
        if (const uint32_t status = checkApplication(state, app); status != KSV_OK) return status;
        if (id != KSV_APP_PARAM_FLAGS && id != KSV_APP_PARAM_USER_TRIES) return KSV_E_UNSUPPORTED;
        std::optional<PinRecord> user;
        if (const uint32_t status = state.store->loadPin(KSV_PIN_USER, user); status != KSV_OK) return status;
        if (!user) return KSV_E_NO_APPLICATION;
        if (id == KSV_APP_PARAM_FLAGS) {
            uint8_t word[4] = {};
            writeU32le(word, user->blocked() ? KSV_APP_FLAG_USER_PIN_BLOCKED : 0u);
            return writeResult(word, sizeof word, buf, len);
        }
        const uint8_t tries = static_cast<uint8_t>(std::min<uint32_t>(user->triesLeft, 0xFF));
        return writeResult(&tries, 1, buf, len);
    });
}

KSV_EXPORT uint32_t KSV_CALL KSV_GetDevParam(uint32_t handle, uint32_t id, uint8_t *buf, uint32_t *len) {
    return runLocked([&](TokenState &state) {
        if (const uint32_t status = checkConnection(state, handle); status != KSV_OK) return status;
        if (!len) return KSV_E_BAD_ARGUMENT;
        if (id != KSV_DEV_PARAM_FREE_SPACE) return KSV_E_UNSUPPORTED;
        uint64_t used = 0;
        if (const uint32_t status = state.store->usedBytes(used); status != KSV_OK) return status;
        const uint64_t freeBytes = state.capacity > used ? state.capacity - used : 0;
        uint8_t word[4] = {};
        writeU32le(word, static_cast<uint32_t>(std::min<uint64_t>(freeBytes, 0xFFFFFFFFu)));
        return writeResult(word, sizeof word, buf, len);
    });
}

}  // extern "C"
