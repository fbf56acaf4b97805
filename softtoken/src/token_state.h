// The software token's process-wide state and the checks that every
// operation shares.
//
// One mutex guards everything here: the store (opened once per process on
// the first connection), the connections and their cipher contexts, and the
// login. Every KSV_* operation takes it for its whole run, so the token's
// operations are atomic with respect to each other inside a process; SQLite's
// locking does the same between processes.
#pragma once

#include "store.h"
#include "token_crypto.h"

#include <ksv_api.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace ksvsoft {

inline constexpr uint32_t kMaxPinLength = 64;
inline constexpr uint32_t kMaxNameLength = 255;
inline constexpr uint32_t kMaxContainerNumber = 0x3FFF;
inline constexpr uint32_t kAppLevel = 2;
inline constexpr uint32_t kObjectLevel = 4;
inline constexpr uint8_t kPrivateKeyMark = 0x11;
inline constexpr uint8_t kPublicKeyMark = 0x12;

struct CipherState {
    CipherCtxHandle ctx;
    uint32_t blockSize = 1;
    bool encrypt = true;
};

struct Connection {
    std::unordered_map<void *, CipherState> ciphers;
};

struct CachedKey {
    uint64_t stamp = 0;
    PkeyHandle key;
};

// The process's login to the application: which PINs were presented, the
// format it belongs to, the unwrapped token key and the private keys
// unsealed under it. Wiped when the login ends.
struct LoginState {
    bool pins[2] = {false, false};
    Bytes epoch;
    SecretBytes tokenKey;
    std::map<PathKey, CachedKey> keys;

    [[nodiscard]] bool active() const { return pins[0] || pins[1]; }
    void end();
};

struct TokenState {
    std::mutex mutex;
    bool initialized = false;
    std::unique_ptr<Store> store;
    uint64_t capacity = kDefaultCapacity;
    uint32_t nextHandle = 1;
    std::unordered_map<uint32_t, Connection> connections;
    LoginState login;
};

// The process's token state; null once the token's code is being unloaded.
[[nodiscard]] TokenState *tokenState();

// A key object's place: container number, key spec (1 exchange, 2
// signature) and half.
struct KeyPath {
    uint32_t number = 0;
    uint32_t spec = 0;
    bool isPublic = false;
};

[[nodiscard]] KSV_ObjectPath applicationPath();
[[nodiscard]] bool isApplicationPath(const KSV_ObjectPath &path);
[[nodiscard]] KSV_ObjectPath keyObjectPath(const KeyPath &key);
[[nodiscard]] std::optional<KeyPath> parseKeyPath(const KSV_ObjectPath &path);
[[nodiscard]] PathKey pathKey(const KSV_ObjectPath &path);
[[nodiscard]] PathKey keyObjectKey(const KeyPath &key);

// Opens the store on first use in this process (settings read then).
[[nodiscard]] uint32_t ensureStore(TokenState &state);

// Checks, each returning a device status. The caller holds the mutex.
[[nodiscard]] uint32_t checkConnection(TokenState &state, uint32_t handle);
[[nodiscard]] Connection *findConnection(TokenState &state, uint32_t handle);
// The application argument: present, the application's path, and the token
// formatted.
[[nodiscard]] uint32_t checkApplication(TokenState &state, const KSV_ObjectPath *app);
// A login of this process that still holds: same format, PIN not blocked
// since. A login that no longer holds is ended.
[[nodiscard]] uint32_t requireLogin(TokenState &state);
// The same check, also reading the stamp of the private key at
// `privateKeyPath` (nullopt: no such key) in the same statement.
[[nodiscard]] uint32_t requireLogin(TokenState &state, const PathKey &privateKeyPath,
                                    std::optional<uint64_t> &privateKeyStamp);
// Refuses a change that would take the objects past the capacity.
[[nodiscard]] uint32_t checkRoom(TokenState &state, uint64_t oldSize, uint64_t newSize);
// Bytes a pointer and a length describe: a null pointer only with length 0.
[[nodiscard]] inline bool validBytes(const void *data, uint32_t len) { return data != nullptr || len == 0; }
// Writes a result under the output convention of the device interface.
[[nodiscard]] uint32_t writeResult(const uint8_t *result, uint32_t size, uint8_t *buf, uint32_t *len);

// Runs an operation with the mutex held; no exception leaves it.
template <typename Body>
uint32_t runLocked(Body &&body) noexcept {
    try {
        TokenState *state = tokenState();
        if (!state) return KSV_E_NOT_INITIALIZED;
        std::lock_guard lock(state->mutex);
        return body(*state);
    } catch (const std::bad_alloc &) {
        return KSV_E_NO_MEMORY;
    } catch (...) {
        return KSV_E_STORE;
    }
}

}  // namespace ksvsoft
