// libkestrune-pkcs11.so: a PKCS#11 v2.40 module in front of libkestrune.so.
// One slot, whose token is the library's token. Every entry point checks its
// arguments and the session and login state before the token is asked, and
// no exception leaves one.
//
// Locking. The module's state (the sessions, the login, the object table)
// is under a reader-writer lock; each session's operations are under the
// session's own lock, which is taken first and held for the whole call, so
// that the calls of one session run one after another, whatever the
// application's threads do. Calls that change the module's state take the
// module lock exclusively; the key operations, digests, searches and
// attribute reads take it shared, copy what they need (a key record, a
// public key) and let it go before the token computes, so that sessions sign
// in parallel. C_FindObjectsInit reads the token's objects with no module
// lock and takes it exclusively only to put them in the table. The session
// lock is always taken before the module lock, never while holding it (but
// for a try). Closing a session,
// and C_Finalize, take the session out of the table first and then wait on
// its lock for a call still running in it. C_Initialize and C_Finalize are
// one at a time.
#include "fair_locks.h"
#include "objects.h"
#include "pins.h"
#include "token.h"

#include "common/loaded_device.h"

#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include "common/openssl.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace kestrune::p11 {
namespace {

constexpr CK_SLOT_ID kSlot = 0;
constexpr size_t kMaxPin = KESTRUNE_PIN_CACHE_SIZE;
constexpr size_t kSignatureSize = KESTRUNE_RSA_BLOCK_SIZE;
// PKCS#1 v1.5 type 1 padding takes at least 11 bytes of the block.
constexpr size_t kMaxSignInput = kSignatureSize - 11;

// Set once this module's own constructors have run. A call before that
// comes from inside the loading of the module's dependencies: the device
// library the library loaded is calling back into this module.
constinit std::atomic<bool> gConstructed{false};
// The thread is inside one of this module's entry points: a call that comes
// back in (the device library reaching this module) is refused, never waits.
constinit thread_local bool tInside = false;
// Such a call back was seen: the token leads into this module.
constinit std::atomic<bool> gLoopSeen{false};

__attribute__((constructor)) void markConstructed() { gConstructed.store(true); }

enum class Login { none, user, so };

struct FindOperation {
    bool active = false;
    std::vector<CK_OBJECT_HANDLE> found;
    size_t next = 0;
};

// The running hash of a multi-part operation; shared so that an operation
// can be copied out of its session while the session keeps it.
using HashContext = std::shared_ptr<EVP_MD_CTX>;

// A key operation: the mechanism and the key it started with, and for a
// multi-part sign or verify the hash of the parts so far.
struct KeyOperation {
    bool active = false;
    CK_MECHANISM_TYPE mechanism = 0;
    CK_OBJECT_HANDLE key = 0;
    HashContext hash;
};

// A decryption: its key, and the plaintext of the last block decrypted,
// kept while the caller asks for the length or offers a short buffer.
struct DecryptOperation {
    KeyOperation key;
    Bytes ciphertext;
    common::SecretBytes plaintext;
    bool decrypted = false;
};

struct DigestOperation {
    bool active = false;
    uint32_t algId = 0;
    HashContext hash;  // set once a part came through C_DigestUpdate
};

struct Session {
    CK_FLAGS flags = 0;  // fixed when the session opens
    FindOperation find;
    KeyOperation sign;
    KeyOperation verify;
    KeyOperation encrypt;
    DecryptOperation decrypt;
    DigestOperation digest;
    bool readWrite() const { return (flags & CKF_RW_SESSION) != 0; }

    // Held for every call in the session. `closed` is set under it once the
    // session left the table and no call runs in it any more.
    std::mutex lock;
    bool closed = false;
};
using SessionPtr = std::shared_ptr<Session>;

struct ModuleState {
    bool initialized = false;
    pid_t initializedBy = 0;
    Login login = Login::none;
    std::map<CK_SESSION_HANDLE, SessionPtr> sessions;
    CK_SESSION_HANDLE nextSession = 1;
    ObjectTable objects;  // kept across C_Finalize: handles last the process
};

// The module's state: exclusive to change it, shared to read it.
WriterFirstSharedMutex gModule;
using ModuleReadLock = std::shared_lock<WriterFirstSharedMutex>;
// C_Initialize and C_Finalize, one at a time. Taken before gModule.
std::mutex gLifecycle;
// Reading the token's objects into the table, one reader at a time, so that
// the table takes what was read in the order it was read, and the calls that
// write objects on the token read them back before a search can read the
// token again. Taken after a session's lock and before gModule.
FifoMutex gObjectReading;

// Lives as long as the process: no destructor runs at exit while another
// thread may still be inside.
ModuleState &state() {
    static ModuleState &instance = *std::make_unique<ModuleState>().release();
    return instance;
}

bool isInitialized(const ModuleState &s) { return s.initialized && s.initializedBy == getpid(); }

// Runs one entry point's body, refused when it comes back into the module,
// and with every exception turned into a status.
template <typename Body>
CK_RV entered(Body &&body) noexcept {
    if (tInside || !gConstructed.load()) {
        gLoopSeen.store(true);
        return CKR_GENERAL_ERROR;
    }
    try {
        tInside = true;
        struct Leave {
            ~Leave() { tInside = false; }
        } const leave;
        return body();
    } catch (const std::bad_alloc &) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// Runs `body` with the module's state to itself.
template <typename Body>
CK_RV withModule(Body &&body) {
    const std::lock_guard lock(gModule);
    return body(state());
}

// Runs one entry point's body with the module's state to itself.
template <typename Body>
CK_RV guarded(Body &&body) noexcept {
    return entered([&]() -> CK_RV { return withModule(body); });
}

// As guarded, for the calls that need the module initialized.
template <typename Body>
CK_RV initialized(Body &&body) noexcept {
    return guarded([&](ModuleState &s) -> CK_RV {
        if (!isInitialized(s)) return CKR_CRYPTOKI_NOT_INITIALIZED;
        return body(s);
    });
}

// The session `handle` of the initialized module, found under the shared
// lock; null if there is none.
SessionPtr sessionOf(CK_SESSION_HANDLE handle, CK_RV &rv) {
    const ModuleReadLock lock(gModule);
    const ModuleState &s = state();
    rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!isInitialized(s)) return nullptr;
    rv = CKR_SESSION_HANDLE_INVALID;
    const auto at = s.sessions.find(handle);
    if (at == s.sessions.end()) return nullptr;
    rv = CKR_OK;
    return at->second;
}

// Runs `body` with the session `handle` locked (it is still open then), or
// answers why there is none.
template <typename Body>
CK_RV lockedSession(CK_SESSION_HANDLE handle, Body &&body) {
    CK_RV rv = CKR_OK;
    const SessionPtr session = sessionOf(handle, rv);
    if (!session) return rv;
    const std::lock_guard sessionLock(session->lock);
    if (session->closed) return CKR_SESSION_HANDLE_INVALID;
    return body(*session);
}

// As initialized, with the session `handle` found and locked.
template <typename Body>
CK_RV inSession(CK_SESSION_HANDLE handle, Body &&body) noexcept {
    return entered([&]() -> CK_RV {
        return lockedSession(handle, [&](Session &session) -> CK_RV {
            const std::lock_guard lock(gModule);
            return body(state(), session);
        });
    });
}

// As inSession, for the calls that write objects on the token and read the
// table again (under gObjectReading).
template <typename Body>
CK_RV inSessionWritingObjects(CK_SESSION_HANDLE handle, Body &&body) noexcept {
    return entered([&]() -> CK_RV {
        return lockedSession(handle, [&](Session &session) -> CK_RV {
            const std::lock_guard reading(gObjectReading);
            const std::lock_guard lock(gModule);
            return body(state(), session);
        });
    });
}

// As inSession, for calls that only read the module's state: the module
// lock is held shared, and `body` may let it go (moduleLock.unlock()) once
// it has copied what it needs, before it asks the token. The session stays
// locked until the call returns. The session is found and locked under one
// hold of the module lock when no other call runs in it; the module lock is
// never held while waiting for a session.
template <typename Body>
CK_RV readingInSession(CK_SESSION_HANDLE handle, Body &&body) noexcept {
    return entered([&]() -> CK_RV {
        ModuleReadLock moduleLock(gModule);
        const ModuleState &s = state();
        if (!isInitialized(s)) return CKR_CRYPTOKI_NOT_INITIALIZED;
        const auto at = s.sessions.find(handle);
        if (at == s.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
        const SessionPtr session = at->second;
        if (std::unique_lock sessionLock(session->lock, std::try_to_lock); sessionLock.owns_lock())
            return body(s, *session, moduleLock);
        moduleLock.unlock();
        return lockedSession(handle, [&](Session &waited) -> CK_RV {
            ModuleReadLock again(gModule);
            return body(std::as_const(state()), waited, again);
        });
    });
}

// Blank-padded text of a fixed field.
template <size_t N>
void setText(CK_UTF8CHAR (&field)[N], const char *text) {
    std::memset(field, ' ', N);
    std::memcpy(field, text, std::min(N, std::strlen(text)));
}

// The PKCS#11 rule for a variable-length output: a null buffer asks for the
// length, a short one gets CKR_BUFFER_TOO_SMALL; both keep the operation.
enum class Output { written, queried, tooSmall };
Output placeOutput(const uint8_t *result, size_t length, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    const CK_ULONG capacity = *outLength;
    *outLength = length;
    if (out == nullptr) return Output::queried;
    if (capacity < length) return Output::tooSmall;
    std::copy(result, result + length, out);
    return Output::written;
}
Output placeOutput(const Bytes &result, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return placeOutput(result.data(), result.size(), out, outLength);
}

// ---- Library ---------------------------------------------------------------

std::string ownFile() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&markConstructed), &info) == 0 || !info.dli_fname) return {};
    char *resolved = realpath(info.dli_fname, nullptr);
    if (!resolved) return info.dli_fname;
    std::string file(resolved);
    std::free(resolved);
    return file;
}

bool sameFile(const std::string &a, const std::string &b) {
    char *resolved = realpath(a.c_str(), nullptr);
    if (!resolved) return false;
    const bool same = b == resolved;
    std::free(resolved);
    return same;
}

// True where the device library would lead back into this module: it is this
// module, or calling it came back in here.
bool deviceLeadsBackHere() {
    if (gLoopSeen.load()) return true;
    const std::string self = ownFile();
    if (self.empty()) return false;
    // The library refuses a device library without the device operations, so
    // this module named as the device never shows up as the loaded one.
    if (const char *named = secure_getenv("KESTRUNE_DEVICE_LIBRARY"); named && *named && sameFile(named, self))
        return true;
    const common::LoadedDevice::Lookup lookup = common::LoadedDevice::find();
    if (lookup.device && sameFile(lookup.device->file(), self)) return true;
    // Reach the device once: a device library that opens this module on
    // its first connection calls back in now, and is refused.
    (void)readUserPinState();
    return gLoopSeen.load();
}

CK_RV checkInitArgs(const CK_C_INITIALIZE_ARGS *args) {
    if (args == nullptr) return CKR_OK;
    if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                      (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    // The module locks with the operating system's own primitives only.
    if (given == 4 && (args->flags & CKF_OS_LOCKING_OK) == 0) return CKR_CANT_LOCK;
    return CKR_OK;
}

CK_RV initializeModule(ModuleState &s, void *initArgs) {
    if (isInitialized(s)) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (const CK_RV rv = checkInitArgs(static_cast<const CK_C_INITIALIZE_ARGS *>(initArgs)); rv != CKR_OK)
        return rv;
    if (deviceLeadsBackHere()) return CKR_GENERAL_ERROR;
    // A forked child starts afresh: the parent's sessions are not its own.
    s.sessions.clear();
    s.login = Login::none;
    pins::loggedOut();
    s.initialized = true;
    s.initializedBy = getpid();
    return CKR_OK;
}

CK_RV initialize(void *initArgs) {
    return entered([&]() -> CK_RV {
        const std::lock_guard lifecycle(gLifecycle);
        return withModule([&](ModuleState &s) -> CK_RV { return initializeModule(s, initArgs); });
    });
}

void endLogin(ModuleState &s) {
    if (s.login != Login::none) logout();
    s.login = Login::none;
    pins::loggedOut();
}

// Takes every session out of the table: no new call finds them.
std::vector<SessionPtr> takeSessions(ModuleState &s) {
    std::vector<SessionPtr> taken;
    taken.reserve(s.sessions.size());
    for (auto &entry : s.sessions) taken.push_back(std::move(entry.second));
    s.sessions.clear();
    return taken;
}

// Waits for the call still running in a session taken out of the table,
// and marks it closed for a call that found it just before.
void closeWhenIdle(Session &session) {
    const std::lock_guard sessionLock(session.lock);
    session.closed = true;
}

CK_RV finalize(void *reserved) {
    return entered([&]() -> CK_RV {
        const std::lock_guard lifecycle(gLifecycle);
        std::vector<SessionPtr> taken;
        const CK_RV rv = withModule([&](ModuleState &s) -> CK_RV {
            if (!isInitialized(s)) return CKR_CRYPTOKI_NOT_INITIALIZED;
            if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
            s.initialized = false;  // from here on every new call is refused
            taken = takeSessions(s);
            return CKR_OK;
        });
        if (rv != CKR_OK) return rv;
        // Outside the module lock: a running call may still need it shared.
        for (const SessionPtr &session : taken) closeWhenIdle(*session);
        return withModule([&](ModuleState &s) -> CK_RV {
            endLogin(s);
            return CKR_OK;
        });
    });
}

CK_RV getInfo(CK_INFO_PTR info) {
    return initialized([&](ModuleState &) -> CK_RV {
        if (info == nullptr) return CKR_ARGUMENTS_BAD;
        *info = {};
        info->cryptokiVersion = {2, 40};
        setText(info->manufacturerID, "Kestrune");
        setText(info->libraryDescription, "Kestrune PKCS#11 module");
        info->libraryVersion = {0, 1};
        return CKR_OK;
    });
}

// ---- Slot and token --------------------------------------------------------

CK_RV getSlotList(CK_BBOOL, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
    return initialized([&](ModuleState &) -> CK_RV {
        if (count == nullptr) return CKR_ARGUMENTS_BAD;
        const CK_ULONG capacity = *count;
        *count = 1;
        if (slots == nullptr) return CKR_OK;
        if (capacity < 1) return CKR_BUFFER_TOO_SMALL;
        slots[0] = kSlot;
        return CKR_OK;
    });
}

CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    return initialized([&](ModuleState &) -> CK_RV {
        if (slot != kSlot) return CKR_SLOT_ID_INVALID;
        if (info == nullptr) return CKR_ARGUMENTS_BAD;
        *info = {};
        setText(info->slotDescription, "Kestrune token");
        setText(info->manufacturerID, "Kestrune");
        info->flags = CKF_TOKEN_PRESENT;
        return CKR_OK;
    });
}

CK_ULONG countSessions(const ModuleState &s, bool readWriteOnly) {
    return CK_ULONG(std::count_if(s.sessions.begin(), s.sessions.end(),
                                  [&](const auto &entry) { return !readWriteOnly || entry.second->readWrite(); }));
}

CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    return initialized([&](ModuleState &s) -> CK_RV {
        if (slot != kSlot) return CKR_SLOT_ID_INVALID;
        if (info == nullptr) return CKR_ARGUMENTS_BAD;
        *info = {};
        setText(info->label, "Kestrune");
        setText(info->manufacturerID, "Kestrune");
        setText(info->model, "Kestrune token");
        setText(info->serialNumber, "0");
        info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | pins::tokenFlags();
        info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
        info->ulSessionCount = countSessions(s, false);
        info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
        info->ulRwSessionCount = countSessions(s, true);
        info->ulMaxPinLen = kMaxPin;
        info->ulMinPinLen = 1;
        info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
        info->hardwareVersion = {0, 1};
        info->firmwareVersion = {0, 1};
        return CKR_OK;
    });
}

// ---- Mechanisms ------------------------------------------------------------

struct Mechanism {
    CK_MECHANISM_TYPE type;
    CK_FLAGS flags;
    const EVP_MD *(*hash)();                // signature mechanisms that hash first
    const uint8_t *digestInfoPrefix;        // the DigestInfo before the hash
    size_t prefixLength;
    uint32_t algId;                         // digest mechanisms: the library's algorithm
};

constexpr uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr uint8_t kSha384Prefix[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr uint8_t kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// CKF_HW: the private key operations (and the pair generation) are the
// token's own; applications such as pkcs11-tool look for that flag before
// they sign.
const Mechanism kMechanisms[] = {
    {CKM_RSA_PKCS, CKF_HW | CKF_SIGN | CKF_VERIFY | CKF_ENCRYPT | CKF_DECRYPT, nullptr, nullptr, 0, 0},
    {CKM_SHA1_RSA_PKCS, CKF_HW | CKF_SIGN | CKF_VERIFY, EVP_sha1, kSha1Prefix, sizeof kSha1Prefix, 0},
    {CKM_SHA256_RSA_PKCS, CKF_HW | CKF_SIGN | CKF_VERIFY, EVP_sha256, kSha256Prefix, sizeof kSha256Prefix, 0},
    {CKM_SHA384_RSA_PKCS, CKF_HW | CKF_SIGN | CKF_VERIFY, EVP_sha384, kSha384Prefix, sizeof kSha384Prefix, 0},
    {CKM_SHA512_RSA_PKCS, CKF_HW | CKF_SIGN | CKF_VERIFY, EVP_sha512, kSha512Prefix, sizeof kSha512Prefix, 0},
    {CKM_SHA_1, CKF_DIGEST, nullptr, nullptr, 0, CALG_SHA1},
    {CKM_MD5, CKF_DIGEST, nullptr, nullptr, 0, CALG_MD5},
    {CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_HW | CKF_GENERATE_KEY_PAIR, nullptr, nullptr, 0, 0},
};

const Mechanism *mechanismOf(CK_MECHANISM_TYPE type) {
    for (const Mechanism &m : kMechanisms)
        if (m.type == type) return &m;
    return nullptr;
}

CK_RV getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    return initialized([&](ModuleState &) -> CK_RV {
        if (slot != kSlot) return CKR_SLOT_ID_INVALID;
        if (count == nullptr) return CKR_ARGUMENTS_BAD;
        const CK_ULONG capacity = *count;
        *count = std::size(kMechanisms);
        if (list == nullptr) return CKR_OK;
        if (capacity < std::size(kMechanisms)) return CKR_BUFFER_TOO_SMALL;
        for (size_t i = 0; i < std::size(kMechanisms); ++i) list[i] = kMechanisms[i].type;
        return CKR_OK;
    });
}

CK_RV getMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    return initialized([&](ModuleState &) -> CK_RV {
        if (slot != kSlot) return CKR_SLOT_ID_INVALID;
        if (info == nullptr) return CKR_ARGUMENTS_BAD;
        const Mechanism *m = mechanismOf(type);
        if (!m) return CKR_MECHANISM_INVALID;
        const bool rsa = (m->flags & (CKF_SIGN | CKF_GENERATE_KEY_PAIR)) != 0;
        info->ulMinKeySize = rsa ? 1024 : 0;
        info->ulMaxKeySize = rsa ? 1024 : 0;
        info->flags = m->flags;
        return CKR_OK;
    });
}

// ---- Sessions and login ----------------------------------------------------

CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS flags, void *, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
    return initialized([&](ModuleState &s) -> CK_RV {
        if (slot != kSlot) return CKR_SLOT_ID_INVALID;
        if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        if (session == nullptr) return CKR_ARGUMENTS_BAD;
        if (s.login == Login::so && (flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_WRITE_SO_EXISTS;
        const CK_SESSION_HANDLE handle = s.nextSession++;
        auto opened = std::make_shared<Session>();
        opened->flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
        s.sessions.emplace(handle, std::move(opened));
        *session = handle;
        return CKR_OK;
    });
}

// Closes the sessions `take` takes out of the table (under the module lock)
// once no call runs in them. The last session closed ends the login, as
// PKCS#11 says; a C_Finalize meanwhile ends it itself.
template <typename Take>
CK_RV closeSessions(Take &&take) noexcept {
    return entered([&]() -> CK_RV {
        std::vector<SessionPtr> taken;
        const CK_RV rv = withModule([&](ModuleState &s) -> CK_RV {
            if (!isInitialized(s)) return CKR_CRYPTOKI_NOT_INITIALIZED;
            return take(s, taken);
        });
        if (rv != CKR_OK) return rv;
        for (const SessionPtr &session : taken) closeWhenIdle(*session);
        return withModule([&](ModuleState &s) -> CK_RV {
            if (isInitialized(s) && s.sessions.empty()) endLogin(s);
            return CKR_OK;
        });
    });
}

CK_RV closeSession(CK_SESSION_HANDLE handle) {
    return closeSessions([&](ModuleState &s, std::vector<SessionPtr> &taken) -> CK_RV {
        const auto at = s.sessions.find(handle);
        if (at == s.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
        taken.push_back(std::move(at->second));
        s.sessions.erase(at);
        return CKR_OK;
    });
}

CK_RV closeAllSessions(CK_SLOT_ID slot) {
    return closeSessions([&](ModuleState &s, std::vector<SessionPtr> &taken) -> CK_RV {
        if (slot != kSlot) return CKR_SLOT_ID_INVALID;
        taken = takeSessions(s);
        return CKR_OK;
    });
}

CK_STATE sessionState(const ModuleState &s, const Session &session) {
    switch (s.login) {
    case Login::so: return CKS_RW_SO_FUNCTIONS;
    case Login::user: return session.readWrite() ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    case Login::none: break;
    }
    return session.readWrite() ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

CK_RV getSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
    return readingInSession(handle, [&](const ModuleState &s, Session &session, ModuleReadLock &) -> CK_RV {
        if (info == nullptr) return CKR_ARGUMENTS_BAD;
        *info = {};
        info->slotID = kSlot;
        info->state = sessionState(s, session);
        info->flags = session.flags;
        return CKR_OK;
    });
}

CK_RV loginUser(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength) {
    return inSession(handle, [&](ModuleState &s, Session &) -> CK_RV {
        // Every refusal that the state decides comes before the PIN reaches
        // the token, so that none of them costs a try.
        if (user == CKU_CONTEXT_SPECIFIC) return CKR_OPERATION_NOT_INITIALIZED;
        if (user != CKU_USER && user != CKU_SO) return CKR_USER_TYPE_INVALID;
        const Login wanted = user == CKU_SO ? Login::so : Login::user;
        if (s.login == wanted) return CKR_USER_ALREADY_LOGGED_IN;
        if (s.login != Login::none) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        if (wanted == Login::so && std::any_of(s.sessions.begin(), s.sessions.end(),
                                               [](const auto &entry) { return !entry.second->readWrite(); }))
            return CKR_SESSION_READ_ONLY_EXISTS;
        if (const CK_RV rv = pins::checkPinText(pin, pinLength); rv != CKR_OK) return rv;
        const CK_RV rv = pins::logIn(user, pin, pinLength);
        if (rv == CKR_OK) s.login = wanted;
        return rv;
    });
}

CK_RV logoutUser(CK_SESSION_HANDLE handle) {
    return inSession(handle, [&](ModuleState &s, Session &) -> CK_RV {
        if (s.login == Login::none) return CKR_USER_NOT_LOGGED_IN;
        endLogin(s);
        return CKR_OK;
    });
}

// ---- Token formatting and PINs (bodies in pins.cpp) ------------------------

pins::Holder holderOf(const ModuleState &s) {
    switch (s.login) {
    case Login::user: return pins::Holder::user;
    case Login::so: return pins::Holder::so;
    case Login::none: break;
    }
    return pins::Holder::nobody;
}

CK_RV initToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength, CK_UTF8CHAR_PTR label) {
    return initialized([&](ModuleState &s) -> CK_RV {
        if (slot != kSlot) return CKR_SLOT_ID_INVALID;
        if (!s.sessions.empty()) return CKR_SESSION_EXISTS;
        const CK_RV rv = pins::initToken(pin, pinLength, label);
        // The wiped token's objects are gone: their handles go with them.
        if (rv == CKR_OK) (void)s.objects.refresh();
        return rv;
    });
}

CK_RV initPin(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength) {
    return inSession(handle, [&](ModuleState &s, Session &) -> CK_RV {
        return pins::initPin(holderOf(s), pin, pinLength);
    });
}

CK_RV setPin(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
             CK_ULONG newLength) {
    return inSession(handle, [&](ModuleState &s, Session &session) -> CK_RV {
        if (!session.readWrite()) return CKR_SESSION_READ_ONLY;
        return pins::setPin(holderOf(s), oldPin, oldLength, newPin, newLength);
    });
}

// ---- Objects ---------------------------------------------------------------

// Private keys are private objects: seen only while the user is logged in.
const TokenObject *visibleObject(const ModuleState &s, CK_OBJECT_HANDLE handle) {
    const TokenObject *object = s.objects.find(handle);
    if (object && object->isPrivate && s.login != Login::user) return nullptr;
    return object;
}

CK_RV getAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count) {
    return readingInSession(handle, [&](const ModuleState &s, Session &, ModuleReadLock &) -> CK_RV {
        if (tmpl == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
        const TokenObject *object = visibleObject(s, objectHandle);
        if (!object) return CKR_OBJECT_HANDLE_INVALID;
        CK_RV rv = CKR_OK;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_ATTRIBUTE &attribute = tmpl[i];
            const AttributeValue value = attributeOf(*object, attribute.type);
            if (value.kind != AttributeValue::Kind::value) {
                attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = value.kind == AttributeValue::Kind::sensitive ? CKR_ATTRIBUTE_SENSITIVE
                                                                   : CKR_ATTRIBUTE_TYPE_INVALID;
                continue;
            }
            if (attribute.pValue == nullptr) {
                attribute.ulValueLen = value.bytes.size();
            } else if (attribute.ulValueLen < value.bytes.size()) {
                attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_BUFFER_TOO_SMALL;
            } else {
                std::copy(value.bytes.begin(), value.bytes.end(), static_cast<uint8_t *>(attribute.pValue));
                attribute.ulValueLen = value.bytes.size();
            }
        }
        return rv;
    });
}

bool matches(const TokenObject &object, const CK_ATTRIBUTE *tmpl, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        const AttributeValue value = attributeOf(object, tmpl[i].type);
        if (value.kind != AttributeValue::Kind::value || value.bytes.size() != tmpl[i].ulValueLen) return false;
        if (!value.bytes.empty() && std::memcmp(value.bytes.data(), tmpl[i].pValue, value.bytes.size()) != 0)
            return false;
    }
    return true;
}

CK_RV findObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    return entered([&]() -> CK_RV {
        return lockedSession(handle, [&](Session &session) -> CK_RV {
            if (tmpl == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
            for (CK_ULONG i = 0; i < count; ++i)
                if (tmpl[i].pValue == nullptr && tmpl[i].ulValueLen > 0) return CKR_ARGUMENTS_BAD;
            if (session.find.active) return CKR_OPERATION_ACTIVE;
            // The token is read again here, a container made by another
            // process since the last search is found now; read without the
            // module lock, so that other sessions' operations go on meanwhile.
            const std::lock_guard reading(gObjectReading);
            ObjectTable::Contents contents = ObjectTable::read();
            const std::lock_guard lock(gModule);
            ModuleState &s = state();
            (void)s.objects.apply(std::move(contents));
            FindOperation find;
            find.active = true;
            for (const CK_OBJECT_HANDLE candidate : s.objects.handles()) {
                const TokenObject *object = visibleObject(s, candidate);
                if (object && matches(*object, tmpl, count)) find.found.push_back(candidate);
            }
            session.find = std::move(find);
            return CKR_OK;
        });
    });
}

CK_RV findObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxCount, CK_ULONG_PTR count) {
    return readingInSession(handle, [&](const ModuleState &, Session &session, ModuleReadLock &) -> CK_RV {
        if (!session.find.active) return CKR_OPERATION_NOT_INITIALIZED;
        if ((objects == nullptr && maxCount > 0) || count == nullptr) return CKR_ARGUMENTS_BAD;
        FindOperation &find = session.find;
        const size_t take = std::min<size_t>(maxCount, find.found.size() - find.next);
        std::copy_n(find.found.begin() + long(find.next), take, objects);
        find.next += take;
        *count = take;
        return CKR_OK;
    });
}

CK_RV findObjectsFinal(CK_SESSION_HANDLE handle) {
    return readingInSession(handle, [&](const ModuleState &, Session &session, ModuleReadLock &) -> CK_RV {
        if (!session.find.active) return CKR_OPERATION_NOT_INITIALIZED;
        session.find = {};
        return CKR_OK;
    });
}

// ---- Making and destroying objects -----------------------------------------

// The key pair a new container holds: it signs and decrypts.
constexpr uint32_t kGeneratedKeySpec = AT_KEYEXCHANGE;

bool boolAttribute(const CK_ATTRIBUTE &attribute, bool &value) {
    if (attribute.ulValueLen != sizeof(CK_BBOOL)) return false;
    value = *static_cast<const CK_BBOOL *>(attribute.pValue) != CK_FALSE;
    return true;
}

// What a key pair template asks for, checked against what the token makes:
// token objects, 1024-bit keys of exponent 65537, a sensitive private key
// that never leaves the token, named by CKA_LABEL.
struct PairRequest {
    std::optional<std::string> label;
    bool modulusBitsGiven = false;
};

CK_RV readPairTemplate(const CK_ATTRIBUTE *tmpl, CK_ULONG count, bool isPrivate, PairRequest &request) {
    if (tmpl == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &a = tmpl[i];
        if (a.pValue == nullptr && a.ulValueLen > 0) return CKR_ARGUMENTS_BAD;
        bool on = false;
        switch (a.type) {
        case CKA_LABEL: {
            std::string label(static_cast<const char *>(a.pValue), a.ulValueLen);
            if (label.empty() || label.size() > KESTRUNE_MAX_LABEL || label.find('\0') != std::string::npos)
                return CKR_ATTRIBUTE_VALUE_INVALID;
            if (request.label && *request.label != label) return CKR_TEMPLATE_INCONSISTENT;
            request.label = std::move(label);
            break;
        }
        case CKA_MODULUS_BITS: {
            if (isPrivate || a.ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
            CK_ULONG bits = 0;
            std::memcpy(&bits, a.pValue, sizeof bits);
            if (bits != 1024) return CKR_ATTRIBUTE_VALUE_INVALID;
            request.modulusBitsGiven = true;
            break;
        }
        case CKA_PUBLIC_EXPONENT: {
            const auto *bytes = static_cast<const uint8_t *>(a.pValue);
            const uint8_t *first = std::find_if(bytes, bytes + a.ulValueLen, [](uint8_t b) { return b != 0; });
            const Bytes exponent(first, bytes + a.ulValueLen);
            if (exponent != Bytes{1, 0, 1}) return CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        }
        // The ID is the modulus's SHA-1, known only once the key is made.
        case CKA_ID: return CKR_ATTRIBUTE_READ_ONLY;
        case CKA_TOKEN:
            if (!boolAttribute(a, on) || !on) return CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        case CKA_SENSITIVE:
            if (!isPrivate || !boolAttribute(a, on) || !on) return CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        case CKA_EXTRACTABLE:
            if (!isPrivate || !boolAttribute(a, on) || on) return CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        default: break;  // the key's usage flags are the token's, whatever is asked
        }
    }
    return CKR_OK;
}

// Writes on the token need a read-write session and the user's login.
CK_RV checkWriter(const ModuleState &s, const Session &session) {
    if (!session.readWrite()) return CKR_SESSION_READ_ONLY;
    if (s.login != Login::user) return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

CK_RV generateKeyPair(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                      CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
    return inSessionWritingObjects(handle, [&](ModuleState &s, Session &session) -> CK_RV {
        if (mechanism == nullptr || publicKey == nullptr || privateKey == nullptr) return CKR_ARGUMENTS_BAD;
        if (mechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
        if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
        PairRequest request;
        if (const CK_RV rv = readPairTemplate(publicTemplate, publicCount, false, request); rv != CKR_OK) return rv;
        if (const CK_RV rv = readPairTemplate(privateTemplate, privateCount, true, request); rv != CKR_OK) return rv;
        if (const CK_RV rv = checkWriter(s, session); rv != CKR_OK) return rv;
        if (!request.label || !request.modulusBitsGiven) return CKR_TEMPLATE_INCOMPLETE;
        if (const CK_RV rv = generatePairInNewContainer(*request.label, kGeneratedKeySpec); rv != CKR_OK) return rv;
        (void)s.objects.refresh();
        const auto pub = s.objects.keyHandle(*request.label, kGeneratedKeySpec, false);
        const auto priv = s.objects.keyHandle(*request.label, kGeneratedKeySpec, true);
        // Made, but not listed: the device library cannot list containers.
        if (!pub || !priv) return CKR_FUNCTION_FAILED;
        *publicKey = *pub;
        *privateKey = *priv;
        return CKR_OK;
    });
}

// What a certificate or data object template asks for: the file to store.
struct FileRequest {
    std::optional<CK_OBJECT_CLASS> objectClass;
    std::optional<CK_CERTIFICATE_TYPE> certificateType;
    CK_ULONG certificateCategory = 0;
    std::optional<std::string> label;
    std::optional<std::string> application;
    std::optional<Bytes> value;
};

bool numberAttribute(const CK_ATTRIBUTE &attribute, CK_ULONG &value) {
    if (attribute.ulValueLen != sizeof(CK_ULONG)) return false;
    std::memcpy(&value, attribute.pValue, sizeof value);
    return true;
}

CK_RV readFileTemplate(const CK_ATTRIBUTE *tmpl, CK_ULONG count, FileRequest &request) {
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &a = tmpl[i];
        if (a.pValue == nullptr && a.ulValueLen > 0) return CKR_ARGUMENTS_BAD;
        const auto *bytes = static_cast<const uint8_t *>(a.pValue);
        CK_ULONG number = 0;
        bool on = false;
        switch (a.type) {
        case CKA_CLASS:
            if (!numberAttribute(a, number)) return CKR_ATTRIBUTE_VALUE_INVALID;
            request.objectClass = number;
            break;
        case CKA_CERTIFICATE_TYPE:
            if (!numberAttribute(a, number)) return CKR_ATTRIBUTE_VALUE_INVALID;
            request.certificateType = number;
            break;
        case CKA_CERTIFICATE_CATEGORY:
            if (!numberAttribute(a, number) || number > 2) return CKR_ATTRIBUTE_VALUE_INVALID;
            request.certificateCategory = number;
            break;
        case CKA_LABEL: {
            std::string label(reinterpret_cast<const char *>(bytes), a.ulValueLen);
            if (label.empty() || label.size() > KESTRUNE_MAX_LABEL || label.find('\0') != std::string::npos)
                return CKR_ATTRIBUTE_VALUE_INVALID;
            request.label = std::move(label);
            break;
        }
        case CKA_APPLICATION: request.application = std::string(reinterpret_cast<const char *>(bytes), a.ulValueLen); break;
        case CKA_VALUE:
            if (a.ulValueLen > UINT32_MAX) return CKR_ATTRIBUTE_VALUE_INVALID;
            request.value = Bytes(bytes, bytes + a.ulValueLen);
            break;
        // Files are token objects, readable by all.
        case CKA_TOKEN:
            if (!boolAttribute(a, on) || !on) return CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        case CKA_PRIVATE:
            if (!boolAttribute(a, on) || on) return CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        default: break;  // a certificate's other fields are read from its DER
        }
    }
    return CKR_OK;
}

// The category a new object's file goes to, or the refusal of its template.
CK_RV categoryOf(const FileRequest &request, uint32_t &category) {
    if (!request.objectClass || !request.label) return CKR_TEMPLATE_INCOMPLETE;
    if (*request.objectClass == CKO_DATA) {
        category = request.application == std::string(applicationOf(kApplicationData)) ? kApplicationData : kFiles;
        return CKR_OK;
    }
    if (*request.objectClass != CKO_CERTIFICATE) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!request.certificateType || !request.value) return CKR_TEMPLATE_INCOMPLETE;
    if (*request.certificateType != CKC_X_509 || !isCertificate(*request.value)) return CKR_ATTRIBUTE_VALUE_INVALID;
    category = request.certificateCategory == 2 ? kAuthorityCertificates : kUserCertificates;
    return CKR_OK;
}

// The PRIVATEKEYBLOB of a 1024-bit RSA key: a header, then each number
// least significant byte first in a field of its own width.
constexpr size_t kPrivateBlobHeader = 20;
struct BlobField {
    CK_ATTRIBUTE_TYPE type;
    size_t width;
};
constexpr BlobField kPrivateBlobFields[] = {{CKA_MODULUS, 128},    {CKA_PRIME_1, 64},     {CKA_PRIME_2, 64},
                                            {CKA_EXPONENT_1, 64},  {CKA_EXPONENT_2, 64},  {CKA_COEFFICIENT, 64},
                                            {CKA_PRIVATE_EXPONENT, 128}};

// Builds the blob from an RSA private key template; numbers are big-endian
// there. The key is 1024 bits with exponent 65537, as every token key.
CK_RV privateKeyBlob(const CK_ATTRIBUTE *tmpl, CK_ULONG count, common::SecretBytes &blob, std::string &label) {
    blob = common::SecretBytes(KESTRUNE_PRIVATE_KEY_BLOB_SIZE);
    uint8_t *out = blob.data();
    const uint8_t header[] = {7, 2, 0, 0};
    std::copy(std::begin(header), std::end(header), out);
    const uint32_t words[] = {CALG_RSA_KEYX, 0x32415352u /* "RSA2" */, 1024, 65537};
    for (size_t i = 0; i < std::size(words); ++i)
        for (size_t b = 0; b < 4; ++b) out[4 + 4 * i + b] = uint8_t(words[i] >> (8 * b));
    size_t at = kPrivateBlobHeader;
    bool exponentSeen = false;
    for (const BlobField &field : kPrivateBlobFields) {
        const CK_ATTRIBUTE *given = nullptr;
        for (CK_ULONG i = 0; i < count; ++i)
            if (tmpl[i].type == field.type) given = &tmpl[i];
        if (!given) return CKR_TEMPLATE_INCOMPLETE;
        const auto *bytes = static_cast<const uint8_t *>(given->pValue);
        const uint8_t *first = std::find_if(bytes, bytes + given->ulValueLen, [](uint8_t b) { return b != 0; });
        const size_t length = size_t(bytes + given->ulValueLen - first);
        if (length > field.width || (field.type == CKA_MODULUS && length != field.width))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        std::reverse_copy(first, first + length, out + at);
        at += field.width;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &a = tmpl[i];
        bool on = false;
        CK_ULONG number = 0;
        switch (a.type) {
        case CKA_PUBLIC_EXPONENT: {
            const auto *bytes = static_cast<const uint8_t *>(a.pValue);
            const uint8_t *first = std::find_if(bytes, bytes + a.ulValueLen, [](uint8_t b) { return b != 0; });
            if (Bytes(first, bytes + a.ulValueLen) != Bytes{1, 0, 1}) return CKR_ATTRIBUTE_VALUE_INVALID;
            exponentSeen = true;
            break;
        }
        case CKA_KEY_TYPE:
            if (!numberAttribute(a, number) || number != CKK_RSA) return CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        case CKA_LABEL:
            label.assign(static_cast<const char *>(a.pValue), a.ulValueLen);
            if (label.empty() || label.size() > KESTRUNE_MAX_LABEL || label.find('\0') != std::string::npos)
                return CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        case CKA_ID: return CKR_ATTRIBUTE_READ_ONLY;
        case CKA_TOKEN:
        case CKA_SENSITIVE:
            if (!boolAttribute(a, on) || !on) return CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        case CKA_EXTRACTABLE:
            if (!boolAttribute(a, on) || on) return CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        default: break;
        }
    }
    if (!exponentSeen || label.empty()) return CKR_TEMPLATE_INCOMPLETE;
    return CKR_OK;
}

CK_RV createPrivateKey(ModuleState &s, const Session &session, const CK_ATTRIBUTE *tmpl, CK_ULONG count,
                       CK_OBJECT_HANDLE &object) {
    common::SecretBytes blob;
    std::string label;
    if (const CK_RV rv = privateKeyBlob(tmpl, count, blob, label); rv != CKR_OK) return rv;
    if (const CK_RV rv = checkWriter(s, session); rv != CKR_OK) return rv;
    if (const CK_RV rv = importPairInNewContainer(label, kGeneratedKeySpec, blob); rv != CKR_OK) return rv;
    (void)s.objects.refresh();
    const auto made = s.objects.keyHandle(label, kGeneratedKeySpec, true);
    if (!made) return CKR_FUNCTION_FAILED;
    object = *made;
    return CKR_OK;
}

bool asksForPrivateKey(const CK_ATTRIBUTE *tmpl, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ULONG number = 0;
        if (tmpl[i].type == CKA_CLASS && numberAttribute(tmpl[i], number) && number == CKO_PRIVATE_KEY) return true;
    }
    return false;
}

CK_RV createObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR object) {
    return inSessionWritingObjects(handle, [&](ModuleState &s, Session &session) -> CK_RV {
        if ((tmpl == nullptr && count > 0) || object == nullptr) return CKR_ARGUMENTS_BAD;
        for (CK_ULONG i = 0; i < count; ++i)
            if (tmpl[i].pValue == nullptr && tmpl[i].ulValueLen > 0) return CKR_ARGUMENTS_BAD;
        if (asksForPrivateKey(tmpl, count)) return createPrivateKey(s, session, tmpl, count, *object);
        FileRequest request;
        if (const CK_RV rv = readFileTemplate(tmpl, count, request); rv != CKR_OK) return rv;
        uint32_t category = 0;
        if (const CK_RV rv = categoryOf(request, category); rv != CKR_OK) return rv;
        if (const CK_RV rv = checkWriter(s, session); rv != CKR_OK) return rv;
        // The library replaces a file of the same label: a file already
        // there is never overwritten by a new object.
        if (readFileNow(category, *request.label)) return CKR_TEMPLATE_INCONSISTENT;
        if (const CK_RV rv = importFile(category, *request.label, request.value.value_or(Bytes{})); rv != CKR_OK)
            return rv;
        (void)s.objects.refresh();
        const auto made = s.objects.fileHandle(category, *request.label);
        if (!made) return CKR_FUNCTION_FAILED;
        *object = *made;
        return CKR_OK;
    });
}

CK_RV destroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle) {
    return inSessionWritingObjects(handle, [&](ModuleState &s, Session &session) -> CK_RV {
        const TokenObject *object = visibleObject(s, objectHandle);
        if (!object) return CKR_OBJECT_HANDLE_INVALID;
        if (const CK_RV rv = checkWriter(s, session); rv != CKR_OK) return rv;
        CK_RV rv = CKR_OK;
        if (object->kind == ObjectKind::key) {
            rv = destroyPair(object->pair);
        } else {
            // The handle names these contents: a file replaced under its
            // label since is another object, and stays.
            const std::optional<Bytes> now = readFileNow(object->file.category, object->file.label);
            if (!now || *now != object->file.contents) return CKR_OBJECT_HANDLE_INVALID;
            rv = deleteFile(object->file.category, object->file.label);
        }
        (void)s.objects.refresh();
        return rv;
    });
}

// ---- Signatures ------------------------------------------------------------

// The checks a key operation starts with. `function` is CKF_SIGN,
// CKF_VERIFY, CKF_ENCRYPT or CKF_DECRYPT: signing and decrypting take the
// private key and the user's login, the others the public key.
CK_RV startKeyOperation(const ModuleState &s, KeyOperation &operation, CK_MECHANISM_PTR mechanism,
                        CK_OBJECT_HANDLE key, CK_FLAGS function) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (operation.active) return CKR_OPERATION_ACTIVE;
    const Mechanism *m = mechanismOf(mechanism->mechanism);
    if (!m || (m->flags & function) == 0) return CKR_MECHANISM_INVALID;
    if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    const bool needsPrivate = (function & (CKF_SIGN | CKF_DECRYPT)) != 0;
    const TokenObject *object = s.objects.find(key);
    if (!object || object->kind != ObjectKind::key) return CKR_KEY_HANDLE_INVALID;
    if (object->isPrivate != needsPrivate) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (needsPrivate && s.login != Login::user) return CKR_USER_NOT_LOGGED_IN;
    operation = {true, m->type, key, nullptr};
    return CKR_OK;
}

// The DigestInfo of `hash` for the mechanism's hash.
void digestInfoOf(const Mechanism &m, const uint8_t *hash, size_t length, Bytes &block) {
    block.assign(m.digestInfoPrefix, m.digestInfoPrefix + m.prefixLength);
    block.insert(block.end(), hash, hash + length);
}

// The block the RSA operation signs: the data itself for CKM_RSA_PKCS, else
// the DigestInfo of its hash.
CK_RV blockToSign(const Mechanism &m, const uint8_t *data, size_t length, Bytes &block) {
    if (m.hash == nullptr) {
        if (length > kMaxSignInput) return CKR_DATA_LEN_RANGE;
        block.assign(data, data + length);
        return CKR_OK;
    }
    uint8_t hash[EVP_MAX_MD_SIZE];
    unsigned int hashLength = 0;
    const uint8_t none = 0;
    if (EVP_Digest(length ? data : &none, length, hash, &hashLength, m.hash(), nullptr) != 1)
        return CKR_FUNCTION_FAILED;
    digestInfoOf(m, hash, hashLength, block);
    return CKR_OK;
}

// Adds one part to a multi-part hash, starting it at the first part.
CK_RV hashPart(HashContext &context, const EVP_MD *md, const uint8_t *part, size_t length) {
    if (!context) {
        HashContext fresh(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (!fresh || EVP_DigestInit_ex(fresh.get(), md, nullptr) != 1) return CKR_FUNCTION_FAILED;
        context = std::move(fresh);
    }
    const uint8_t none = 0;
    return EVP_DigestUpdate(context.get(), length ? part : &none, length) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
}

// The hash of every part so far; a final with no part before it is the
// hash of nothing.
CK_RV finishHash(HashContext &context, const EVP_MD *md, Bytes &hash) {
    if (const CK_RV rv = hashPart(context, md, nullptr, 0); rv != CKR_OK) return rv;
    hash.assign(EVP_MAX_MD_SIZE, 0);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), hash.data(), &length) != 1) return CKR_FUNCTION_FAILED;
    hash.resize(length);
    return CKR_OK;
}

// The DigestInfo a multi-part operation signs or checks.
CK_RV blockOfParts(const Mechanism &m, HashContext &context, Bytes &block) {
    Bytes hash;
    if (const CK_RV rv = finishHash(context, m.hash(), hash); rv != CKR_OK) return rv;
    digestInfoOf(m, hash.data(), hash.size(), block);
    return CKR_OK;
}

// One part of a multi-part sign or verify. CKM_RSA_PKCS signs a block the
// caller gives whole: it is single-part only, as PKCS#11 lets it be.
CK_RV addPart(KeyOperation &operation, const uint8_t *part, CK_ULONG length) {
    if (!operation.active) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = CKR_ARGUMENTS_BAD;
    const Mechanism &m = *mechanismOf(operation.mechanism);
    if (part != nullptr || length == 0)
        rv = m.hash == nullptr ? CKR_FUNCTION_NOT_SUPPORTED : hashPart(operation.hash, m.hash(), part, length);
    // An error ends the operation.
    if (rv != CKR_OK) operation = {};
    return rv;
}

// The record of the private key `key` names, copied out of the object
// table, once the user is logged in. Whether the key is still there is the
// token's to say when it is used: a record of a key destroyed since (by this
// process or another) is refused by the device, and the device libraries
// issue container numbers upward, so the record does not meet a newer
// container's key in its place.
CK_RV privateRecordOf(const ModuleState &s, CK_OBJECT_HANDLE key, KeyRecordBytes &record) {
    const TokenObject *object = s.objects.find(key);
    if (!object || !object->pair.privateRecord) return CKR_KEY_HANDLE_INVALID;
    if (s.login != Login::user) return CKR_USER_NOT_LOGGED_IN;
    record = *object->pair.privateRecord;
    return CKR_OK;
}

// For an output whose length is known without the token: the answer to a
// size query or a short buffer (the length given, the operation kept), or
// nothing when the buffer holds `size` bytes.
std::optional<CK_RV> sizeOnlyAnswer(CK_BYTE_PTR out, CK_ULONG_PTR outLength, size_t size) {
    if (out != nullptr && *outLength >= size) return std::nullopt;
    *outLength = size;
    return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
}

// Signs `block` on the token into the caller's buffer, which holds at
// least one signature.
CK_RV signBlock(const KeyRecordBytes &record, const Bytes &block, CK_BYTE_PTR signature,
                CK_ULONG_PTR signatureLength) {
    Bytes result;
    if (const CK_RV rv = sign(record, block, result); rv != CKR_OK) return rv;
    (void)placeOutput(result, signature, signatureLength);
    return CKR_OK;
}

// Ends a signature: the record of `key` is copied under the module lock,
// which is then let go, and the token signs the block `makeBlock` gives.
template <typename MakeBlock>
CK_RV signWithKey(const ModuleState &s, ModuleReadLock &moduleLock, CK_OBJECT_HANDLE key, MakeBlock &&makeBlock,
                  CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
    KeyRecordBytes record{};
    if (const CK_RV rv = privateRecordOf(s, key, record); rv != CKR_OK) return rv;
    moduleLock.unlock();
    Bytes block;
    if (const CK_RV rv = makeBlock(block); rv != CKR_OK) return rv;
    return signBlock(record, block, signature, signatureLength);
}

CK_RV signInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return readingInSession(handle, [&](const ModuleState &s, Session &session, ModuleReadLock &) -> CK_RV {
        return startKeyOperation(s, session.sign, mechanism, key, CKF_SIGN);
    });
}

CK_RV signData(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
               CK_ULONG_PTR signatureLength) {
    return readingInSession(handle, [&](const ModuleState &s, Session &session, ModuleReadLock &moduleLock) -> CK_RV {
        if (!session.sign.active) return CKR_OPERATION_NOT_INITIALIZED;
        // C_Sign cannot finish what C_SignUpdate began: its data would be
        // signed without the parts before it.
        if (session.sign.hash) return CKR_OPERATION_ACTIVE;
        const KeyOperation operation = session.sign;
        if ((data == nullptr && length > 0) || signatureLength == nullptr) {
            session.sign = {};
            return CKR_ARGUMENTS_BAD;
        }
        // The length is known without the token: a query or a short buffer
        // keeps the operation and spends no signature.
        if (const auto answer = sizeOnlyAnswer(signature, signatureLength, kSignatureSize)) return *answer;
        session.sign = {};
        const Mechanism &m = *mechanismOf(operation.mechanism);
        return signWithKey(
            s, moduleLock, operation.key, [&](Bytes &block) { return blockToSign(m, data, length, block); },
            signature, signatureLength);
    });
}

CK_RV signUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG length) {
    return readingInSession(handle, [&](const ModuleState &, Session &session, ModuleReadLock &) -> CK_RV {
        return addPart(session.sign, part, length);
    });
}

CK_RV signFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
    return readingInSession(handle, [&](const ModuleState &s, Session &session, ModuleReadLock &moduleLock) -> CK_RV {
        if (!session.sign.active) return CKR_OPERATION_NOT_INITIALIZED;
        KeyOperation operation = session.sign;
        const Mechanism &m = *mechanismOf(operation.mechanism);
        if (signatureLength == nullptr || m.hash == nullptr) {
            session.sign = {};
            return signatureLength == nullptr ? CKR_ARGUMENTS_BAD : CKR_FUNCTION_NOT_SUPPORTED;
        }
        if (const auto answer = sizeOnlyAnswer(signature, signatureLength, kSignatureSize)) return *answer;
        session.sign = {};
        return signWithKey(
            s, moduleLock, operation.key, [&](Bytes &block) { return blockOfParts(m, operation.hash, block); },
            signature, signatureLength);
    });
}

common::EvpPkeyPtr publicKeyOf(const TokenKeyPair &pair) {
    const common::BignumPtr n(BN_bin2bn(pair.modulus.data(), int(pair.modulus.size()), nullptr));
    const common::BignumPtr e(BN_bin2bn(pair.publicExponent.data(), int(pair.publicExponent.size()), nullptr));
    const common::OsslParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!n || !e || !builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return nullptr;
    const common::OsslParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    const common::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, common::kRsaKeyManager, nullptr));
    EVP_PKEY *key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return common::EvpPkeyPtr(key);
}

// The key pair of key object `key`, copied so that the module lock can go.
CK_RV pairOf(const ModuleState &s, CK_OBJECT_HANDLE key, TokenKeyPair &pair) {
    const TokenObject *object = s.objects.find(key);
    if (!object) return CKR_KEY_HANDLE_INVALID;
    pair = object->pair;
    return CKR_OK;
}

// A PKCS#1 v1.5 signature checked against the block it must carry. The
// public key is in hand: no token is needed to verify.
CK_RV verifyBlock(const TokenKeyPair &pair, const Bytes &block, const uint8_t *signature, size_t length) {
    if (length != pair.modulus.size()) return CKR_SIGNATURE_LEN_RANGE;
    const common::EvpPkeyPtr key = publicKeyOf(pair);
    if (!key) return CKR_FUNCTION_FAILED;
    const common::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1)
        return CKR_FUNCTION_FAILED;
    return EVP_PKEY_verify(context.get(), signature, length, block.data(), block.size()) == 1
               ? CKR_OK
               : CKR_SIGNATURE_INVALID;
}

// Ends a verification: the pair of `key` is copied under the module lock,
// which is then let go, and `signature` is checked against the block
// `makeBlock` gives.
template <typename MakeBlock>
CK_RV verifyWithKey(const ModuleState &s, ModuleReadLock &moduleLock, CK_OBJECT_HANDLE key, MakeBlock &&makeBlock,
                    const uint8_t *signature, size_t signatureLength) {
    TokenKeyPair pair;
    if (const CK_RV rv = pairOf(s, key, pair); rv != CKR_OK) return rv;
    moduleLock.unlock();
    Bytes block;
    if (const CK_RV rv = makeBlock(block); rv != CKR_OK) return rv;
    return verifyBlock(pair, block, signature, signatureLength);
}

CK_RV verifyInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return readingInSession(handle, [&](const ModuleState &s, Session &session, ModuleReadLock &) -> CK_RV {
        return startKeyOperation(s, session.verify, mechanism, key, CKF_VERIFY);
    });
}

CK_RV verifyData(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
                 CK_ULONG signatureLength) {
    return readingInSession(handle, [&](const ModuleState &s, Session &session, ModuleReadLock &moduleLock) -> CK_RV {
        if (!session.verify.active) return CKR_OPERATION_NOT_INITIALIZED;
        if (session.verify.hash) return CKR_OPERATION_ACTIVE;
        const KeyOperation operation = session.verify;
        session.verify = {};
        if ((data == nullptr && length > 0) || signature == nullptr) return CKR_ARGUMENTS_BAD;
        const Mechanism &m = *mechanismOf(operation.mechanism);
        return verifyWithKey(
            s, moduleLock, operation.key, [&](Bytes &block) { return blockToSign(m, data, length, block); },
            signature, signatureLength);
    });
}

CK_RV verifyUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG length) {
    return readingInSession(handle, [&](const ModuleState &, Session &session, ModuleReadLock &) -> CK_RV {
        return addPart(session.verify, part, length);
    });
}

CK_RV verifyFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG signatureLength) {
    return readingInSession(handle, [&](const ModuleState &s, Session &session, ModuleReadLock &moduleLock) -> CK_RV {
        if (!session.verify.active) return CKR_OPERATION_NOT_INITIALIZED;
        KeyOperation operation = session.verify;
        session.verify = {};
        const Mechanism &m = *mechanismOf(operation.mechanism);
        if (signature == nullptr) return CKR_ARGUMENTS_BAD;
        if (m.hash == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
        return verifyWithKey(
            s, moduleLock, operation.key, [&](Bytes &block) { return blockOfParts(m, operation.hash, block); },
            signature, signatureLength);
    });
}

// ---- Encryption and decryption --------------------------------------------

// PKCS#1 v1.5 encryption by OpenSSL with the public key: no token needed.
CK_RV encryptBlock(const TokenKeyPair &pair, const uint8_t *data, size_t length, Bytes &ciphertext) {
    const common::EvpPkeyPtr key = publicKeyOf(pair);
    if (!key) return CKR_FUNCTION_FAILED;
    const common::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1)
        return CKR_FUNCTION_FAILED;
    ciphertext.assign(pair.modulus.size(), 0);
    size_t written = ciphertext.size();
    const uint8_t none = 0;
    if (EVP_PKEY_encrypt(context.get(), ciphertext.data(), &written, length ? data : &none, length) != 1 ||
        written != ciphertext.size())
        return CKR_FUNCTION_FAILED;
    return CKR_OK;
}

CK_RV encryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return readingInSession(handle, [&](const ModuleState &s, Session &session, ModuleReadLock &) -> CK_RV {
        return startKeyOperation(s, session.encrypt, mechanism, key, CKF_ENCRYPT);
    });
}

CK_RV encryptData(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
                  CK_ULONG_PTR outLength) {
    return readingInSession(handle, [&](const ModuleState &s, Session &session, ModuleReadLock &moduleLock) -> CK_RV {
        if (!session.encrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
        const KeyOperation operation = session.encrypt;
        if ((data == nullptr && length > 0) || outLength == nullptr) {
            session.encrypt = {};
            return CKR_ARGUMENTS_BAD;
        }
        // Type 2 padding takes at least 11 bytes of the block.
        if (length > kMaxSignInput) {
            session.encrypt = {};
            return CKR_DATA_LEN_RANGE;
        }
        if (const auto answer = sizeOnlyAnswer(out, outLength, kSignatureSize)) return *answer;
        session.encrypt = {};
        TokenKeyPair pair;
        if (const CK_RV rv = pairOf(s, operation.key, pair); rv != CKR_OK) return rv;
        moduleLock.unlock();
        Bytes ciphertext;
        if (const CK_RV rv = encryptBlock(pair, data, length, ciphertext); rv != CKR_OK) return rv;
        (void)placeOutput(ciphertext, out, outLength);
        return CKR_OK;
    });
}

CK_RV decryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return readingInSession(handle, [&](const ModuleState &s, Session &session, ModuleReadLock &) -> CK_RV {
        const CK_RV rv = startKeyOperation(s, session.decrypt.key, mechanism, key, CKF_DECRYPT);
        if (rv == CKR_OK) session.decrypt.decrypted = false;
        return rv;
    });
}

// Decrypts the block on the token unless the operation holds its plaintext
// already (a size query or a short buffer came first).
CK_RV plaintextOf(const ModuleState &s, ModuleReadLock &moduleLock, DecryptOperation &operation,
                  const uint8_t *ciphertext, size_t length) {
    if (operation.decrypted && operation.ciphertext.size() == length &&
        std::equal(ciphertext, ciphertext + length, operation.ciphertext.begin()))
        return CKR_OK;
    const TokenObject *object = s.objects.find(operation.key.key);
    if (!object || !object->pair.privateRecord) return CKR_KEY_HANDLE_INVALID;
    if (length != object->pair.modulus.size()) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    KeyRecordBytes record{};
    if (const CK_RV rv = privateRecordOf(s, operation.key.key, record); rv != CKR_OK) return rv;
    moduleLock.unlock();
    if (const CK_RV rv = decrypt(record, ciphertext, length, operation.plaintext); rv != CKR_OK) return rv;
    operation.ciphertext.assign(ciphertext, ciphertext + length);
    operation.decrypted = true;
    return CKR_OK;
}

CK_RV decryptData(CK_SESSION_HANDLE handle, CK_BYTE_PTR ciphertext, CK_ULONG length, CK_BYTE_PTR out,
                  CK_ULONG_PTR outLength) {
    return readingInSession(handle, [&](const ModuleState &s, Session &session, ModuleReadLock &moduleLock) -> CK_RV {
        DecryptOperation &operation = session.decrypt;
        if (!operation.key.active) return CKR_OPERATION_NOT_INITIALIZED;
        CK_RV rv = CKR_ARGUMENTS_BAD;
        if (ciphertext != nullptr && outLength != nullptr) rv = plaintextOf(s, moduleLock, operation, ciphertext, length);
        if (rv != CKR_OK) {
            session.decrypt = {};
            return rv;
        }
        const Output placed = placeOutput(operation.plaintext.data(), operation.plaintext.size(), out, outLength);
        if (placed == Output::tooSmall) return CKR_BUFFER_TOO_SMALL;
        if (placed == Output::written) session.decrypt = {};
        return CKR_OK;
    });
}

// ---- Digests and random bytes ----------------------------------------------

CK_RV digestInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism) {
    return readingInSession(handle, [&](const ModuleState &, Session &session, ModuleReadLock &) -> CK_RV {
        if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
        if (session.digest.active) return CKR_OPERATION_ACTIVE;
        const Mechanism *m = mechanismOf(mechanism->mechanism);
        if (!m || (m->flags & CKF_DIGEST) == 0) return CKR_MECHANISM_INVALID;
        if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
        session.digest = {true, m->algId, nullptr};
        return CKR_OK;
    });
}

CK_RV digestData(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
                 CK_ULONG_PTR outLength) {
    return readingInSession(handle, [&](const ModuleState &, Session &session, ModuleReadLock &moduleLock) -> CK_RV {
        if (!session.digest.active) return CKR_OPERATION_NOT_INITIALIZED;
        if (session.digest.hash) return CKR_OPERATION_ACTIVE;
        if ((data == nullptr && length > 0) || outLength == nullptr) {
            session.digest = {};
            return CKR_ARGUMENTS_BAD;
        }
        if (length > UINT32_MAX) {
            session.digest = {};
            return CKR_DATA_LEN_RANGE;
        }
        moduleLock.unlock();
        Bytes result;
        const CK_RV rv = digest(session.digest.algId, data, length, result);
        if (rv != CKR_OK) {
            session.digest = {};
            return rv;
        }
        const Output placed = placeOutput(result, out, outLength);
        if (placed == Output::tooSmall) return CKR_BUFFER_TOO_SMALL;
        if (placed == Output::written) session.digest = {};
        return CKR_OK;
    });
}

const EVP_MD *hashOfAlgorithm(uint32_t algId) { return algId == CALG_MD5 ? EVP_md5() : EVP_sha1(); }

CK_RV digestUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG length) {
    return readingInSession(handle, [&](const ModuleState &, Session &session, ModuleReadLock &) -> CK_RV {
        DigestOperation &operation = session.digest;
        if (!operation.active) return CKR_OPERATION_NOT_INITIALIZED;
        // The library hashes in one call only: the parts are hashed here,
        // by the same algorithm, so that no part need be kept.
        const CK_RV rv = part == nullptr && length > 0
                             ? CKR_ARGUMENTS_BAD
                             : hashPart(operation.hash, hashOfAlgorithm(operation.algId), part, length);
        if (rv != CKR_OK) operation = {};
        return rv;
    });
}

CK_RV digestFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return readingInSession(handle, [&](const ModuleState &, Session &session, ModuleReadLock &) -> CK_RV {
        DigestOperation &operation = session.digest;
        if (!operation.active) return CKR_OPERATION_NOT_INITIALIZED;
        if (outLength == nullptr) {
            operation = {};
            return CKR_ARGUMENTS_BAD;
        }
        const EVP_MD *md = hashOfAlgorithm(operation.algId);
        const size_t size = size_t(EVP_MD_get_size(md));
        if (const auto answer = sizeOnlyAnswer(out, outLength, size)) return *answer;
        Bytes hash;
        const CK_RV rv = finishHash(operation.hash, md, hash);
        operation = {};
        if (rv != CKR_OK) return rv;
        (void)placeOutput(hash, out, outLength);
        return CKR_OK;
    });
}

CK_RV generateRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG length) {
    return readingInSession(handle, [&](const ModuleState &, Session &, ModuleReadLock &moduleLock) -> CK_RV {
        if (out == nullptr && length > 0) return CKR_ARGUMENTS_BAD;
        moduleLock.unlock();
        return randomBytes(out, length);
    });
}

CK_RV seedRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG) {
    return inSession(handle, [&](ModuleState &, Session &) -> CK_RV { return CKR_RANDOM_SEED_NOT_SUPPORTED; });
}

CK_RV notParallel(CK_SESSION_HANDLE handle) {
    return inSession(handle, [&](ModuleState &, Session &) -> CK_RV { return CKR_FUNCTION_NOT_PARALLEL; });
}

// ---- The function list -----------------------------------------------------

// An entry point the module does not offer yet, of any signature.
template <typename Fn>
struct NotSupported;
template <typename... Args>
struct NotSupported<CK_RV (*)(Args...)> {
    static CK_RV call(Args...) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
};
#define KESTRUNE_NOT_SUPPORTED(field) (list.field = &NotSupported<decltype(list.field)>::call)

CK_RV getFunctionList(CK_FUNCTION_LIST_PTR_PTR out);

constexpr CK_FUNCTION_LIST makeFunctionList() {
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_Initialize = initialize;
    list.C_Finalize = finalize;
    list.C_GetInfo = getInfo;
    list.C_GetFunctionList = getFunctionList;
    list.C_GetSlotList = getSlotList;
    list.C_GetSlotInfo = getSlotInfo;
    list.C_GetTokenInfo = getTokenInfo;
    list.C_GetMechanismList = getMechanismList;
    list.C_GetMechanismInfo = getMechanismInfo;
    list.C_InitToken = initToken;
    list.C_InitPIN = initPin;
    list.C_SetPIN = setPin;
    list.C_OpenSession = openSession;
    list.C_CloseSession = closeSession;
    list.C_CloseAllSessions = closeAllSessions;
    list.C_GetSessionInfo = getSessionInfo;
    KESTRUNE_NOT_SUPPORTED(C_GetOperationState);
    KESTRUNE_NOT_SUPPORTED(C_SetOperationState);
    list.C_Login = loginUser;
    list.C_Logout = logoutUser;
    list.C_CreateObject = createObject;
    KESTRUNE_NOT_SUPPORTED(C_CopyObject);
    list.C_DestroyObject = destroyObject;
    KESTRUNE_NOT_SUPPORTED(C_GetObjectSize);
    list.C_GetAttributeValue = getAttributeValue;
    KESTRUNE_NOT_SUPPORTED(C_SetAttributeValue);
    list.C_FindObjectsInit = findObjectsInit;
    list.C_FindObjects = findObjects;
    list.C_FindObjectsFinal = findObjectsFinal;
    list.C_EncryptInit = encryptInit;
    list.C_Encrypt = encryptData;
    KESTRUNE_NOT_SUPPORTED(C_EncryptUpdate);
    KESTRUNE_NOT_SUPPORTED(C_EncryptFinal);
    list.C_DecryptInit = decryptInit;
    list.C_Decrypt = decryptData;
    KESTRUNE_NOT_SUPPORTED(C_DecryptUpdate);
    KESTRUNE_NOT_SUPPORTED(C_DecryptFinal);
    list.C_DigestInit = digestInit;
    list.C_Digest = digestData;
    list.C_DigestUpdate = digestUpdate;
    KESTRUNE_NOT_SUPPORTED(C_DigestKey);
    list.C_DigestFinal = digestFinal;
    list.C_SignInit = signInit;
    list.C_Sign = signData;
    list.C_SignUpdate = signUpdate;
    list.C_SignFinal = signFinal;
    KESTRUNE_NOT_SUPPORTED(C_SignRecoverInit);
    KESTRUNE_NOT_SUPPORTED(C_SignRecover);
    list.C_VerifyInit = verifyInit;
    list.C_Verify = verifyData;
    list.C_VerifyUpdate = verifyUpdate;
    list.C_VerifyFinal = verifyFinal;
    KESTRUNE_NOT_SUPPORTED(C_VerifyRecoverInit);
    KESTRUNE_NOT_SUPPORTED(C_VerifyRecover);
    KESTRUNE_NOT_SUPPORTED(C_DigestEncryptUpdate);
    KESTRUNE_NOT_SUPPORTED(C_DecryptDigestUpdate);
    KESTRUNE_NOT_SUPPORTED(C_SignEncryptUpdate);
    KESTRUNE_NOT_SUPPORTED(C_DecryptVerifyUpdate);
    KESTRUNE_NOT_SUPPORTED(C_GenerateKey);
    list.C_GenerateKeyPair = generateKeyPair;
    KESTRUNE_NOT_SUPPORTED(C_WrapKey);
    KESTRUNE_NOT_SUPPORTED(C_UnwrapKey);
    KESTRUNE_NOT_SUPPORTED(C_DeriveKey);
    list.C_SeedRandom = seedRandom;
    list.C_GenerateRandom = generateRandom;
    list.C_GetFunctionStatus = notParallel;
    list.C_CancelFunction = notParallel;
    KESTRUNE_NOT_SUPPORTED(C_WaitForSlotEvent);
    return list;
}
#undef KESTRUNE_NOT_SUPPORTED

// Constant: a caller may ask for the list before any constructor of ours ran.
constinit CK_FUNCTION_LIST gFunctionList = makeFunctionList();

CK_RV getFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    *out = &gFunctionList;
    return CKR_OK;
}

}  // namespace
}  // namespace kestrune::p11

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    return kestrune::p11::getFunctionList(list);
}
