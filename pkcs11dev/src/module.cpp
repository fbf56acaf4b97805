// The module, its slot and the sessions of the process.
#include "linked_module.h"
#include "p11_device.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace ksvp11 {
namespace {

std::string trimmedLabel(const unsigned char (&label)[32]) {
    size_t end = sizeof label;
    while (end > 0 && (label[end - 1] == ' ' || label[end - 1] == '\0')) --end;
    return std::string(reinterpret_cast<const char *>(label), end);
}

uint32_t refuseModule(DeviceState &state, uint32_t status, const std::string &reason) {
    reportOnce(reason);
    state.moduleStatus = status;
    return status;
}

std::atomic<GetFunctionList> gLinkedModule{nullptr};
std::atomic<void (*)(const std::string &)> gModuleCheckedHook{nullptr};

// The entries of the function list that the device calls: a module whose
// list lacks one is refused at load, not when the call is first made.
#define KSV_USED_P11_ENTRIES(X)                                                                                  \
    X(C_Initialize) X(C_Finalize) X(C_GetSlotList) X(C_GetTokenInfo) X(C_GetMechanismInfo) X(C_InitToken)      \
    X(C_InitPIN) X(C_SetPIN) X(C_OpenSession) X(C_CloseSession) X(C_CloseAllSessions) X(C_GetSessionInfo)       \
    X(C_Login) X(C_Logout) X(C_CreateObject) X(C_DestroyObject) X(C_GetAttributeValue) X(C_SetAttributeValue)   \
    X(C_FindObjectsInit) X(C_FindObjects) X(C_FindObjectsFinal) X(C_EncryptInit) X(C_EncryptUpdate)             \
    X(C_EncryptFinal) X(C_DecryptInit) X(C_Decrypt) X(C_DecryptUpdate) X(C_DecryptFinal) X(C_SignInit)          \
    X(C_Sign) X(C_GenerateKeyPair) X(C_GenerateRandom)

// Why the device cannot drive this function list, or an empty string.
std::string functionListProblem(const CK_FUNCTION_LIST &list) {
    if (list.version.major < 2) {
        char text[96];
        std::snprintf(text, sizeof text, "speaks PKCS#11 %u.%u; the device needs 2.x or later",
                      static_cast<unsigned>(list.version.major), static_cast<unsigned>(list.version.minor));
        return text;
    }
#define KSV_CHECK_ENTRY_(name) \
    if (!list.name) return "has no " #name " in its function list";
    KSV_USED_P11_ENTRIES(KSV_CHECK_ENTRY_)
#undef KSV_CHECK_ENTRY_
    return {};
}

uint32_t takeFunctionList(DeviceState &state, const std::string &module, GetFunctionList getList, void *handle) {
    CK_FUNCTION_LIST *list = nullptr;
    std::string problem;
    if (!getList || getList(&list) != CKR_OK || !list)
        problem = "has no usable C_GetFunctionList";
    else
        problem = functionListProblem(*list);
    if (!problem.empty()) {
        if (handle) ::dlclose(handle);
        return refuseModule(state, KSV_E_NO_MODULE, module + " " + problem);
    }
    state.moduleHandle = handle;
    state.p11 = list;
    return KSV_OK;
}

// glibc remembers every name an object was opened by, and an object already
// in the process answers a later dlopen of any of its names. So a descriptor
// name ("/proc/self/fd/N") is never used twice in the process: a refused
// module that stays loaded cannot answer for the next module's file.
std::atomic<int> gLowestUnusedDescriptorName{0};

uint32_t loadModule(DeviceState &state, const Settings &settings) {
    if (const GetFunctionList linked = gLinkedModule.load())
        return takeFunctionList(state, settings.modulePath, linked, nullptr);
    // The file is opened once and checked through that descriptor; the same
    // file is then loaded through it, so a file swapped in under the name
    // after the check is never the one that runs.
    Descriptor file;
    if (const std::string problem = moduleFileProblem(settings.modulePath, file); !problem.empty())
        return refuseModule(state, KSV_E_NO_MODULE, problem);
    Descriptor named(::fcntl(file.get(), F_DUPFD_CLOEXEC, std::max(gLowestUnusedDescriptorName.load(), 3)));
    if (named.get() < 0)
        return refuseModule(state, KSV_E_NO_MODULE,
                            "cannot load " + settings.modulePath + ": " + std::strerror(errno));
    gLowestUnusedDescriptorName = named.get() + 1;
    if (const auto hook = gModuleCheckedHook.load()) hook(settings.modulePath);
    const std::string descriptorPath = "/proc/self/fd/" + std::to_string(named.get());
    // The descriptor stays open until dlopen returns.
    void *handle = ::dlopen(descriptorPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *error = ::dlerror();
        return refuseModule(state, KSV_E_NO_MODULE,
                            "cannot load " + settings.modulePath + ": " + (error ? error : "unknown error"));
    }
    const auto getList = reinterpret_cast<GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
    return takeFunctionList(state, settings.modulePath, getList, handle);
}

// Once per process (again after a KSV_Finalize): the module may be called
// from several threads, with the system's own locks.
uint32_t startCryptoki(DeviceState &state, const Settings &settings) {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = state.p11->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        char text[64];
        std::snprintf(text, sizeof text, " (CKR 0x%lX)", static_cast<unsigned long>(rv));
        return refuseModule(state, KSV_E_NO_MODULE, "C_Initialize of " + settings.modulePath + " failed" + text);
    }
    state.cryptokiUp = true;
    state.cryptokiOwned = rv == CKR_OK;
    // Whoever initialised it before us may not have asked for threads.
    state.concurrentCalls = state.cryptokiOwned;
    return KSV_OK;
}

constexpr CK_ULONG kMaxSlots = 4096;

// What one pass over the slots found.
struct SlotSearch {
    std::optional<CK_SLOT_ID> chosen;
    // A slot whose token could not be read: the answer is not final.
    bool incomplete = false;
    uint32_t status = KSV_OK;
};

// One pass: the token with the label asked for, else the first slot with an
// initialised token, else the first slot with any token.
SlotSearch searchSlots(DeviceState &state, const Settings &settings) {
    SlotSearch search;
    CK_ULONG count = 0;
    if (const CK_RV rv = state.p11->C_GetSlotList(CK_TRUE, nullptr, &count); rv != CKR_OK) {
        search.status = statusFromCkr(rv);
        return search;
    }
    // No machine has this many slots: the number is not room to make.
    if (count > kMaxSlots) {
        search.status = refuseModuleAnswer("C_GetSlotList", "more slots than the device takes");
        return search;
    }
    std::vector<CK_SLOT_ID> slots(count);
    if (count) {
        if (const CK_RV rv = state.p11->C_GetSlotList(CK_TRUE, slots.data(), &count); rv != CKR_OK) {
            search.status = statusFromCkr(rv);
            return search;
        }
        if (count > slots.size()) {
            search.status = refuseModuleAnswer("C_GetSlotList", "more slots than the list it was given holds");
            return search;
        }
        slots.resize(count);
    }
    std::optional<CK_SLOT_ID> anyToken;
    for (const CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        if (const CK_RV rv = readTokenInfo(state, slot, info); rv != CKR_OK) {
            // A token that left its slot is simply absent; any other refusal
            // may pass (SoftHSM2 answers CKR_GENERAL_ERROR while another
            // process rewrites the token's file).
            if (rv != CKR_TOKEN_NOT_PRESENT && rv != CKR_SLOT_ID_INVALID && rv != CKR_DEVICE_REMOVED)
                search.incomplete = true;
            continue;
        }
        if (settings.tokenLabel) {
            if (trimmedLabel(info.label) == *settings.tokenLabel) {
                search.chosen = slot;
                return search;
            }
            continue;
        }
        if (info.flags & CKF_TOKEN_INITIALIZED) {
            search.chosen = slot;
            return search;
        }
        if (!anyToken) anyToken = slot;
    }
    // The first slot with any token stands only if no unread slot could
    // have held an initialised one.
    if (!settings.tokenLabel && anyToken && !search.incomplete) search.chosen = anyToken;
    return search;
}

// Ends our C_Initialize and makes it again, so that the module looks for its
// tokens afresh: SoftHSM2 reads its token folders once, at C_Initialize, and
// leaves out a token whose record another process was rewriting just then.
// Only a module we initialised, and only before any session of ours is open.
uint32_t restartCryptoki(DeviceState &state, const Settings &settings) {
    if (!state.cryptokiOwned || state.anchor != CK_INVALID_HANDLE || !state.connections.empty()) return KSV_OK;
    (void)state.p11->C_Finalize(nullptr);
    state.cryptokiUp = false;
    state.cryptokiOwned = false;
    return startCryptoki(state, settings);
}

// The slot, found once per process and kept (its id is all a later call
// needs). A pass that finds nothing is made again, after a fresh
// C_Initialize, for a short while: the token may have been unreadable for a
// moment, or not yet inserted. Never longer than kSlotSearchDeadline.
constexpr auto kSlotSearchDeadline = std::chrono::milliseconds(1500);

uint32_t chooseSlot(DeviceState &state, const Settings &settings) {
    const auto deadline = std::chrono::steady_clock::now() + kSlotSearchDeadline;
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        const SlotSearch search = searchSlots(state, settings);
        if (search.chosen) {
            state.slot = *search.chosen;
            return KSV_OK;
        }
        if (search.status != KSV_OK) return search.status;
        if (std::chrono::steady_clock::now() + pause >= deadline) break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
        // Without a fresh initialisation this module will find nothing new.
        if (const uint32_t status = restartCryptoki(state, settings); status != KSV_OK) return status;
    }
    reportOnce(settings.tokenLabel ? "no slot holds a token labelled \"" + *settings.tokenLabel + "\""
                                   : std::string("no slot holds a token"));
    return KSV_E_NO_TOKEN;
}

// A forked child is a new PKCS#11 application: it must not use its
// parent's pooled sessions (not even to close them, which could end the
// parent's). The lock is held across the fork so that the child never
// starts inside a half-done operation, and the pool's mutex so that its
// list is whole.
DeviceState *gForkState = nullptr;

void beforeFork() {
    gForkState->mutex.lockForFork();
    gForkState->pool.mutex.lock();
}

void afterForkInParent() {
    gForkState->pool.mutex.unlock();
    gForkState->mutex.unlockInParent();
}

void afterForkInChild() {
    gForkState->pool.idle.clear();
    for (auto &[handle, connection] : gForkState->connections) connection.inherited = true;
    gForkState->pool.mutex.unlock();
    gForkState->mutex.resetInChild();
}

struct StateHolder {
    StateHolder() {
        gForkState = &storage.value;
        (void)::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
    }
    StateHolder(const StateHolder &) = delete;
    StateHolder &operator=(const StateHolder &) = delete;
    ~StateHolder() = default;
    Immortal<DeviceState> storage;
};

}  // namespace

void useLinkedModule(GetFunctionList getList) {
    (void)runLocked([&](DeviceState &state) {
        gLinkedModule = getList;
        state.p11 = nullptr;
        state.moduleHandle = nullptr;
        state.moduleStatus = KSV_OK;
        return KSV_OK;
    });
}

void setModuleCheckedHook(void (*hook)(const std::string &path)) { gModuleCheckedHook = hook; }

uint32_t refuseModuleAnswer(const char *call, const char *what) {
    reportOnce(std::string("the module's ") + call + " reported " + what + ": the answer is refused");
    return KSV_E_CRYPTO;
}

void ProcessLock::lockForFork() {
    writersWaiting_.fetch_add(1);
    gate_.lock();
    lock_.lock();
    writersWaiting_.fetch_sub(1);
}

void ProcessLock::unlockInParent() {
    lock_.unlock();
    gate_.unlock();
}

void ProcessLock::resetInChild() {
    // A reader-writer lock remembers the thread that took it, a thread of
    // the parent: the child's only thread gets a fresh lock instead.
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_unlock(&lock_, 0);
    __tsan_mutex_post_unlock(&lock_, 0);
#endif
    std::construct_at(&lock_);
    // Threads of the parent that waited for the lock are not the child's.
    writersWaiting_.store(0);
    gate_.unlock();
}

DeviceState &deviceState() {
    static Immortal<StateHolder> holder;
    return holder.value.storage.value;
}


uint32_t initializeAfresh(DeviceState &state, bool &done) {
    done = false;
    // Only a module we initialised ourselves, and never under an open cipher
    // operation: its session would end with the others.
    if (!state.moduleReady || !state.cryptokiOwned) return KSV_OK;
    for (const auto &[handle, connection] : state.connections) {
        if (!connection.ciphers.empty()) return KSV_OK;
    }
    Settings settings;
    std::string reason;
    if (!readSettings(settings, reason)) return KSV_OK;
    closeAllSessions(state);
    state.privateKeys.clear();  // object handles are the initialisation's own
    (void)state.p11->C_Finalize(nullptr);
    state.cryptokiUp = false;
    state.cryptokiOwned = false;
    state.moduleReady = false;
    if (const uint32_t status = startCryptoki(state, settings); status != KSV_OK) return status;
    if (const uint32_t status = chooseSlot(state, settings); status != KSV_OK) return status;
    if (const uint32_t status = reopenSessions(state); status != KSV_OK) return status;
    state.moduleReady = true;
    done = true;
    return KSV_OK;
}

uint32_t ensureModule(DeviceState &state) {
    if (state.moduleReady) return KSV_OK;
    // A module that was refused stays refused for the process: the reason was
    // written once, and every connect answers the same.
    if (state.moduleStatus != KSV_OK) return state.moduleStatus;
    Settings settings;
    std::string reason;
    if (!readSettings(settings, reason)) return refuseModule(state, KSV_E_NO_MODULE, reason);
    if (!state.p11) {
        if (const uint32_t status = loadModule(state, settings); status != KSV_OK) return status;
    }
    if (!state.cryptokiUp) {
        if (const uint32_t status = startCryptoki(state, settings); status != KSV_OK) return status;
    }
    // A missing token may be inserted later: that answer is not kept.
    if (const uint32_t status = chooseSlot(state, settings); status != KSV_OK) return status;
    if (const uint32_t status = openSession(state, state.anchor); status != KSV_OK) return status;
    state.moduleReady = true;
    return KSV_OK;
}

Connection *findConnection(DeviceState &state, uint32_t handle) {
    const auto it = state.connections.find(handle);
    return it == state.connections.end() ? nullptr : &it->second;
}

uint32_t checkConnection(DeviceState &state, uint32_t handle) {
    if (!state.initialized) return KSV_E_NOT_INITIALIZED;
    return findConnection(state, handle) ? KSV_OK : KSV_E_BAD_HANDLE;
}

uint32_t checkSharedConnection(DeviceState &state, uint32_t handle) {
    std::lock_guard lock(state.connectionsMutex);
    return checkConnection(state, handle);
}

uint32_t connect(DeviceState &state, uint32_t &handle) {
    if (!state.initialized) return KSV_E_NOT_INITIALIZED;
    // Only under the lock held alone: a shared hold finds the module ready.
    if (const uint32_t status = ensureModule(state); status != KSV_OK) return status;
    // The connection's session comes from the pool and goes back to it at
    // the disconnect: a connection per call costs no session of its own.
    Connection connection;
    {
        PooledSession session(state);
        if (const uint32_t status = session.take(); status != KSV_OK) return status;
        connection.session = session.release();
    }
    std::lock_guard lock(state.connectionsMutex);
    uint32_t issued = state.nextHandle;
    while (issued == 0 || state.connections.count(issued)) ++issued;
    state.nextHandle = issued + 1;
    state.connections.emplace(issued, std::move(connection));
    handle = issued;
    return KSV_OK;
}

uint32_t disconnect(DeviceState &state, uint32_t handle) {
    std::map<uint32_t, Connection>::node_type node;
    {
        std::lock_guard lock(state.connectionsMutex);
        if (const uint32_t status = checkConnection(state, handle); status != KSV_OK) return status;
        node = state.connections.extract(handle);
    }
    if (node.mapped().inherited) return KSV_OK;
    // Cipher contexts are used only under the lock held alone: none is in
    // use here.
    for (auto &[context, cipher] : node.mapped().ciphers) closeSession(state, cipher.session);
    // Back to the pool as it goes out of scope.
    const PooledSession givenBack(state, node.mapped().session);
    return KSV_OK;
}

PooledSession::~PooledSession() {
    if (session_ == CK_INVALID_HANDLE) return;
    try {
        std::lock_guard lock(state_.pool.mutex);
        state_.pool.idle.push_back(session_);
    } catch (...) {
        // No room to keep it: closed rather than lost.
        closeSession(state_, session_);
    }
}

uint32_t PooledSession::take() {
    {
        std::lock_guard lock(state_.pool.mutex);
        if (!state_.pool.idle.empty()) {
            session_ = state_.pool.idle.back();
            state_.pool.idle.pop_back();
            return KSV_OK;
        }
    }
    return open();
}

uint32_t PooledSession::open() { return openSession(state_, session_); }

CK_SESSION_HANDLE PooledSession::release() {
    const CK_SESSION_HANDLE session = session_;
    session_ = CK_INVALID_HANDLE;
    return session;
}

void PooledSession::drop() {
    closeSession(state_, session_);
    session_ = CK_INVALID_HANDLE;
}

bool sessionGone(uint32_t status) {
    return status == statusFromCkr(CKR_SESSION_HANDLE_INVALID) || status == statusFromCkr(CKR_SESSION_CLOSED);
}

void forgetPooledSessions(DeviceState &state) {
    std::lock_guard lock(state.pool.mutex);
    state.pool.idle.clear();
}

void closePooledSessions(DeviceState &state) {
    std::vector<CK_SESSION_HANDLE> idle;
    {
        std::lock_guard lock(state.pool.mutex);
        idle.swap(state.pool.idle);
    }
    for (const CK_SESSION_HANDLE session : idle) closeSession(state, session);
}

uint32_t openSession(DeviceState &state, CK_SESSION_HANDLE &session) {
    CK_SESSION_HANDLE opened = CK_INVALID_HANDLE;
    const CK_RV rv = callWhileTokenBusy([&] {
        return state.p11->C_OpenSession(state.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &opened);
    });
    if (rv != CKR_OK) return statusFromCkr(rv);
    session = opened;
    return KSV_OK;
}

void closeSession(DeviceState &state, CK_SESSION_HANDLE session) {
    if (state.p11 && session != CK_INVALID_HANDLE) (void)state.p11->C_CloseSession(session);
}

void closeAllSessions(DeviceState &state) {
    if (!state.p11) return;
    (void)state.p11->C_CloseAllSessions(state.slot);
    state.anchor = CK_INVALID_HANDLE;
    forgetPooledSessions(state);
    for (auto &[handle, connection] : state.connections) {
        connection.session = CK_INVALID_HANDLE;
        connection.ciphers.clear();
    }
}

uint32_t reopenSessions(DeviceState &state) {
    if (const uint32_t status = openSession(state, state.anchor); status != KSV_OK) return status;
    for (auto &[handle, connection] : state.connections) {
        if (const uint32_t status = openSession(state, connection.session); status != KSV_OK) return status;
    }
    return KSV_OK;
}

CK_RV readTokenInfo(DeviceState &state, CK_SLOT_ID slot, CK_TOKEN_INFO &info) {
    return callWhileTokenBusy([&] { return state.p11->C_GetTokenInfo(slot, &info); });
}

uint32_t tokenFlags(DeviceState &state, CK_FLAGS &flags) {
    CK_TOKEN_INFO info{};
    if (const CK_RV rv = readTokenInfo(state, state.slot, info); rv != CKR_OK) return statusFromCkr(rv);
    flags = info.flags;
    return KSV_OK;
}

uint32_t sessionState(DeviceState &state, CK_SESSION_HANDLE session, CK_STATE &out) {
    CK_SESSION_INFO info{};
    if (const CK_RV rv = callWhileTokenBusy([&] { return state.p11->C_GetSessionInfo(session, &info); }); rv != CKR_OK)
        return statusFromCkr(rv);
    out = info.state;
    return KSV_OK;
}

uint32_t requireUserLogin(DeviceState &state, CK_SESSION_HANDLE session) {
    CK_STATE current = 0;
    if (const uint32_t status = sessionState(state, session, current); status != KSV_OK) return status;
    return current == CKS_RW_USER_FUNCTIONS ? KSV_OK : KSV_E_NOT_LOGGED_IN;
}

}  // namespace ksvp11

KESTRUNE_DEVFRAME_BACKEND(ksvp11::P11Device)
KESTRUNE_DEVFRAME_OPTIONAL_BACKEND(ksvp11::P11Device)
