// The software token's device library: a first cut with connections and
// random bytes over a store that is created on first connect.
#include <ksv_api.h>

#include <openssl/rand.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>

namespace {

// Hands out numbered connections to a SQLite-backed token and fills buffers with OpenSSL random
// bytes. KSV_Initialize must come before KSV_Connect, whose first success opens the store; later
// connects share that one database handle. Disconnecting drops only the handle number, so the
// store stays open until KSV_Finalize. One mutex guards the flag, the database pointer, the handle
// counter and the set of live handles.
constexpr int kSchemaVersion = 1;

std::mutex gMutex;
bool gInitialized = false;
sqlite3 *gStore = nullptr;
uint32_t gNextHandle = 1;
std::unordered_set<uint32_t> gConnections;

// A variable set to an empty string counts as unset. KSV_SOFT_STORE names the file itself, while
// the others name a base folder: HOME=/home/u gives /home/u/.local/share/ksv-soft/token.db.
std::string storePath() {
    if (const char *explicitPath = std::getenv("KSV_SOFT_STORE"); explicitPath && *explicitPath) return explicitPath;
    std::string base;
    if (const char *data = std::getenv("XDG_DATA_HOME"); data && *data) {
        base = data;
    } else if (const char *home = std::getenv("HOME"); home && *home) {
        base = std::string(home) + "/.local/share";
    } else {
        base = ".";
    }
    return base + "/ksv-soft/token.db";
}

// Opens the store once per process, creating it with its schema.
uint32_t openStoreLocked() {
    if (gStore) return KSV_OK;
    const std::filesystem::path path = storePath();
    std::error_code error;
    // The error is not checked here: if the folder is still missing, the open below fails and
    // yields KSV_E_STORE.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it must be closed;
        // closing null does nothing.
        sqlite3_close(db);
        return KSV_E_STORE;
    }
    // Set before the schema script, which may have to wait for another process's lock.
    sqlite3_busy_timeout(db, 5000);
    const std::string schema = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                               "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
                               "INSERT OR IGNORE INTO meta(key, value) VALUES('schema_version', " +
                               std::to_string(kSchemaVersion) + ");";
    if (sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return KSV_E_STORE;
    }
    // Published only once the schema is in place, so a failed attempt leaves gStore null and the
    // next connect tries again.
    gStore = db;
    return KSV_OK;
}

// Takes gMutex itself, so a caller already holding it would deadlock.
bool isConnected(uint32_t handle) {
    std::lock_guard lock(gMutex);
    return gConnections.count(handle) != 0;
}

}  // namespace

extern "C" {

KSV_EXPORT uint32_t KSV_CALL KSV_Initialize(uint32_t) {
    std::lock_guard lock(gMutex);
    gInitialized = true;
    return KSV_OK;
}

KSV_EXPORT uint32_t KSV_CALL KSV_Finalize(void) {
    std::lock_guard lock(gMutex);
    // gNextHandle is not reset, so a handle from before is not soon issued again after a new
    // KSV_Initialize.
    gConnections.clear();
    if (gStore) sqlite3_close(gStore);
    gStore = nullptr;
    gInitialized = false;
    return KSV_OK;
}

KSV_EXPORT uint32_t KSV_CALL KSV_Connect(uint32_t, uint32_t *handle) {
    if (!handle) return KSV_E_BAD_ARGUMENT;
    std::lock_guard lock(gMutex);
    if (!gInitialized) return KSV_E_NOT_INITIALIZED;
    if (const uint32_t status = openStoreLocked(); status != KSV_OK) return status;
    const uint32_t issued = gNextHandle++;
    // Zero is never issued: after 4294967295 the counter wraps to 0 and moves on to 1.
    if (gNextHandle == 0) gNextHandle = 1;
    gConnections.insert(issued);
    *handle = issued;
    return KSV_OK;
}

KSV_EXPORT uint32_t KSV_CALL KSV_Disconnect(uint32_t handle, uint32_t) {
    std::lock_guard lock(gMutex);
    return gConnections.erase(handle) ? KSV_OK : KSV_E_BAD_HANDLE;
}

KSV_EXPORT uint32_t KSV_CALL KSV_GenRandom(uint32_t handle, uint8_t *buf, uint32_t len) {
    if (!isConnected(handle)) return KSV_E_BAD_HANDLE;
    // A zero length succeeds even with a null buffer, but only on a live handle.
    if (len == 0) return KSV_OK;
    if (!buf) return KSV_E_BAD_ARGUMENT;
    return RAND_bytes(buf, static_cast<int>(len)) == 1 ? KSV_OK : KSV_E_CRYPTO;
}

}  // extern "C"
