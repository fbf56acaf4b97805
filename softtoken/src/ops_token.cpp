// Library life, connections, random bytes, token life, PINs and parameters.
#include "token_state.h"

#include <ksv_api.h>

#include "common/endian.h"

#include <algorithm>
#include <cstring>

namespace ksvsoft {
namespace {

constexpr uint32_t kNoLimitReport = 0xF;  // what a PIN without try limit reports as tries left
constexpr size_t kEpochSize = 16;

// What the token key is bound to when wrapped for a PIN, and what a PIN's
// private key is bound to when sealed under the PIN's key.
Bytes pinAad(uint32_t pinType) { return Bytes{'p', 'i', 'n', static_cast<uint8_t>(pinType)}; }
Bytes pinKeyAad(uint32_t pinType) { return Bytes{'p', 'k', 'e', 'y', static_cast<uint8_t>(pinType)}; }

bool validPin(const uint8_t *pin, uint32_t len) { return pin && len >= 1 && len <= kMaxPinLength; }

// The KDF of every new verifier: scrypt at the cost the store recorded.
uint32_t newVerifierKdf(TokenState &state, KdfParams &out) {
    uint32_t logCost = 0;
    if (const uint32_t status = state.store->kdfCost(logCost); status != KSV_OK) return status;
    out = scryptParams(logCost);
    return KSV_OK;
}

// A record made before the current form: its PIN gets a new one the next
// time its text is known.
bool outdated(const PinRecord &record) { return !record.hasKeyPair() || record.kdf.kind != KdfKind::Scrypt; }

// A new record for `pin`: a fresh salt and verifier, a fresh key pair whose
// private half its key seals, `tokenKey` wrapped for it, a full try counter.
uint32_t makePinRecord(TokenState &state, uint32_t pinType, const uint8_t *pin, uint32_t pinLen, uint32_t maxTries,
                       const SecretBytes &tokenKey, PinRecord &out) {
    PinRecord record;
    record.pinType = pinType;
    record.salt = randomBytes(kSaltSize);
    if (record.salt.size() != kSaltSize) return KSV_E_CRYPTO;
    if (const uint32_t status = newVerifierKdf(state, record.kdf); status != KSV_OK) return status;
    record.maxTries = maxTries;
    record.triesLeft = maxTries;
    PinKeys keys;
    if (!derivePinKeys(pin, pinLen, record.salt, record.kdf, keys)) return KSV_E_CRYPTO;
    record.verifier.assign(keys.verifier.data(), keys.verifier.data() + keys.verifier.size());
    PinKeyPair pair;
    if (!generatePinKeyPair(pair) ||
        !seal(keys.wrappingKey, pair.privateKey.data(), pair.privateKey.size(), pinKeyAad(pinType),
              record.sealedPrivateKey) ||
        !wrapForPublicKey(pair.publicKey, tokenKey, pinAad(pinType), record.wrappedKey))
        return KSV_E_CRYPTO;
    record.publicKey = std::move(pair.publicKey);
    out = std::move(record);
    return KSV_OK;
}

// Ends this process's login under `pinType` once that PIN is blocked.
void endBlockedLogin(TokenState &state, uint32_t pinType) {
    state.login.pins[pinType] = false;
    if (!state.login.active()) state.login.end();
}

// A PIN that was judged right: its record as judged and the token key it
// opened.
struct VerifiedPin {
    PinRecord record;
    SecretBytes tokenKey;
};

// Judges `pin` against the stored PIN. The guess is counted before it is
// judged: the decrement is committed in a transaction of its own before the
// KDF runs, and when that commit fails the store's status is the answer and
// nothing is compared. So no process can learn anything of a guess that did
// not cost a try, whether it is killed, out of room or out of file size.
// A right PIN leaves its counter decremented: the caller's own transaction
// restores it (acceptPin) together with what the PIN authorised. The
// restore is owed from the moment the PIN is judged right, so that any
// later commit of this process makes it when that one cannot.
uint32_t verifyPin(TokenState &state, uint32_t pinType, const uint8_t *pin, uint32_t pinLen, VerifiedPin &out) {
    PinRecord record;
    {
        WriteTransaction tx(*state.store);
        if (tx.status() != KSV_OK) return tx.status();
        std::optional<PinRecord> stored;
        if (const uint32_t status = state.store->loadPin(pinType, stored); status != KSV_OK) return status;
        if (!stored) return KSV_E_NO_APPLICATION;
        record = std::move(*stored);
        if (record.blocked()) return KSV_E_PIN_BLOCKED;
        // Parameters out of range are a damaged or planted record: refused
        // before they cost a try or any time.
        if (!saneKdfParams(record.kdf)) return KSV_E_STORE;
        if (record.maxTries != 0) {
            record.triesLeft = std::min(record.triesLeft, record.maxTries) - 1;
            if (const uint32_t status = state.store->setTriesLeft(pinType, record.triesLeft); status != KSV_OK)
                return status;
            if (const uint32_t status = tx.commit(); status != KSV_OK) return status;
        }
    }
    PinKeys keys;
    if (!derivePinKeys(pin, pinLen, record.salt, record.kdf, keys)) return KSV_E_CRYPTO;
    const bool right = keys.verifier.size() == record.verifier.size() &&
                       sameBytes(keys.verifier.data(), record.verifier.data(), record.verifier.size());
    if (!right) {
        if (record.maxTries == 0) return KSV_E_PIN_INCORRECT | kNoLimitReport;
        if (record.triesLeft == 0) endBlockedLogin(state, pinType);
        return KSV_E_PIN_INCORRECT | std::min(record.triesLeft, kNoLimitReport);
    }
    SecretBytes tokenKey;
    if (!openTokenKey(record, keys, tokenKey)) return KSV_E_STORE;
    state.store->oweTryRestore(record);
    out.record = std::move(record);
    out.tokenKey = std::move(tokenKey);
    return KSV_OK;
}

// In the caller's write transaction: the PIN judged right is still the one
// stored (no change by another process came between the two transactions),
// and its counter is full again.
uint32_t acceptPin(TokenState &state, const VerifiedPin &verified) {
    std::optional<PinRecord> current;
    if (const uint32_t status = state.store->loadPin(verified.record.pinType, current); status != KSV_OK)
        return status;
    if (!current) return KSV_E_NO_APPLICATION;
    // Changed meanwhile: the guess was judged against a PIN that is gone.
    if (current->salt != verified.record.salt || current->verifier != verified.record.verifier) return KSV_E_BUSY;
    if (current->triesLeft == current->maxTries) return KSV_OK;
    return state.store->setTriesLeft(current->pinType, current->maxTries);
}

uint32_t pinMaximum(TokenState &state, uint32_t pinType, uint32_t &maxTries) {
    uint32_t adminMax = 0;
    uint32_t userMax = 0;
    if (const uint32_t status = state.store->tryMaximums(adminMax, userMax); status != KSV_OK) return status;
    maxTries = pinType == KSV_PIN_ADMIN ? adminMax : userMax;
    return KSV_OK;
}

// Every private key of the token, re-sealed from `oldKey` to `newKey`.
uint32_t resealPrivateKeys(TokenState &state, const SecretBytes &oldKey, const SecretBytes &newKey) {
    std::vector<SealedKey> keys;
    if (const uint32_t status = state.store->listSealedKeys(keys); status != KSV_OK) return status;
    for (const SealedKey &key : keys) {
        SecretBytes plain;
        if (!unseal(oldKey, key.sealed, sealedKeyAad(key.path), plain)) return KSV_E_STORE;
        Bytes sealed;
        if (!seal(newKey, plain.data(), plain.size(), sealedKeyAad(key.path), sealed)) return KSV_E_CRYPTO;
        if (const uint32_t status = state.store->resealKey(key.path, sealed); status != KSV_OK) return status;
    }
    return KSV_OK;
}

// A PIN whose new text the caller knows.
struct NewPin {
    uint32_t pinType = 0;
    const uint8_t *text = nullptr;
    uint32_t length = 0;
    uint32_t maxTries = 0;
};

// In the caller's transaction: a new token key, every private key re-sealed
// under it, a new record for each PIN in `renewed`, and the new key wrapped
// for every other PIN through that PIN's public key, so no other PIN's text
// is needed. A PIN that has no key pair yet (a record from before version 3
// whose PIN has not been presented since) cannot receive a new key: then the
// token key stays and only the renewed PINs are written. `keyInForce` is the
// token key the store holds afterwards.
uint32_t rekeyToken(TokenState &state, const SecretBytes &oldKey, const std::vector<NewPin> &renewed,
                    SecretBytes &keyInForce) {
    std::vector<PinRecord> kept;
    for (uint32_t pinType = 0; pinType < 2; ++pinType) {
        const bool isRenewed = std::any_of(renewed.begin(), renewed.end(),
                                           [&](const NewPin &pin) { return pin.pinType == pinType; });
        if (isRenewed) continue;
        std::optional<PinRecord> record;
        if (const uint32_t status = state.store->loadPin(pinType, record); status != KSV_OK) return status;
        if (record) kept.push_back(std::move(*record));
    }
    const bool canRekey =
        std::all_of(kept.begin(), kept.end(), [](const PinRecord &record) { return record.hasKeyPair(); });
    SecretBytes key = oldKey;
    if (canRekey) {
        key = SecretBytes(kTokenKeySize);
        if (!randomBytes(key.data(), key.size())) return KSV_E_CRYPTO;
        if (const uint32_t status = resealPrivateKeys(state, oldKey, key); status != KSV_OK) return status;
        for (PinRecord &record : kept) {
            if (!wrapForPublicKey(record.publicKey, key, pinAad(record.pinType), record.wrappedKey))
                return KSV_E_CRYPTO;
            if (const uint32_t status = state.store->savePin(record); status != KSV_OK) return status;
        }
    }
    for (const NewPin &pin : renewed) {
        PinRecord record;
        if (const uint32_t status = makePinRecord(state, pin.pinType, pin.text, pin.length, pin.maxTries, key, record);
            status != KSV_OK)
            return status;
        if (const uint32_t status = state.store->savePin(record); status != KSV_OK) return status;
    }
    keyInForce = std::move(key);
    return KSV_OK;
}

// A new epoch for the application, in the caller's transaction: the logins
// of other processes hold the superseded token key and end at their next
// check. `oldEpoch` is the one it had, `app` the record written.
uint32_t renewEpoch(TokenState &state, Bytes &oldEpoch, AppRecord &app) {
    std::optional<AppRecord> current;
    if (const uint32_t status = state.store->loadApp(current); status != KSV_OK) return status;
    if (!current) return KSV_E_NO_APPLICATION;
    oldEpoch = current->epoch;
    current->epoch = randomBytes(kEpochSize);
    if (current->epoch.size() != kEpochSize) return KSV_E_CRYPTO;
    if (const uint32_t status = state.store->saveApp(*current); status != KSV_OK) return status;
    app = std::move(*current);
    return KSV_OK;
}

// After a committed re-key: the superseded pages leave the WAL, and this
// process's own login, if it belonged to the token as it was, goes on under
// the new epoch and key. The change is committed whatever the checkpoint
// does: a reader of another process can hold it back, and the next
// checkpoint takes the pages then.
void finishRekey(TokenState &state, const Bytes &oldEpoch, const AppRecord &app, SecretBytes &keyInForce) {
    (void)state.store->checkpointTruncate();
    LoginState &login = state.login;
    if (!login.active()) return;
    if (login.epoch != oldEpoch) {
        login.end();
        return;
    }
    login.epoch = app.epoch;
    if (login.pins[KSV_PIN_USER]) login.tokenKey = std::move(keyInForce);
}

// The end of every re-key: a new epoch in the caller's transaction, the
// commit, then the WAL and this process's login brought up to date.
uint32_t commitRekey(TokenState &state, WriteTransaction &tx, SecretBytes &keyInForce) {
    Bytes oldEpoch;
    AppRecord appRecord;
    if (const uint32_t status = renewEpoch(state, oldEpoch, appRecord); status != KSV_OK) return status;
    if (const uint32_t status = tx.commit(); status != KSV_OK) return status;
    finishRekey(state, oldEpoch, appRecord, keyInForce);
    return KSV_OK;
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

bool openTokenKey(const PinRecord &record, const PinKeys &keys, SecretBytes &tokenKey) {
    SecretBytes opened;
    if (!record.hasKeyPair()) {
        if (!unseal(keys.wrappingKey, record.wrappedKey, pinAad(record.pinType), opened)) return false;
    } else {
        SecretBytes privateKey;
        if (!unseal(keys.wrappingKey, record.sealedPrivateKey, pinKeyAad(record.pinType), privateKey) ||
            !unwrapWithPrivateKey(privateKey, record.wrappedKey, pinAad(record.pinType), opened))
            return false;
    }
    if (opened.size() != kTokenKeySize) return false;
    tokenKey = std::move(opened);
    return true;
}

}  // namespace ksvsoft

using namespace ksvsoft;

uint32_t SoftToken::initialize(uint32_t) {
    return runLocked([](TokenState &state) {
        state.initialized = true;
        return KSV_OK;
    });
}

uint32_t SoftToken::finalize(void) {
    return runLocked([](TokenState &state) {
        state.connections.clear();
        state.login.end();
        closeReaders(state);
        state.store.reset();
        state.initialized = false;
        return KSV_OK;
    });
}

uint32_t SoftToken::connect(uint32_t, uint32_t *handle) {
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

uint32_t SoftToken::disconnect(uint32_t handle, uint32_t) {
    return runShared([&](TokenState &state) {
        if (!state.initialized) return KSV_E_NOT_INITIALIZED;
        // Releases the connection's cipher contexts with it: no cipher
        // operation runs meanwhile, since those hold the lock alone.
        std::lock_guard table(state.connectionsMutex);
        return state.connections.erase(handle) ? KSV_OK : KSV_E_BAD_HANDLE;
    });
}

uint32_t SoftToken::genRandom(uint32_t handle, uint8_t *buf, uint32_t len) {
    return onConnection(runLocked, handle, [&](TokenState &) {
        if (!validBytes(buf, len)) return KSV_E_BAD_ARGUMENT;
        return randomBytes(buf, len) ? KSV_OK : KSV_E_CRYPTO;
    });
}

uint32_t SoftToken::initDev(uint32_t handle, const uint8_t *deviceKey, uint32_t deviceKeyLen, uint32_t,
                            const uint8_t *adminPin, uint32_t adminPinLen, uint32_t adminMaxTries,
                            const uint8_t *userPin, uint32_t userPinLen, uint32_t userMaxTries,
                            uint32_t) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        if (!validPin(deviceKey, deviceKeyLen) || !validPin(adminPin, adminPinLen) || !validPin(userPin, userPinLen))
            return KSV_E_BAD_ARGUMENT;
        // The application's PINs come from KSV_CreateApp; only their try
        // maximums are taken here. The device key is kept as a verifier.
        const Bytes salt = randomBytes(kSaltSize);
        if (salt.size() != kSaltSize) return KSV_E_CRYPTO;
        KdfParams kdf;
        if (const uint32_t status = newVerifierKdf(state, kdf); status != KSV_OK) return status;
        PinKeys keys;
        if (!derivePinKeys(deviceKey, deviceKeyLen, salt, kdf, keys)) return KSV_E_CRYPTO;
        const Bytes verifier(keys.verifier.data(), keys.verifier.data() + keys.verifier.size());

        WriteTransaction tx(*state.store);
        if (tx.status() != KSV_OK) return tx.status();
        if (const uint32_t status = state.store->wipeToken(); status != KSV_OK) return status;
        if (const uint32_t status = state.store->saveDeviceKey(salt, verifier, kdf); status != KSV_OK) return status;
        if (const uint32_t status = state.store->setTryMaximums(adminMaxTries, userMaxTries); status != KSV_OK)
            return status;
        if (const uint32_t status = tx.commit(); status != KSV_OK) return status;
        state.login.end();
        // The wiped keys and PINs leave the WAL too.
        (void)state.store->checkpointTruncate();
        return KSV_OK;
    });
}

uint32_t SoftToken::createApp(uint32_t handle, const uint8_t *name, uint32_t nameLen,
                              const uint8_t *pin, uint32_t pinLen, KSV_ObjectPath *app, uint32_t) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        if (!validName(name, nameLen) || !validPin(pin, pinLen) || !app)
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
            if (const uint32_t status = makePinRecord(state, pinType, pin, pinLen, maxTries, tokenKey, pinRecord);
                status != KSV_OK)
                return status;
            if (const uint32_t status = state.store->savePin(pinRecord); status != KSV_OK) return status;
        }
        if (const uint32_t status = state.store->saveApp(record); status != KSV_OK) return status;
        if (const uint32_t status = tx.commit(); status != KSV_OK) return status;
        (void)state.store->checkpointTruncate();
        *app = applicationPath();
        return KSV_OK;
    });
}

uint32_t SoftToken::login(uint32_t handle, const KSV_ObjectPath *app, uint32_t pinType,
                          const uint8_t *pin, uint32_t pinLen) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        if (pinType > KSV_PIN_USER || !validPin(pin, pinLen)) return KSV_E_BAD_ARGUMENT;
        if (const uint32_t status = checkApplication(state, app); status != KSV_OK) return status;

        VerifiedPin verified;
        if (const uint32_t status = verifyPin(state, pinType, pin, pinLen, verified); status != KSV_OK)
            return status;
        WriteTransaction tx(*state.store);
        if (tx.status() != KSV_OK) return tx.status();
        if (const uint32_t status = acceptPin(state, verified); status != KSV_OK) return status;
        if (outdated(verified.record)) {
            // The PIN's text is known now: its record moves to the current
            // KDF and gets its key pair, wrapping the same token key.
            PinRecord upgraded;
            if (const uint32_t status = makePinRecord(state, pinType, pin, pinLen, verified.record.maxTries,
                                                      verified.tokenKey, upgraded);
                status != KSV_OK)
                return status;
            if (const uint32_t status = state.store->savePin(upgraded); status != KSV_OK) return status;
        }
        std::optional<AppRecord> appRecord;
        if (const uint32_t status = state.store->loadApp(appRecord); status != KSV_OK) return status;
        if (!appRecord) return KSV_E_NO_APPLICATION;
        // The PIN was judged right and is still the one stored: the login
        // holds even when its restore cannot commit (a full disk). The
        // restore stays owed and goes with the next commit, so a right PIN
        // never blocks its owner; an outdated record moves at a later login.
        (void)tx.commit();

        LoginState &login = state.login;
        if (login.active() && login.epoch != appRecord->epoch) login.end();
        login.pins[pinType] = true;
        login.epoch = appRecord->epoch;
        // Only the user's login holds the token key: the administrator's
        // never uses the user's keys.
        if (pinType == KSV_PIN_USER) login.tokenKey = std::move(verified.tokenKey);
        return KSV_OK;
    });
}

uint32_t SoftToken::logout(uint32_t handle, const KSV_ObjectPath *app, uint32_t pinType) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        if (pinType > KSV_PIN_USER || !app) return KSV_E_BAD_ARGUMENT;
        if (!isApplicationPath(*app)) return KSV_E_FILE_NOT_FOUND;
        // A logout ends the process's whole login to the application,
        // whichever PIN was presented; it ends even when the application has
        // gone meanwhile.
        state.login.end();
        return checkApplication(state, app);
    });
}

uint32_t SoftToken::changePin(uint32_t handle, const KSV_ObjectPath *app, uint32_t pinType,
                              const uint8_t *oldPin, uint32_t oldLen, const uint8_t *newPin,
                              uint32_t newLen) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        if (pinType > KSV_PIN_USER || !validPin(oldPin, oldLen) || !validPin(newPin, newLen))
            return KSV_E_BAD_ARGUMENT;
        if (const uint32_t status = checkApplication(state, app); status != KSV_OK) return status;

        VerifiedPin verified;
        if (const uint32_t status = verifyPin(state, pinType, oldPin, oldLen, verified); status != KSV_OK)
            return status;
        WriteTransaction tx(*state.store);
        if (tx.status() != KSV_OK) return tx.status();
        if (const uint32_t status = acceptPin(state, verified); status != KSV_OK) return status;
        SecretBytes keyInForce;
        const std::vector<NewPin> renewed{{pinType, newPin, newLen, verified.record.maxTries}};
        if (const uint32_t status = rekeyToken(state, verified.tokenKey, renewed, keyInForce); status != KSV_OK)
            return status;
        return commitRekey(state, tx, keyInForce);
    });
}

uint32_t SoftToken::reloadPin(uint32_t handle, const KSV_ObjectPath *app, const uint8_t *adminPin,
                              uint32_t adminLen, const uint8_t *newPin, uint32_t newLen) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        if (!validPin(adminPin, adminLen) || !validPin(newPin, newLen)) return KSV_E_BAD_ARGUMENT;
        if (const uint32_t status = checkApplication(state, app); status != KSV_OK) return status;

        VerifiedPin admin;
        if (const uint32_t status = verifyPin(state, KSV_PIN_ADMIN, adminPin, adminLen, admin); status != KSV_OK)
            return status;
        WriteTransaction tx(*state.store);
        if (tx.status() != KSV_OK) return tx.status();
        if (const uint32_t status = acceptPin(state, admin); status != KSV_OK) return status;
        uint32_t userMax = 0;
        if (const uint32_t status = pinMaximum(state, KSV_PIN_USER, userMax); status != KSV_OK) return status;
        std::vector<NewPin> renewed{{KSV_PIN_USER, newPin, newLen, userMax}};
        // The administrator's text is known here: an old record of it moves
        // to the current form at the same time.
        if (outdated(admin.record)) renewed.push_back({KSV_PIN_ADMIN, adminPin, adminLen, admin.record.maxTries});
        SecretBytes keyInForce;
        if (const uint32_t status = rekeyToken(state, admin.tokenKey, renewed, keyInForce); status != KSV_OK)
            return status;
        return commitRekey(state, tx, keyInForce);
    });
}

uint32_t SoftToken::getAppParam(uint32_t handle, const KSV_ObjectPath *app, uint32_t id, uint8_t *buf, uint32_t *len) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        if (!len) return KSV_E_BAD_ARGUMENT;
        if (const uint32_t status = checkApplication(state, app); status != KSV_OK) return status;
        if (id != KSV_APP_PARAM_FLAGS && id != KSV_APP_PARAM_USER_TRIES) return KSV_E_UNSUPPORTED;
        std::optional<PinRecord> user;
        if (const uint32_t status = state.store->loadPin(KSV_PIN_USER, user); status != KSV_OK) return status;
        if (!user) return KSV_E_NO_APPLICATION;
        if (id == KSV_APP_PARAM_FLAGS) {
            uint8_t word[4] = {};
            common::storeU32(word, user->blocked() ? KSV_APP_FLAG_USER_PIN_BLOCKED : 0u);
            return writeResult(word, sizeof word, buf, len);
        }
        const uint8_t tries = static_cast<uint8_t>(std::min<uint32_t>(user->triesLeft, 0xFF));
        return writeResult(&tries, 1, buf, len);
    });
}

uint32_t SoftToken::getDevParam(uint32_t handle, uint32_t id, uint8_t *buf, uint32_t *len) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        if (!len) return KSV_E_BAD_ARGUMENT;
        if (id != KSV_DEV_PARAM_FREE_SPACE) return KSV_E_UNSUPPORTED;
        uint64_t used = 0;
        if (const uint32_t status = state.store->usedBytes(used); status != KSV_OK) return status;
        const uint64_t freeBytes = state.capacity > used ? state.capacity - used : 0;
        uint8_t word[4] = {};
        common::storeU32(word, static_cast<uint32_t>(std::min<uint64_t>(freeBytes, 0xFFFFFFFFu)));
        return writeResult(word, sizeof word, buf, len);
    });
}
