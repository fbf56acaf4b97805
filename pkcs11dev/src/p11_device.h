// The PKCS#11 device: process-wide state, the module it drives, and the
// helpers every operation shares.
//
// One reader-writer lock guards the state. Most operations hold it alone
// (runLocked): everything that changes the token or the login, and every
// cipher context. A few hold it shared (runShared) and so run side by side
// in several threads: opening and closing a connection, and the private-key
// operations. Those take the connection table's own mutex for the table, a
// session of their own from the pool of idle sessions for the module's
// calls, and read the private key cache under its own mutex. The module is
// initialised for threads (CKF_OS_LOCKING_OK); one that another part of the
// process initialised is called by one thread at a time.
#ifndef KSV_PKCS11_DEVICE_H
#define KSV_PKCS11_DEVICE_H

#include <ksv_api.h>
#include <p11-kit/pkcs11.h>

#include "common/endian.h"
#include "common/object_paths.h"
#include "common/secret.h"
#include "devframe/backend.h"
#include "devframe/guarded.h"
#include "devframe/operation.h"
#include "devframe/results.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ksvp11 {

using Bytes = std::vector<uint8_t>;

// Bytes that are wiped before they are freed: PINs and key material.
using kestrune::common::SecretBytes;

// Cuts `bytes` to `size` when that is shorter (a module's answer never
// lengthens a buffer); the bytes cut off are wiped.
inline void shrinkTo(SecretBytes &bytes, size_t size) {
    if (size < bytes.size()) bytes.resize(size);
}

// One cipher operation: a session of its own (a session runs one operation
// of a kind at a time, and a connection may hold several contexts) with the
// session key object in it.
struct CipherState {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    bool encrypt = true;
    uint32_t blockSize = 1;
    // The final step's result, kept while a length query or a short buffer
    // leaves the operation open.
    std::optional<SecretBytes> finalResult;
};

struct Connection {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    std::map<void *, CipherState> ciphers;
    // Made before a fork, in this forked child: its sessions are the
    // parent's, neither closed nor pooled here at its end.
    bool inherited = false;
};

// A private key found before: its handle and its modulus length, so that
// a signature needs no search. A handle the module no longer knows (the key
// was replaced or deleted, here or by another process) is looked up afresh.
struct CachedKey {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    uint32_t modulusBytes = 0;
};

// Sessions of the process that no operation is using, for connections and
// the private-key operations: one per thread at a time, so that threads sign
// side by side.
// Every session of the process shares its one login. Emptied when every
// session is closed (a format, KSV_Finalize) and, without closing them, in a
// forked child (the parent's sessions are not the child's).
struct SessionPool {
    std::mutex mutex;
    std::vector<CK_SESSION_HANDLE> idle;
};

// The process's reader-writer lock, taken by std::unique_lock (alone) and
// std::shared_lock (shared). A thread waiting to hold it alone stops new
// shared holders at the gate: a logout is never starved by a stream of
// signatures. Shared holders pass the gate without a lock while nobody waits.
class ProcessLock {
public:
    void lock() {
        writersWaiting_.fetch_add(1);
        {
            std::lock_guard gate(gate_);
            lock_.lock();
        }
        writersWaiting_.fetch_sub(1);
    }
    void unlock() { lock_.unlock(); }
    void lock_shared() {
        if (writersWaiting_.load() != 0) {
            std::lock_guard gate(gate_);
        }
        lock_.lock_shared();
    }
    void unlock_shared() { lock_.unlock_shared(); }

    // Around a fork: held alone, the gate closed, so that the child starts
    // with no operation half done; the child, whose only thread did not
    // take the lock in the reader-writer lock's eyes, gets a fresh one.
    void lockForFork();
    void unlockInParent();
    void resetInChild();

private:
    std::atomic<int> writersWaiting_{0};
    std::mutex gate_;
    std::shared_mutex lock_;
};

struct DeviceState {
    ProcessLock mutex;
    bool initialized = false;   // KSV_Initialize called
    bool cryptokiUp = false;    // C_Initialize done
    bool cryptokiOwned = false; // by us (not already initialised by another part of the process)
    bool moduleReady = false;   // and the slot chosen, the anchor open
    // The module may be called from several threads at once: we initialised
    // it with the system's locks. Otherwise every export runs alone.
    bool concurrentCalls = false;
    uint32_t moduleStatus = KSV_OK;  // why the module cannot be used, once known
    CK_FUNCTION_LIST *p11 = nullptr;
    void *moduleHandle = nullptr;
    CK_SLOT_ID slot = 0;
    // Kept open from the first connection to KSV_Finalize: a PKCS#11 login
    // ends with the application's last session, and a login here belongs
    // to the process, not to one connection.
    CK_SESSION_HANDLE anchor = CK_INVALID_HANDLE;
    // Under a shared hold of `mutex`, `connectionsMutex` guards these two;
    // an exclusive hold alone is enough.
    std::mutex connectionsMutex;
    std::map<uint32_t, Connection> connections;
    uint32_t nextHandle = 1;
    SessionPool pool;
    // The security officer's PIN from the last format, until the
    // application is created (KSV_CreateApp logs in with it).
    SecretBytes formatSoPin;
    // Container numbers issued before a format, carried to the new token so
    // that a number is never issued twice (0: nothing carried).
    uint32_t carriedContainerNumber = 0;
    // Private keys by their pair (container number, key spec); emptied by
    // every change of a key object, a format and KSV_Finalize. Under a
    // shared hold of `mutex`, `privateKeysMutex` guards it.
    std::mutex privateKeysMutex;
    std::map<std::pair<uint32_t, uint32_t>, CachedKey> privateKeys;
};

// An object built on first use and never destroyed: at process exit other
// threads may still be inside an operation that uses it.
template <typename T>
union Immortal {
    Immortal() : value() {}
    Immortal(const Immortal &) = delete;
    Immortal &operator=(const Immortal &) = delete;
    ~Immortal() {}
    T value;
};

DeviceState &deviceState();

// ---- Statuses -------------------------------------------------------------

// The one mapping from PKCS#11 return values to device statuses.
[[nodiscard]] uint32_t statusFromCkr(CK_RV rv);
// A refused PIN: KSV_E_PIN_BLOCKED when the token says the PIN is locked,
// else KSV_E_PIN_INCORRECT | the tries left that the token's flags tell.
[[nodiscard]] uint32_t pinRefusal(CK_FLAGS tokenFlags, bool securityOfficer);
// The user PIN's tries left as the token's flags tell them.
[[nodiscard]] uint32_t triesFromFlags(CK_FLAGS tokenFlags, bool securityOfficer);

// ---- Settings ---------------------------------------------------------------

struct Settings {
    std::string modulePath;
    std::optional<std::string> tokenLabel;
    std::optional<std::string> soPinFile;
};
// Reads the settings (secure_getenv); false with `reason` when they cannot be used.
[[nodiscard]] bool readSettings(Settings &out, std::string &reason);

// Closes a descriptor on every path.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { reset(-1); }
    int get() const { return fd_; }
    void reset(int fd);
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};
// Opens the module file once and checks that descriptor (and the folders the
// path leads through); why it cannot be loaded, or an empty string with
// `opened` holding the file to load.
[[nodiscard]] std::string moduleFileProblem(const std::string &path, Descriptor &opened);
// The first line of the SO PIN file, after the file's checks.
[[nodiscard]] uint32_t readSoPinFile(const std::string &path, SecretBytes &pin, std::string &reason);
// Writes one line to standard error, once per process for each line.
void reportOnce(const std::string &line);

// ---- Module and sessions -----------------------------------------------------

// Loads the module and chooses the slot if not done yet.
[[nodiscard]] uint32_t ensureModule(DeviceState &state);
// Both need `mutex` held alone; under a shared hold, checkSharedConnection.
[[nodiscard]] uint32_t checkConnection(DeviceState &state, uint32_t handle);
[[nodiscard]] Connection *findConnection(DeviceState &state, uint32_t handle);
// checkConnection for an operation that holds `mutex` shared.
[[nodiscard]] uint32_t checkSharedConnection(DeviceState &state, uint32_t handle);
// KSV_Connect and KSV_Disconnect; `mutex` held shared or alone.
[[nodiscard]] uint32_t connect(DeviceState &state, uint32_t &handle);
[[nodiscard]] uint32_t disconnect(DeviceState &state, uint32_t handle);
[[nodiscard]] uint32_t openSession(DeviceState &state, CK_SESSION_HANDLE &session);
void closeSession(DeviceState &state, CK_SESSION_HANDLE session);
// Closes every session of the process (before C_InitToken) and forgets
// every cipher context and pooled session.
void closeAllSessions(DeviceState &state);
// Forgets the pooled sessions (C_Finalize or C_CloseAllSessions closed them).
void forgetPooledSessions(DeviceState &state);
// Closes the idle sessions of the pool: one was found closed by the module,
// and the others are likely to be (a token that went away closes them all).
void closePooledSessions(DeviceState &state);

// A session of the pool, for one operation of one thread; given back at the
// end unless drop() said the module no longer has it or it may be left in
// an operation.
class PooledSession {
public:
    explicit PooledSession(DeviceState &state) : state_(state) {}
    // Holds `session` (a connection's, at its end) to give it back.
    PooledSession(DeviceState &state, CK_SESSION_HANDLE session) : state_(state), session_(session) {}
    PooledSession(const PooledSession &) = delete;
    PooledSession &operator=(const PooledSession &) = delete;
    ~PooledSession();
    // An idle session of the pool, else a new one.
    [[nodiscard]] uint32_t take();
    // A new session, whatever the pool holds.
    [[nodiscard]] uint32_t open();
    CK_SESSION_HANDLE handle() const { return session_; }
    // Closes the session (the module may have closed it already) instead
    // of giving it back.
    void drop();
    // The session, kept by the caller (a connection's) and not given back.
    [[nodiscard]] CK_SESSION_HANDLE release();

private:
    DeviceState &state_;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};
// The module's answer that a session is gone (closed by the module, or by
// another part of the process).
[[nodiscard]] bool sessionGone(uint32_t status);
// Opens the anchor and every connection's session again after that.
[[nodiscard]] uint32_t reopenSessions(DeviceState &state);
[[nodiscard]] uint32_t tokenFlags(DeviceState &state, CK_FLAGS &flags);

// A module backed by files shared with other processes (SoftHSM2) answers
// CKR_GENERAL_ERROR while another process rewrites the token's record. Calls
// that only read the token (token and session information, the start of a
// search) or that such a refusal leaves undone (opening a session, a login)
// are made again for a short while; never longer than kBusyTokenDeadline.
inline constexpr std::chrono::milliseconds kBusyTokenDeadline{1500};
template <typename Call>
CK_RV callWhileTokenBusy(Call &&call) {
    const auto deadline = std::chrono::steady_clock::now() + kBusyTokenDeadline;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const CK_RV rv = call();
        if (rv != CKR_GENERAL_ERROR || std::chrono::steady_clock::now() + pause >= deadline) return rv;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(40));
    }
}
// Ends the module's initialisation and makes it again, with every session of
// the process (their logins end): SoftHSM2 reads the token's PINs at
// C_Initialize, and a process that initialised while another rewrote the
// token's file sees no user PIN until its next C_Initialize. `done` is false
// where that cannot be done: a module initialised by another part of the
// process, or a cipher operation open.
[[nodiscard]] uint32_t initializeAfresh(DeviceState &state, bool &done);
// C_GetTokenInfo, made again while the token is busy.
[[nodiscard]] CK_RV readTokenInfo(DeviceState &state, CK_SLOT_ID slot, CK_TOKEN_INFO &info);
[[nodiscard]] uint32_t sessionState(DeviceState &state, CK_SESSION_HANDLE session, CK_STATE &out);
// KSV_E_NOT_LOGGED_IN unless the process is logged in with the user PIN.
[[nodiscard]] uint32_t requireUserLogin(DeviceState &state, CK_SESSION_HANDLE session);

// ---- Objects -------------------------------------------------------------------

// A template built up attribute by attribute; it owns the values.
class Template {
public:
    Template &add(CK_ATTRIBUTE_TYPE type, const void *value, size_t size);
    Template &addBool(CK_ATTRIBUTE_TYPE type, bool value);
    Template &addUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    Template &addText(CK_ATTRIBUTE_TYPE type, const std::string &text) { return add(type, text.data(), text.size()); }
    Template &addSecret(CK_ATTRIBUTE_TYPE type, const uint8_t *value, size_t size);
    CK_ATTRIBUTE *data();
    CK_ULONG size() const { return static_cast<CK_ULONG>(values_.size()); }

private:
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, SecretBytes>> values_;
    std::vector<CK_ATTRIBUTE> attributes_;
};

[[nodiscard]] uint32_t findObjects(DeviceState &state, CK_SESSION_HANDLE session, Template &match,
                                   std::vector<CK_OBJECT_HANDLE> &found);
// The one object that matches, if any; two or more are refused
// (KSV_E_STORE): either may be another application's.
[[nodiscard]] uint32_t findObject(DeviceState &state, CK_SESSION_HANDLE session, Template &match,
                                  std::optional<CK_OBJECT_HANDLE> &found);
[[nodiscard]] uint32_t readAttribute(DeviceState &state, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                     CK_ATTRIBUTE_TYPE type, SecretBytes &value);
// The largest attribute value read from a module: a length above it is the
// module's fault, not a value to make room for.
inline constexpr CK_ULONG kMaxAttributeBytes = CK_ULONG{1} << 24;
// A module's answer that PKCS#11 does not allow (a count or length beyond
// what was asked for or what the buffer holds): said once, and KSV_E_CRYPTO.
[[nodiscard]] uint32_t refuseModuleAnswer(const char *call, const char *what);
[[nodiscard]] uint32_t destroyObject(DeviceState &state, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
[[nodiscard]] uint32_t createObject(DeviceState &state, CK_SESSION_HANDLE session, Template &attributes,
                                    CK_OBJECT_HANDLE &object);

// The application's name for our objects.
inline constexpr char kApplication[] = "kestrune";
// Labels of our records: the application record, the container counter,
// containers and data objects; and the private mark that every record of
// the token has a private copy.
inline constexpr char kAppLabel[] = "kestrune-app";
inline constexpr char kCounterLabel[] = "kestrune-container-counter";
inline constexpr char kContainerPrefix[] = "kestrune-container:";
inline constexpr char kPrivateRecordsLabel[] = "kestrune-private-records";
std::string containerLabel(const uint8_t *name, uint32_t nameLen);
std::string dataLabel(const KSV_ObjectPath &path);
std::string keyLabel(const KSV_ObjectPath &path);

// Every record is kept twice: a public copy, which a session without the
// user's login reads and which any application on the token can replace,
// and a private copy, which only the user's login can see or change. A
// session logged in as the user reads the private copies once the token
// has them all (the mark above); before that, the public ones.
Template dataObjectMatch(const std::string &label, bool privateCopy);
// Whether this session reads the private copies.
[[nodiscard]] uint32_t readsPrivateCopies(DeviceState &state, CK_SESSION_HANDLE session, bool &privateCopies);
[[nodiscard]] uint32_t privateRecordsKept(DeviceState &state, CK_SESSION_HANDLE session, bool &kept);
// The record `label` in the copy this session reads.
[[nodiscard]] uint32_t findDataObject(DeviceState &state, CK_SESSION_HANDLE session, const std::string &label,
                                      std::optional<CK_OBJECT_HANDLE> &found);
// Every record in the copy this session reads, with its label.
[[nodiscard]] uint32_t recordsView(DeviceState &state, CK_SESSION_HANDLE session,
                                   std::vector<std::pair<CK_OBJECT_HANDLE, std::string>> &records);
// Creates or replaces both copies of the record `label` with `value`.
[[nodiscard]] uint32_t putDataObject(DeviceState &state, CK_SESSION_HANDLE session, const std::string &label,
                                     const uint8_t *value, size_t size);
// Destroys every copy of the record `label`.
[[nodiscard]] uint32_t removeDataObject(DeviceState &state, CK_SESSION_HANDLE session, const std::string &label);
// The start of every change: the user's login, and the private copies made
// on a token written before they were kept.
[[nodiscard]] uint32_t requireUserChange(DeviceState &state, CK_SESSION_HANDLE session);
// The private copies of the public key halves (ops_keys.cpp), made by
// requireUserChange.
[[nodiscard]] uint32_t copyPublicKeyHalves(DeviceState &state, CK_SESSION_HANDLE session);

// ---- Paths -----------------------------------------------------------------------

// The application's and the key halves' paths, as the software token gives them.
using kestrune::common::applicationPath;
using kestrune::common::isApplicationPath;
using kestrune::common::KeyPath;
using kestrune::common::keyObjectPath;
using kestrune::common::parseKeyPath;
// The CKA_ID both halves of a pair carry: the private half's first four id bytes.
Bytes keyPairId(const KeyPath &key);
// The pair a key half belongs to, as the private key cache knows it.
inline std::pair<uint32_t, uint32_t> keyPairSlot(const KeyPath &key) { return {key.number, key.spec}; }
// KSV_E_FILE_NOT_FOUND for another path, KSV_E_NO_APPLICATION for a token
// without the application.
[[nodiscard]] uint32_t checkApplication(DeviceState &state, CK_SESSION_HANDLE session, const KSV_ObjectPath *app);
[[nodiscard]] uint32_t containerExists(DeviceState &state, CK_SESSION_HANDLE session, uint32_t number,
                                       bool &exists);
// The container record of `number` in the copy this session reads, if any.
[[nodiscard]] uint32_t findContainerByNumber(DeviceState &state, CK_SESSION_HANDLE session, uint32_t number,
                                             std::optional<CK_OBJECT_HANDLE> &found);
// Every container record the session sees, as its name and number, in the
// order the module gives them.
struct ContainerRecord {
    Bytes name;
    uint32_t number = 0;
};
[[nodiscard]] uint32_t containerRecords(DeviceState &state, CK_SESSION_HANDLE session,
                                        std::vector<ContainerRecord> &records);

// The public marker of a pair's private half (see ops_keys.cpp), removed
// with the key.
[[nodiscard]] uint32_t removePrivateMarker(DeviceState &state, CK_SESSION_HANDLE session, const KeyPath &key);
[[nodiscard]] uint32_t privateMarkerExists(DeviceState &state, CK_SESSION_HANDLE session, const KeyPath &key,
                                           bool &exists);

// The key object at `key` (its own half), if the session can see it: a
// private half is a private object; a public half the copy this session
// reads.
[[nodiscard]] uint32_t findKeyHalf(DeviceState &state, CK_SESSION_HANDLE session, const KeyPath &key,
                                   std::optional<CK_OBJECT_HANDLE> &found);
// Destroys every key object of the half at `key`, whichever copy.
[[nodiscard]] uint32_t destroyKeyHalf(DeviceState &state, CK_SESSION_HANDLE session, const KeyPath &key);
// The highest container number a key object of ours names, 0 if none.
[[nodiscard]] uint32_t highestKeyNumber(DeviceState &state, CK_SESSION_HANDLE session, uint32_t &highest);

// ---- Small helpers ------------------------------------------------------------------

// The device frame's argument checks, output convention and exception
// boundary, which every device shares.
using namespace kestrune::devframe;
using kestrune::common::loadU32;
using kestrune::common::storeU32;

// Runs an operation with the process's lock held alone; no exception leaves
// it. An object, so that onConnection(runLocked, handle, body) runs it on a
// connection.
inline constexpr auto runLocked = [](auto &&body) noexcept -> uint32_t {
    return kestrune::devframe::guarded([&] {
        DeviceState &state = deviceState();
        std::unique_lock lock(state.mutex);
        return static_cast<uint32_t>(body(state));
    });
};
using kestrune::devframe::onConnection;

// Runs an operation with the process's lock held shared, beside others of
// its kind; alone where the module is not called from several threads at
// once (or not loaded yet). No exception leaves it.
template <typename Body>
uint32_t runShared(Body &&body) noexcept {
    return kestrune::devframe::guarded([&] {
        DeviceState &state = deviceState();
        {
            std::shared_lock lock(state.mutex);
            if (state.moduleReady && state.concurrentCalls) return static_cast<uint32_t>(body(state));
        }
        std::unique_lock lock(state.mutex);
        return static_cast<uint32_t>(body(state));
    });
}

// The PKCS#11 device as the device library's backend: its operations are
// the methods the ops_*.cpp files define.
class P11Device final : public kestrune::devframe::Backend, public kestrune::devframe::OptionalOperations {
public:
    KESTRUNE_DEVFRAME_OPERATIONS
    KESTRUNE_DEVFRAME_OPTIONAL_OPERATIONS
};

}  // namespace ksvp11

#endif
