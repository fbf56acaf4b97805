#include "token_state.h"

#include <openssl/crypto.h>
#include <pthread.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <atomic>
#include <cstdlib>
#include <memory>

#include <cstring>

namespace ksvsoft {

void LoginState::end() {
    pins[0] = pins[1] = false;
    epoch.clear();
    tokenKey.wipe();
    keys.clear();
}

namespace {

// The token's state lives as long as its code, and is never freed while the
// process exits: other threads of the host may still be inside an operation
// then, and the process takes the memory along anyway. A dlclose of the token
// frees it (by then the host has stopped calling). An operation that still
// comes in after that finds the token gone, not freed memory.
enum class Phase { Fresh, Alive, Gone };
std::atomic<Phase> gPhase{Phase::Fresh};
TokenState *gState = nullptr;

// Exit and dlclose look alike from a library destructor. An exit handler of
// this library tells them apart: at exit it runs before the destructor, at a
// dlclose after it (a library's own exit handlers run after its destructors
// there). That holds for a handler registered after the process started;
// the first operation may come from a host library's constructor, before
// main (libkestrune initialises its device so), hence a second registration
// at the next operation.
std::atomic<int> gWatchRegistrations{0};

#if defined(_WIN32)
// Windows tells a library's entry that the process ends; nothing to watch.
void watchForProcessExit() {}
#else
std::atomic<bool> gProcessExiting{false};

void markProcessExiting() { gProcessExiting.store(true); }

void watchForProcessExit() { (void)std::atexit(markProcessExiting); }
#endif

void watchForProcessExitAgainOnce() {
    if (gWatchRegistrations.load(std::memory_order_relaxed) >= 2) return;
    if (gWatchRegistrations.fetch_add(1) == 1) watchForProcessExit();
}

#if !defined(_WIN32)  // Windows has no fork
// A forked child is a new process: it must not touch its parent's SQLite
// connection (not even to close it, which could drop the parent's locks), and
// it has no login of its own. The connections (the store's and the readers')
// are left behind unclosed; the next operation opens the store afresh. The mutex is held across the fork so
// that the child never starts with a half-done operation.
void beforeFork() {
    if (gPhase.load() == Phase::Alive) gState->mutex.lock();
}
void afterForkInParent() {
    if (gPhase.load() == Phase::Alive) gState->mutex.unlock();
}
void afterForkInChild() {
    if (gPhase.load() != Phase::Alive) return;
    if (const Store *parents = gState->store.release()) gState->reopenPath = parents->path();
    for (auto &reader : gState->readers) (void)reader.release();
    gState->readers.clear();
    gState->login.end();
    for (auto &[handle, connection] : gState->connections) connection.ciphers.clear();
    // The lock was taken by a thread of the parent, whom a reader-writer lock
    // remembers: the child's only thread cannot release it. It gets a fresh
    // lock instead (nothing else holds it: the child has no other thread).
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer still counts the parent's hold: it is released here.
    __tsan_mutex_pre_unlock(&gState->mutex, 0);
    __tsan_mutex_post_unlock(&gState->mutex, 0);
#endif
    std::construct_at(&gState->mutex);
}
#endif

struct StateHolder {
    StateHolder() {
        watchForProcessExit();
        // libcrypto would free its own process state from an exit handler,
        // under threads still signing: unless the host set libcrypto up
        // before (and so made its own choice), it is asked not to.
        (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        // The crypto context is made first; it is freed after the keys that
        // belong to it.
        (void)libraryContext();
        gState = &state;
#if !defined(_WIN32)
        (void)pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
#endif
        gPhase.store(Phase::Alive);
    }
    StateHolder(const StateHolder &) = delete;
    StateHolder &operator=(const StateHolder &) = delete;

    // Ends the token: later operations find it gone.
    void end() {
        std::lock_guard lock(state.mutex);
        gPhase.store(Phase::Gone);
        state.connections.clear();
        state.login.end();
        closeReaders(state);
        state.store.reset();
        state.initialized = false;
    }

    TokenState state;
};

// The holder's storage: built at the first operation, destroyed only by
// releaseAtUnload (a union member's destructor runs only when called).
union HolderStorage;
HolderStorage *gStorage = nullptr;

union HolderStorage {
    HolderStorage() : holder() { gStorage = this; }
    HolderStorage(const HolderStorage &) = delete;
    HolderStorage &operator=(const HolderStorage &) = delete;
    ~HolderStorage() {
#if defined(_WIN32)
        // Windows ends the other threads before it runs a library's
        // destructors at exit: the token can be freed either way.
        releaseAtUnload();
#endif
    }

    void releaseAtUnload() {
        if (gPhase.load() != Phase::Alive) return;
        holder.end();
        std::destroy_at(&holder);
        releaseLibraryContext();
    }

    StateHolder holder;
};

HolderStorage &storage() {
    static HolderStorage built;
    return built;
}

#if !defined(_WIN32)
// At a dlclose of the token, free it; at exit, leave it to threads that may
// still be inside.
__attribute__((destructor)) void releaseTokenAtUnload() {
    if (gProcessExiting.load() || !gStorage) return;
    gStorage->releaseAtUnload();
}
#endif

}  // namespace

TokenState *tokenState() {
    if (gPhase.load() == Phase::Gone) return nullptr;
    HolderStorage &built = storage();
    watchForProcessExitAgainOnce();
    return &built.holder.state;
}


PathKey pathKey(const KSV_ObjectPath &path) { return toPathKey(path.idBytes, path.level); }

PathKey keyObjectKey(const KeyPath &key) { return pathKey(keyObjectPath(key)); }

Connection *findConnection(TokenState &state, uint32_t handle) {
    const auto it = state.connections.find(handle);
    return it == state.connections.end() ? nullptr : &it->second;
}

uint32_t ensureStore(TokenState &state) {
    if (state.store) return KSV_OK;
    uint64_t capacity = 0;
    if (!Store::capacitySetting(capacity)) return KSV_E_BAD_ARGUMENT;
    std::string path = state.reopenPath;
    if (path.empty()) {
        if (const uint32_t status = Store::defaultPath(path); status != KSV_OK) return status;
    }
    std::unique_ptr<Store> store;
    if (const uint32_t status = Store::open(path, true, store); status != KSV_OK) return status;
    state.store = std::move(store);
    state.reopenPath.clear();
    state.capacity = capacity;
    return KSV_OK;
}

uint32_t checkConnection(TokenState &state, uint32_t handle) {
    if (!state.initialized) return KSV_E_NOT_INITIALIZED;
    if (!findConnection(state, handle)) return KSV_E_BAD_HANDLE;
    // A forked child reopens the store on its first operation.
    return ensureStore(state);
}

uint32_t checkApplication(TokenState &state, const KSV_ObjectPath *app) {
    if (!app) return KSV_E_BAD_ARGUMENT;
    if (!isApplicationPath(*app)) return KSV_E_FILE_NOT_FOUND;
    std::optional<AppRecord> record;
    if (const uint32_t status = state.store->loadApp(record); status != KSV_OK) return status;
    return record ? KSV_OK : KSV_E_NO_APPLICATION;
}

namespace {

uint32_t checkLogin(TokenState &state, const PathKey *privateKeyPath, std::optional<uint64_t> *privateKeyStamp) {
    LoginState &login = state.login;
    if (!login.active()) return KSV_E_NOT_LOGGED_IN;
    LoginSnapshot snapshot;
    if (const uint32_t status = state.store->loginSnapshot(privateKeyPath, snapshot); status != KSV_OK) return status;
    if (!snapshot.epoch || *snapshot.epoch != login.epoch) {
        // Formatted since, by this process or another.
        login.end();
        return snapshot.epoch ? KSV_E_NOT_LOGGED_IN : KSV_E_NO_APPLICATION;
    }
    for (int pinType = 0; pinType < 2; ++pinType) {
        // Blocked since, by another process: that PIN's login is over. Not
        // so a counter at 0 only until this process's own right PIN is
        // written back.
        const std::optional<PinRecord> &pin = snapshot.pins[pinType];
        if (login.pins[pinType] && (!pin || (pin->blocked() && !state.store->owesUnblock(pinType))))
            login.pins[pinType] = false;
    }
    if (!login.active()) {
        login.end();
        return KSV_E_NOT_LOGGED_IN;
    }
    if (!login.pins[KSV_PIN_USER]) return KSV_E_NOT_LOGGED_IN;
    if (privateKeyStamp) *privateKeyStamp = snapshot.privateKeyStamp;
    return KSV_OK;
}

// A reader connection taken from the pool (or opened) for one check, and
// given back afterwards.
class ReaderLease {
public:
    explicit ReaderLease(TokenState &state) : state_(state) {
        {
            std::lock_guard lock(state.readersMutex);
            if (!state.readers.empty()) {
                reader_ = std::move(state.readers.back());
                state.readers.pop_back();
            }
        }
        if (!reader_ && Store::open(state.store->path(), false, reader_) != KSV_OK) reader_.reset();
    }
    ReaderLease(const ReaderLease &) = delete;
    ReaderLease &operator=(const ReaderLease &) = delete;
    ~ReaderLease() {
        if (!reader_) return;
        try {
            std::lock_guard lock(state_.readersMutex);
            state_.readers.push_back(std::move(reader_));
        } catch (...) {
            // No room to keep it: it closes here.
        }
    }
    [[nodiscard]] Store *get() const { return reader_.get(); }

private:
    TokenState &state_;
    std::unique_ptr<Store> reader_;
};

}  // namespace

uint32_t requireUserLogin(TokenState &state) { return checkLogin(state, nullptr, nullptr); }

bool loginHoldsShared(TokenState &state, const PathKey &privateKeyPath, std::optional<uint64_t> &privateKeyStamp) {
    const LoginState &login = state.login;
    if (!login.pins[KSV_PIN_USER] || !state.store) return false;
    ReaderLease reader(state);
    if (!reader.get()) return false;
    LoginSnapshot snapshot;
    if (reader.get()->loginSnapshot(&privateKeyPath, snapshot) != KSV_OK) return false;
    if (!snapshot.epoch || *snapshot.epoch != login.epoch) return false;
    for (int pinType = 0; pinType < 2; ++pinType) {
        const std::optional<PinRecord> &pin = snapshot.pins[pinType];
        if (login.pins[pinType] && (!pin || pin->blocked())) return false;
    }
    privateKeyStamp = snapshot.privateKeyStamp;
    return true;
}

void closeReaders(TokenState &state) {
    std::lock_guard lock(state.readersMutex);
    state.readers.clear();
}

uint32_t requireUserLogin(TokenState &state, const PathKey &privateKeyPath, std::optional<uint64_t> &privateKeyStamp) {
    return checkLogin(state, &privateKeyPath, &privateKeyStamp);
}

uint32_t checkRoom(TokenState &state, uint64_t oldSize, uint64_t newSize) {
    if (newSize <= oldSize) return KSV_OK;
    uint64_t used = 0;
    if (const uint32_t status = state.store->usedBytes(used); status != KSV_OK) return status;
    const uint64_t after = used - std::min(used, oldSize) + newSize;
    return after <= state.capacity ? KSV_OK : KSV_E_NO_ROOM;
}

}  // namespace ksvsoft

KESTRUNE_DEVFRAME_BACKEND(ksvsoft::SoftToken)
KESTRUNE_DEVFRAME_OPTIONAL_BACKEND(ksvsoft::SoftToken)
