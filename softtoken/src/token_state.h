// The software token's process-wide state and the checks that every
// operation shares.
//
// One lock guards everything here: the store (opened once per process on
// the first connection), the connections and their cipher contexts, and the
// login. Every KSV_* operation takes it for its whole run, so the token's
// operations are atomic with respect to each other inside a process; SQLite's
// locking does the same between processes.
//
// Most operations hold the lock alone (runLocked). A few that change nothing
// but the connection table hold it shared (runShared): opening and closing a
// connection, and the checks before a signature or decryption with a key the
// login has cached. Those take the table's own mutex for the table, and
// look at the store's WAL-index header (commit_watch.h); only when it has
// moved since the key was last confirmed, or cannot be trusted, do they read
// the store, through a reader connection of
// their own (a pool, one per thread at a time), so threads that sign run
// their checks side by side.
#pragma once

#include "store.h"
#include "token_crypto.h"

#include "common/object_paths.h"
#include "devframe/backend.h"
#include "devframe/guarded.h"
#include "devframe/operation.h"
#include "devframe/results.h"

#include <ksv_api.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ksvsoft {

inline constexpr uint32_t kMaxPinLength = 64;
using kestrune::devframe::kMaxNameLength;
using kestrune::common::kAppLevel;
using kestrune::common::kObjectLevel;
using kestrune::common::kPrivateKeyMark;
using kestrune::common::kPublicKeyMark;

struct CipherState {
    CipherCtxHandle ctx;
    uint32_t blockSize = 1;
    bool encrypt = true;
};

struct Connection {
    std::unordered_map<void *, CipherState> ciphers;
};

// A key shared by the cache and the computations that use it: the last one
// done with it frees it (a logout does not free a key under a signature).
using SharedPkey = std::shared_ptr<EVP_PKEY>;

// The WAL-index header (commit_watch.h) at which the store last showed the
// login holding with a cached key as stored. While the header still reads
// so, nobody has committed anything since, and the key is used without
// reading the store. Set by signers under the shared lock, so it has a
// mutex of its own.
class Confirmation {
public:
    [[nodiscard]] bool holdsAt(const WalIndexHeader &header) const {
        const std::lock_guard lock(mutex_);
        return confirmed_ && header_ == header;
    }
    void confirmAt(const WalIndexHeader &header) {
        const std::lock_guard lock(mutex_);
        header_ = header;
        confirmed_ = true;
    }
    void forget() {
        const std::lock_guard lock(mutex_);
        confirmed_ = false;
    }

private:
    mutable std::mutex mutex_;
    WalIndexHeader header_{};
    bool confirmed_ = false;
};

struct CachedKey {
    uint64_t stamp = 0;
    SharedPkey key;
    Confirmation confirmed;
};

// The process's login to the application: which PINs were presented, the
// format (and token key) it belongs to, and, for a login with the user PIN,
// the unwrapped token key and the private keys unsealed under it. A login
// with the administrator PIN alone holds no key: that PIN administers PINs
// and never uses the user's keys. Wiped when the login ends.
struct LoginState {
    bool pins[2] = {false, false};
    Bytes epoch;
    SecretBytes tokenKey;
    std::map<PathKey, CachedKey> keys;

    [[nodiscard]] bool active() const { return pins[0] || pins[1]; }
    void end();
};

struct TokenState {
    std::shared_mutex mutex;
    bool initialized = false;
    std::unique_ptr<Store> store;
    // A forked child reopens the store its parent had open, not the one the
    // settings and folder of the moment would name.
    std::string reopenPath;
    uint64_t capacity = kDefaultCapacity;
    // Under a shared hold of `mutex`, `connectionsMutex` guards these two;
    // an exclusive hold alone is enough.
    std::mutex connectionsMutex;
    uint32_t nextHandle = 1;
    std::unordered_map<uint32_t, Connection> connections;
    LoginState login;
    // Idle reader connections to the store, for the shared checks. Closed
    // before `store`, which holds the commit watch: its descriptors may close
    // only after every connection of the process on the store.
    std::mutex readersMutex;
    std::vector<std::unique_ptr<Store>> readers;
};

// The process's token state; null once the token's code is being unloaded.
[[nodiscard]] TokenState *tokenState();

// The application's and the key halves' paths (common/object_paths.h).
using kestrune::common::applicationPath;
using kestrune::common::isApplicationPath;
using kestrune::common::KeyPath;
using kestrune::common::keyObjectPath;
using kestrune::common::parseKeyPath;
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
// A login of this process with the user PIN (PIN 1) that still holds: same
// format and token key, PIN not blocked since. A login that no longer holds
// is ended; a login with the administrator PIN alone is KSV_E_NOT_LOGGED_IN
// here, since it never authorises the use or change of the user's objects.
[[nodiscard]] uint32_t requireUserLogin(TokenState &state);
// The same check, also reading the stamp of the private key at
// `privateKeyPath` (nullopt: no such key) in the same statement.
[[nodiscard]] uint32_t requireUserLogin(TokenState &state, const PathKey &privateKeyPath,
                                        std::optional<uint64_t> &privateKeyStamp);
// The login check of requireUserLogin() for a holder of the shared lock, on
// a reader connection: true only when the user's login holds as it is, every
// PIN it was made with unblocked, and the private key at `privateKeyPath` has
// the stamp in `privateKeyStamp`. Anything else (a failure, a change the
// login must react to) is false, and the caller takes the exclusive path.
[[nodiscard]] bool loginHoldsShared(TokenState &state, const PathKey &privateKeyPath,
                                    std::optional<uint64_t> &privateKeyStamp);
// Drops the reader connections (the caller holds the lock alone).
void closeReaders(TokenState &state);
// Refuses a change that would take the objects past the capacity.
[[nodiscard]] uint32_t checkRoom(TokenState &state, uint64_t oldSize, uint64_t newSize);
// The token key that a PIN record holds, opened with what that PIN derives
// under the record's salt and KDF (derivePinKeys). False for any other PIN.
[[nodiscard]] bool openTokenKey(const PinRecord &record, const PinKeys &keys, SecretBytes &tokenKey);
// What a sealed private key is bound to: its own path, so that sealed bytes
// moved to another path do not open.
[[nodiscard]] inline Bytes sealedKeyAad(const PathKey &path) { return Bytes(path.begin(), path.end()); }
// The device frame's argument checks, output convention and exception
// boundary, which every device shares.
using namespace kestrune::devframe;

// Runs an operation with the mutex held; no exception leaves it. An object,
// so that onConnection(runLocked, handle, body) runs it on a connection.
inline constexpr auto runLocked = [](auto &&body) noexcept -> uint32_t {
    return kestrune::devframe::guarded([&] {
        TokenState *state = tokenState();
        if (!state) return KSV_E_NOT_INITIALIZED;
        std::unique_lock lock(state->mutex);
        // A truncating checkpoint that an earlier operation could not
        // finish goes first (only while it is owed, and without waiting).
        if (state->store) state->store->retryOwedCheckpoint();
        return static_cast<uint32_t>(body(*state));
    });
};
using kestrune::devframe::onConnection;

// Runs an operation with the mutex held shared; no exception leaves it.
template <typename Body>
uint32_t runShared(Body &&body) noexcept {
    return kestrune::devframe::guarded([&] {
        TokenState *state = tokenState();
        if (!state) return KSV_E_NOT_INITIALIZED;
        std::shared_lock lock(state->mutex);
        return static_cast<uint32_t>(body(*state));
    });
}

// The software token as the device library's backend: its operations are
// the methods the ops_*.cpp files define.
class SoftToken final : public kestrune::devframe::Backend, public kestrune::devframe::OptionalOperations {
public:
    KESTRUNE_DEVFRAME_OPERATIONS
    KESTRUNE_DEVFRAME_OPTIONAL_OPERATIONS
};

}  // namespace ksvsoft
