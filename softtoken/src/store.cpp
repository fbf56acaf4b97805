#include "store.h"

#include <ksv_api.h>

#include "common/endian.h"
#include "common/folder_chain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

namespace ksvsoft {
namespace {

// The tables of a token. `meta` holds the schema version, the try maximums
// and the KDF cost of new verifiers; `device` the device key's verifier;
// `app` the one application; `pins` one row per PIN of the application;
// `objects` key and data objects by their 20-byte path, each with the bytes
// it counts against the capacity and a stamp that changes with every write.
// A verifier's `kdf` is 1 for PBKDF2-HMAC-SHA256 (`iterations` its count) or
// 2 for scrypt (`iterations` its N, with `kdf_r` and `kdf_p`).
// `freed_containers` holds every container number that was issued and is
// free again, with the order it was freed in (`freed_at`, higher is later).
constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS device(id INTEGER PRIMARY KEY CHECK(id = 1), salt BLOB NOT NULL,"
    " verifier BLOB NOT NULL, iterations INTEGER NOT NULL, kdf INTEGER NOT NULL DEFAULT 1,"
    " kdf_r INTEGER NOT NULL DEFAULT 0, kdf_p INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS app(id INTEGER PRIMARY KEY CHECK(id = 1), name BLOB NOT NULL,"
    " epoch BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS pins(pin_type INTEGER PRIMARY KEY, salt BLOB NOT NULL, verifier BLOB NOT NULL,"
    " iterations INTEGER NOT NULL, max_tries INTEGER NOT NULL, tries_left INTEGER NOT NULL,"
    " wrapped_key BLOB NOT NULL, kdf INTEGER NOT NULL DEFAULT 1, kdf_r INTEGER NOT NULL DEFAULT 0,"
    " kdf_p INTEGER NOT NULL DEFAULT 0, public_key BLOB NOT NULL DEFAULT x'',"
    " sealed_private_key BLOB NOT NULL DEFAULT x'');"
    "CREATE TABLE IF NOT EXISTS containers(number INTEGER PRIMARY KEY, name BLOB NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS objects(path BLOB PRIMARY KEY, kind INTEGER NOT NULL,"
    " container INTEGER NOT NULL, data BLOB NOT NULL, size INTEGER NOT NULL, stamp INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS objects_by_container ON objects(container);"
    "CREATE TABLE IF NOT EXISTS freed_containers(number INTEGER PRIMARY KEY, freed_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS freed_containers_by_age ON freed_containers(freed_at, number);";

// What version 3 adds to the tables of version 2. The defaults describe
// what a version-2 row is: a PBKDF2 verifier and no key pair.
constexpr const char *kVersion3Columns =
    "ALTER TABLE device ADD COLUMN kdf INTEGER NOT NULL DEFAULT 1;"
    "ALTER TABLE device ADD COLUMN kdf_r INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE device ADD COLUMN kdf_p INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE pins ADD COLUMN kdf INTEGER NOT NULL DEFAULT 1;"
    "ALTER TABLE pins ADD COLUMN kdf_r INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE pins ADD COLUMN kdf_p INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE pins ADD COLUMN public_key BLOB NOT NULL DEFAULT x'';"
    "ALTER TABLE pins ADD COLUMN sealed_private_key BLOB NOT NULL DEFAULT x'';";

constexpr uint32_t kDefaultTryMaximum = 6;

Bytes columnBytes(sqlite3_stmt *statement, int column) {
    const auto *data = static_cast<const uint8_t *>(sqlite3_column_blob(statement, column));
    const int size = sqlite3_column_bytes(statement, column);
    return data && size > 0 ? Bytes(data, data + size) : Bytes{};
}

uint32_t columnU32(sqlite3_stmt *statement, int column) {
    return static_cast<uint32_t>(sqlite3_column_int64(statement, column));
}

int bindBytes(sqlite3_stmt *statement, int index, const uint8_t *data, size_t size) {
    // A zero-length blob must still be a blob, not NULL.
    static const uint8_t kEmpty = 0;
    return sqlite3_bind_blob64(statement, index, size ? data : &kEmpty, size, SQLITE_TRANSIENT);
}

int bindBytes(sqlite3_stmt *statement, int index, const Bytes &bytes) {
    return bindBytes(statement, index, bytes.data(), bytes.size());
}

int bindPath(sqlite3_stmt *statement, int index, const PathKey &path) {
    return bindBytes(statement, index, path.data(), path.size());
}

// Resets a cached statement when the caller is done with it, on every path,
// so that no read transaction stays open behind a finished statement.
class StatementUse {
public:
    explicit StatementUse(sqlite3_stmt *statement) : statement_(statement) {}
    StatementUse(const StatementUse &) = delete;
    StatementUse &operator=(const StatementUse &) = delete;
    ~StatementUse() {
        if (statement_) {
            sqlite3_reset(statement_);
            sqlite3_clear_bindings(statement_);
        }
    }
    [[nodiscard]] bool ok() const { return statement_ != nullptr; }
    [[nodiscard]] sqlite3_stmt *get() const { return statement_; }
    [[nodiscard]] int step() const { return sqlite3_step(statement_); }

private:
    sqlite3_stmt *statement_;
};

// Runs a statement that returns no rows.
uint32_t runDone(const StatementUse &use) {
    const int rc = use.step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? KSV_OK : storeStatus(rc, sqlite3_db_handle(use.get()));
}

// Steps a statement that returns at most one row: `found` tells which.
uint32_t stepRow(const StatementUse &use, bool &found) {
    const int rc = use.step();
    if (rc == SQLITE_ROW) {
        found = true;
        return KSV_OK;
    }
    found = false;
    return rc == SQLITE_DONE ? KSV_OK : storeStatus(rc, sqlite3_db_handle(use.get()));
}

// How long a locked store is waited for: KSV_SOFT_BUSY_TIMEOUT (ms), else
// the default. A malformed setting is refused, not replaced.
bool busyTimeoutSetting(int &ms) {
    const char *setting = kestrune::common::setting("KSV_SOFT_BUSY_TIMEOUT");
    ms = kBusyTimeoutMs;
    if (!setting || !*setting) return true;
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(setting, &end, 10);
    if (errno != 0 || end == setting || *end != '\0' || value < 0 || value > 600000) return false;
    ms = static_cast<int>(value);
    return true;
}

#if defined(_WIN32)
// The store holds PIN verifiers and wrapped keys: only its owner may read
// it. A folder made for it is the owner's alone, and a new database file is
// created owner-only before SQLite opens it.
bool createPrivately(const std::filesystem::path &file) {
    std::error_code error;
    if (file.has_parent_path() && !std::filesystem::exists(file.parent_path(), error)) {
        std::filesystem::create_directories(file.parent_path(), error);
        if (error) return false;
        std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, error);
    }
    // Windows paths are wide; the C runtime's flags and its owner-only mode.
    const int fd = ::_wopen(file.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    return errno == EEXIST;
}
#else
// The store holds PIN verifiers and wrapped keys, so it is used only when
// nobody but its owner can read it or put something else in its place: the
// folder belongs to the effective user and nobody else may write in it, and
// no other account can change any folder above it (so nobody else can swap
// the store or its folder, or plant its -wal or -shm file, between a check
// and SQLite's open by name), and the store and its companions are regular
// files of that user with no group or other bits, reached without
// following a link. The files are only examined (fstatat), never opened:
// on POSIX, closing any descriptor of a file drops every lock the process
// holds on it, SQLite's included, and a reader connection opens the store
// while the process's own connection has it open.

// SQLite's database header; any real store is longer (its first page).
constexpr off_t kDatabaseHeaderSize = 100;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    FileDescriptor(FileDescriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// The reason goes to standard error, for the person who has to fix it; it
// names the file and what is wrong with it, nothing that it holds.
uint32_t refuseStore(const std::string &path, const std::string &reason) {
    std::fprintf(stderr, "ksv-soft: the token store %s is not used: %s\n", path.c_str(), reason.c_str());
    return KSV_E_STORE;
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A folder that is missing is made, with its parents; the folder of the
// store itself is then the user's alone.
bool makeFolder(const std::filesystem::path &folder) {
    std::error_code error;
    if (std::filesystem::exists(folder, error)) return true;
    std::filesystem::create_directories(folder, error);
    if (error) return false;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 error);
    return !error;
}

// The store's folder, with every link in its path resolved (SQLite is given
// a path without links, which its no-follow open insists on), opened and
// checked.
uint32_t openFolder(const std::string &storePath, const std::filesystem::path &folder, std::string &canonical,
                    FileDescriptor &out) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr), &std::free);
    if (!resolved) {
        if (errno == ENOENT) return KSV_E_FILE_NOT_FOUND;
        return refuseStore(storePath, std::string("its folder cannot be reached: ") + std::strerror(errno));
    }
    canonical = resolved.get();
    if (const std::optional<std::string> problem = kestrune::common::folderChainProblem(canonical))
        return refuseStore(storePath, "its folder cannot be trusted: " + *problem);
    FileDescriptor fd(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return refuseStore(storePath, std::string("its folder cannot be opened: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refuseStore(storePath, "its folder cannot be examined");
    if (st.st_uid != ::geteuid()) return refuseStore(storePath, "its folder " + canonical + " belongs to another account");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refuseStore(storePath, "its folder " + canonical + " can be written by group or others (mode " +
                                          modeText(st.st_mode) + ")");
    out = std::move(fd);
    return KSV_OK;
}

// One file of the store (the database, its -wal or its -shm) in the checked
// folder, examined without following a link and without opening it.
// Missing: `exists` is false and the status KSV_OK.
uint32_t checkStoreFile(int folder, const std::string &name, const std::string &storePath, bool isDatabase,
                        bool &exists) {
    exists = false;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return KSV_OK;
        return refuseStore(storePath, name + " cannot be examined: " + std::strerror(errno));
    }
    exists = true;
    if (S_ISLNK(st.st_mode)) return refuseStore(storePath, name + " is a symbolic link");
    if (!S_ISREG(st.st_mode)) return refuseStore(storePath, name + " is not a regular file");
    if (st.st_uid != ::geteuid()) return refuseStore(storePath, name + " belongs to another account");
    if ((st.st_mode & 077) != 0)
        return refuseStore(storePath, name + " is open to group or others (mode " + modeText(st.st_mode) +
                                          "; chmod 600 it if it is yours)");
    if (isDatabase && st.st_size < kDatabaseHeaderSize)
        return refuseStore(storePath, name + " is shorter than a database header (" +
                                          std::to_string(static_cast<long long>(st.st_size)) +
                                          " bytes): it is no store; move it away to start a new one");
    return KSV_OK;
}

// The store beside it: its companions must pass the same checks.
uint32_t checkCompanions(int folder, const std::string &name, const std::string &storePath) {
    for (const char *suffix : {"-wal", "-shm"}) {
        bool exists = false;
        if (const uint32_t status = checkStoreFile(folder, name + suffix, storePath, false, exists); status != KSV_OK)
            return status;
    }
    return KSV_OK;
}

// A new store is made whole under a private temporary name and then linked
// into place, so that the store's name never shows an empty or half-made
// database: a creator that dies leaves at most a stray temporary file.
class TemporaryStore {
public:
    TemporaryStore(int folder, std::string folderPath) : folder_(folder), folderPath_(std::move(folderPath)) {}
    TemporaryStore(const TemporaryStore &) = delete;
    TemporaryStore &operator=(const TemporaryStore &) = delete;
    ~TemporaryStore() {
        if (name_.empty()) return;
        for (const char *suffix : {"", "-wal", "-shm", "-journal"}) (void)::unlinkat(folder_, (name_ + suffix).c_str(), 0);
    }

    // Creates the empty file, 0600 (mkostemp's mode).
    bool create(const std::string &storeName) {
        std::string pattern = folderPath_ + "/." + storeName + ".new-XXXXXX";
        FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!fd.valid()) return false;
        name_ = pattern.substr(folderPath_.size() + 1);
        return true;
    }
    [[nodiscard]] std::string path() const { return folderPath_ + "/" + name_; }

    // Durable before it gets the store's name; an existing store of that
    // name (made by another process meanwhile) is kept and this one dropped.
    // The file is opened only while no connection has it open (initialise
    // has closed its own) and before it becomes the store: its descriptor
    // never closes under a lock of SQLite's.
    bool publish(const std::string &storeName) {
        if (!syncTemporary()) return false;
        if (::linkat(folder_, name_.c_str(), folder_, storeName.c_str(), 0) != 0) {
            if (errno == EEXIST) return true;
            // A file system without hard links: a rename that never replaces.
            if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return false;
            if (::renameat2(folder_, name_.c_str(), folder_, storeName.c_str(), RENAME_NOREPLACE) != 0)
                return errno == EEXIST;
            name_.clear();
        }
        return ::fsync(folder_) == 0;
    }

private:
    bool syncTemporary() const {
        const FileDescriptor fd(::openat(folder_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        return fd.valid() && ::fsync(fd.get()) == 0;
    }

    int folder_;
    std::string folderPath_;
    std::string name_;
};
#endif

uint32_t openDatabase(const std::string &path, SqliteHandle &out) {
    sqlite3 *raw = nullptr;
    // Never SQLITE_OPEN_CREATE: a missing file is made (privately) before.
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    SqliteHandle db(raw);
    if (rc != SQLITE_OK) return (rc & 0xFF) == SQLITE_CANTOPEN ? KSV_E_FILE_NOT_FOUND : KSV_E_STORE;
    out = std::move(db);
    return KSV_OK;
}

}  // namespace

namespace {

// An I/O error by what the system call said: a caller who can free space
// or remount is told so, rather than that the token is broken.
uint32_t ioErrorStatus(int systemErrno) {
    switch (systemErrno) {
    case ENOSPC:
    case EFBIG:
#if defined(EDQUOT)
    case EDQUOT:
#endif
        return KSV_E_DISK_FULL;
    case EROFS:
        return KSV_E_READ_ONLY;
    default:
        return KSV_E_IO_ERROR;
    }
}

}  // namespace

uint32_t storageStatus(int extendedResult, int systemErrno) {
    switch (extendedResult & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return KSV_OK;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return KSV_E_BUSY;
    case SQLITE_NOMEM:
        return KSV_E_NO_MEMORY;
    // The disk (SQLite sets no page limit of ours): the token's own
    // capacity is KSV_E_NO_ROOM, judged before anything is written.
    case SQLITE_FULL:
        return KSV_E_DISK_FULL;
    case SQLITE_READONLY:
        // A database moved or deleted under the connection is not read-only
        // storage but a store that is gone.
        return extendedResult == SQLITE_READONLY_DBMOVED ? KSV_E_STORE : KSV_E_READ_ONLY;
    case SQLITE_IOERR:
        return extendedResult == SQLITE_IOERR_NOMEM ? KSV_E_NO_MEMORY : ioErrorStatus(systemErrno);
    case SQLITE_CANTOPEN:
        return systemErrno == EROFS ? KSV_E_READ_ONLY : KSV_E_STORE;
    default:
        return KSV_E_STORE;
    }
}

namespace {

// What the failed system call said. SQLite's own record of it
// (sqlite3_system_errno) is often gone by the time the statement returns;
// the files keep theirs: the WAL's first (commits write there), then the
// database's (checkpoints do).
int failedCallErrno(sqlite3 *db) {
    if (const int recorded = sqlite3_system_errno(db); recorded != 0) return recorded;
    sqlite3_file *journal = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) == SQLITE_OK && journal &&
        journal->pMethods) {
        int value = 0;
        if (journal->pMethods->xFileControl(journal, SQLITE_FCNTL_LAST_ERRNO, &value) == SQLITE_OK && value != 0)
            return value;
    }
    int value = 0;
    return sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &value) == SQLITE_OK ? value : 0;
}

}  // namespace

uint32_t storeStatus(int sqliteResult, sqlite3 *db) {
    if (!db) return storeStatus(sqliteResult);
    // The connection's extended code belongs to its last failure, which is
    // this one when their primary codes agree.
    const int extended = sqlite3_extended_errcode(db);
    if ((extended & 0xFF) != (sqliteResult & 0xFF)) return storeStatus(sqliteResult);
    // A failed open is recorded by SQLite alone: no file holds its errno.
    const int primary = extended & 0xFF;
    if (primary == SQLITE_CANTOPEN) return storageStatus(extended, sqlite3_system_errno(db));
    return storageStatus(extended, primary == SQLITE_IOERR ? failedCallErrno(db) : 0);
}

uint32_t storeStatus(int sqliteResult) { return storageStatus(sqliteResult, 0); }

PathKey toPathKey(const uint8_t idBytes[16], uint32_t level) {
    PathKey key{};
    std::memcpy(key.data(), idBytes, 16);
    kestrune::common::storeU32(key.data() + 16, level);
    return key;
}

// The transaction's own statements are prepared once, like the others:
// every write of the token runs them.
WriteTransaction::WriteTransaction(Store &store) : store_(store), status_(store.execPrepared("BEGIN IMMEDIATE")) {
    open_ = status_ == KSV_OK;
    if (!open_) return;
    if (const uint32_t lost = store_.carryOwedRestores(carried_); lost != KSV_OK) {
        open_ = false;
        status_ = lost;
    }
}

WriteTransaction::~WriteTransaction() {
    if (open_) (void)store_.execPrepared("ROLLBACK");
}

uint32_t WriteTransaction::commit() {
    if (!open_) return status_ == KSV_OK ? KSV_E_STORE : status_;
    const uint32_t status = store_.execPrepared("COMMIT");
    if (status == KSV_OK) {
        open_ = false;
        store_.paidOwedRestores(carried_);
    }
    // A failed COMMIT leaves the transaction open; the destructor rolls it back.
    return status;
}

Store::Store(SqliteHandle db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

Store::~Store() {
    statements_.clear();  // finalize before the database closes
    db_.reset();
    // Only now, with the connection closed: closing the watch's descriptors
    // earlier would drop SQLite's locks on the files.
    watch_.reset();
}

uint32_t Store::defaultPath(std::string &out) {
    std::optional<std::string> path = kestrune::common::softTokenStorePath();
    if (!path) {
        std::fprintf(stderr, "ksv-soft: no absolute path for the token store: set KSV_SOFT_STORE, or HOME\n");
        return KSV_E_STORE;
    }
    out = std::move(*path);
    return KSV_OK;
}

bool Store::parseCapacity(const char *text, uint64_t &bytes) {
    if (!text || !*text || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text) return false;
    uint64_t scale = 1;
    if (*end == 'K' || *end == 'k') {
        scale = 1024;
        ++end;
    } else if (*end == 'M' || *end == 'm') {
        scale = uint64_t{1024} * 1024;
        ++end;
    }
    if (*end != '\0') return false;
    // Free room is reported as a u32.
    if (value > std::numeric_limits<uint32_t>::max() / scale) return false;
    bytes = value * scale;
    return true;
}

bool Store::capacitySetting(uint64_t &bytes) {
    const char *setting = kestrune::common::setting("KSV_SOFT_CAPACITY");
    if (!setting || !*setting) {
        bytes = kDefaultCapacity;
        return true;
    }
    return parseCapacity(setting, bytes);
}

uint32_t Store::open(const std::string &path, bool create, std::unique_ptr<Store> &out) {
    int busyMs = 0;
    if (!busyTimeoutSetting(busyMs)) return KSV_E_BAD_ARGUMENT;
#if defined(_WIN32)
    if (create && !createPrivately(std::filesystem::path(path))) return KSV_E_STORE;
    SqliteHandle db;
    if (const uint32_t status = openDatabase(path, db); status != KSV_OK)
        return create && status == KSV_E_FILE_NOT_FOUND ? KSV_E_STORE : status;
    return finishOpen(std::move(db), path, busyMs, out);
#else
    const std::filesystem::path file(path);
    const std::string name = file.filename().string();
    if (name.empty() || name == "." || name == "..") return refuseStore(path, "it names no file");
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    if (create && !makeFolder(folder)) return refuseStore(path, "its folder cannot be made");
    std::string canonical;
    FileDescriptor dir;
    if (const uint32_t status = openFolder(path, folder, canonical, dir); status != KSV_OK)
        return create && status == KSV_E_FILE_NOT_FOUND ? KSV_E_STORE : status;
    bool exists = false;
    if (const uint32_t status = checkStoreFile(dir.get(), name, path, true, exists); status != KSV_OK) return status;
    if (!exists) {
        if (!create) return KSV_E_FILE_NOT_FOUND;
        TemporaryStore fresh(dir.get(), canonical);
        if (!fresh.create(name)) return refuseStore(path, std::string("it cannot be created: ") + std::strerror(errno));
        if (const uint32_t status = initialise(fresh.path(), busyMs); status != KSV_OK) return status;
        if (!fresh.publish(name)) return refuseStore(path, std::string("it cannot be created: ") + std::strerror(errno));
        if (const uint32_t status = checkStoreFile(dir.get(), name, path, true, exists); status != KSV_OK)
            return status;
        if (!exists) return KSV_E_STORE;
    }
    if (const uint32_t status = checkCompanions(dir.get(), name, path); status != KSV_OK) return status;
    SqliteHandle db;
    if (const uint32_t status = openDatabase(canonical + "/" + name, db); status != KSV_OK) return status;
    if (const uint32_t status = finishOpen(std::move(db), path, busyMs, out); status != KSV_OK) return status;
    if (create) out->watch_ = CommitWatch::open(dir.get(), name);
    return KSV_OK;
#endif
}

uint32_t Store::finishOpen(SqliteHandle db, const std::string &path, int busyMs, std::unique_ptr<Store> &out) {
    sqlite3_busy_timeout(db.get(), busyMs);
    std::unique_ptr<Store> store(new Store(std::move(db), path));
    store->busyMs_ = busyMs;
    if (const uint32_t status = store->exec("PRAGMA journal_mode=WAL"); status != KSV_OK) return status;
    if (const uint32_t status = store->exec("PRAGMA synchronous=FULL"); status != KSV_OK) return status;
    if (const uint32_t status = store->exec("PRAGMA secure_delete=ON"); status != KSV_OK) return status;
    if (const uint32_t status = store->createSchema(); status != KSV_OK) return status;
    out = std::move(store);
    return KSV_OK;
}

uint32_t Store::initialise(const std::string &path, int busyMs) {
    SqliteHandle db;
    if (const uint32_t status = openDatabase(path, db); status != KSV_OK) return KSV_E_STORE;
    sqlite3_busy_timeout(db.get(), busyMs);
    Store store(std::move(db), path);
    // The schema is written through a rollback journal straight into the
    // file, and WAL is switched on last: the file alone is then the whole
    // store, whatever happens to the journal files.
    if (const uint32_t status = store.exec("PRAGMA synchronous=FULL"); status != KSV_OK) return status;
    if (const uint32_t status = store.exec("PRAGMA secure_delete=ON"); status != KSV_OK) return status;
    if (const uint32_t status = store.createSchema(); status != KSV_OK) return status;
    return store.exec("PRAGMA journal_mode=WAL");
}

uint32_t Store::createSchema() {
    // Most opens find the schema in place: check before taking the write lock.
    int64_t version = 0;
    if (schemaVersion(version) == KSV_OK && version == kSchemaVersion) return KSV_OK;

    WriteTransaction tx(*this);
    if (tx.status() != KSV_OK) return tx.status();
    // Read again under the write lock: another process may have upgraded
    // the store meanwhile.
    if (const uint32_t status = schemaVersion(version); status != KSV_OK) return status;
    if (version > kSchemaVersion) return KSV_E_STORE;  // made by a newer token
    if (version == kSchemaVersion) return KSV_OK;
    // Version 2's tables exist and gain their new columns; older stores get
    // the tables as they are now.
    if (version == 2) {
        if (const uint32_t status = exec(kVersion3Columns); status != KSV_OK) return status;
    }
    if (const uint32_t status = exec(kSchema); status != KSV_OK) return status;
    if (const uint32_t status = upgradeToVersion3(version); status != KSV_OK) return status;
    if (const uint32_t status = recordUnheldContainerNumbers(); status != KSV_OK) return status;
    return tx.commit();
}

uint32_t Store::recordUnheldContainerNumbers() {
    // Freed before anything recorded: at order 0, lowest number first.
    StatementUse use(prepared("WITH RECURSIVE top(h) AS (SELECT MIN(?1, COALESCE((SELECT value FROM meta"
                              " WHERE key = 'highest_container'), (SELECT MAX(number) FROM containers), 0))),"
                              " issued(n) AS (SELECT 1 WHERE (SELECT h FROM top) >= 1"
                              " UNION ALL SELECT n + 1 FROM issued WHERE n < (SELECT h FROM top))"
                              " INSERT OR IGNORE INTO freed_containers(number, freed_at)"
                              " SELECT n, 0 FROM issued WHERE n NOT IN (SELECT number FROM containers)"));
    if (!use.ok()) return KSV_E_STORE;
    sqlite3_bind_int64(use.get(), 1, kMaxContainerNumber);
    return runDone(use);
}

uint32_t Store::upgradeToVersion3(int64_t fromVersion) {
    if (const uint32_t status = recordKdfCost(); status != KSV_OK) return status;
    StatementUse use(prepared("INSERT OR REPLACE INTO meta(key, value) VALUES('schema_version', ?1)"));
    if (!use.ok()) return KSV_E_STORE;
    sqlite3_bind_int64(use.get(), 1, kSchemaVersion);
    if (const uint32_t status = runDone(use); status != KSV_OK) return status;
    // Version 2 kept its try maximums; before it there were none.
    if (fromVersion >= 2) return KSV_OK;
    return setTryMaximums(kDefaultTryMaximum, kDefaultTryMaximum);
}

uint32_t Store::recordKdfCost() {
    uint32_t logCost = 0;
    if (!kdfCostSetting(logCost)) return KSV_E_BAD_ARGUMENT;
    StatementUse use(prepared("INSERT OR IGNORE INTO meta(key, value) VALUES('kdf_cost', ?1)"));
    if (!use.ok()) return KSV_E_STORE;
    sqlite3_bind_int64(use.get(), 1, logCost);
    return runDone(use);
}

bool Store::kdfCostSetting(uint32_t &logCost) {
    const char *setting = kestrune::common::setting("KSV_SOFT_KDF_COST");
    logCost = kDefaultKdfCost;
    if (!setting || !*setting) return true;
    if (setting[0] < '0' || setting[0] > '9') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(setting, &end, 10);
    if (errno != 0 || *end != '\0' || value < kMinKdfCost || value > kMaxKdfCost) return false;
    logCost = static_cast<uint32_t>(value);
    return true;
}

uint32_t Store::kdfCost(uint32_t &logCost) {
    logCost = kDefaultKdfCost;
    StatementUse use(prepared("SELECT value FROM meta WHERE key = 'kdf_cost'"));
    if (!use.ok()) return KSV_E_STORE;
    bool found = false;
    if (const uint32_t status = stepRow(use, found); status != KSV_OK) return status;
    if (!found) return KSV_OK;
    const int64_t value = sqlite3_column_int64(use.get(), 0);
    // A cost outside the range is a damaged store, not a reason to run for ever.
    if (value < kMinKdfCost || value > kMaxKdfCost) return KSV_E_STORE;
    logCost = static_cast<uint32_t>(value);
    return KSV_OK;
}

uint32_t Store::listSealedKeys(std::vector<SealedKey> &out) {
    out.clear();
    StatementUse use(prepared("SELECT path, data FROM objects WHERE kind = 3 ORDER BY path"));
    if (!use.ok()) return KSV_E_STORE;
    for (;;) {
        const int rc = use.step();
        if (rc == SQLITE_DONE) return KSV_OK;
        if (rc != SQLITE_ROW) return storeStatus(rc, db_.get());
        SealedKey key;
        const Bytes path = columnBytes(use.get(), 0);
        if (path.size() != key.path.size()) return KSV_E_STORE;
        std::memcpy(key.path.data(), path.data(), path.size());
        key.sealed = columnBytes(use.get(), 1);
        out.push_back(std::move(key));
    }
}

uint32_t Store::resealKey(const PathKey &path, const Bytes &sealed) {
    StatementUse use(prepared("UPDATE objects SET data = ?2 WHERE path = ?1 AND kind = 3"));
    if (!use.ok()) return KSV_E_STORE;
    bindPath(use.get(), 1, path);
    bindBytes(use.get(), 2, sealed);
    return runDone(use);
}

uint32_t Store::checkpointTruncate() {
    int logFrames = 0;
    int copiedFrames = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &copiedFrames);
    checkpointOwed_ = rc != SQLITE_OK;
    return storeStatus(rc, db_.get());
}

void Store::oweTryRestore(const PinRecord &record) {
    if (record.pinType > 1) return;
    if (record.maxTries == 0 || record.triesLeft >= record.maxTries) {
        owedRestores_[record.pinType].reset();
        return;
    }
    owedRestores_[record.pinType] =
        OwedRestore{record.salt, record.verifier, record.maxTries - record.triesLeft, record.triesLeft};
}

bool Store::owesUnblock(uint32_t pinType) const {
    return pinType < 2 && owedRestores_[pinType] && owedRestores_[pinType]->leftAfterDecrement == 0;
}

uint32_t Store::carryOwedRestores(std::array<bool, 2> &carried) {
    carried = {false, false};
    for (uint32_t pinType = 0; pinType < 2; ++pinType) {
        const std::optional<OwedRestore> &owed = owedRestores_[pinType];
        if (!owed) continue;
        // A counter that others brought to 0 since stays blocked; one that
        // this PIN's own judgement took to 0 cannot have moved since (every
        // guess at 0 is refused uncounted) and is filled again.
        StatementUse use(prepared("UPDATE pins SET tries_left = MIN(max_tries, tries_left + ?4)"
                                  " WHERE pin_type = ?1 AND salt = ?2 AND verifier = ?3 AND max_tries != 0"
                                  " AND (tries_left > 0 OR ?5 = 0)"));
        if (!use.ok()) continue;
        sqlite3_bind_int64(use.get(), 1, pinType);
        bindBytes(use.get(), 2, owed->salt);
        bindBytes(use.get(), 3, owed->verifier);
        sqlite3_bind_int64(use.get(), 4, owed->tries);
        sqlite3_bind_int64(use.get(), 5, owed->leftAfterDecrement);
        const int rc = use.step();
        if (rc == SQLITE_DONE) {
            carried[pinType] = true;
            continue;
        }
        // The owed restore never costs the operation its transaction; one
        // that SQLite rolled back whole is lost, and so is the operation.
        if (sqlite3_get_autocommit(db_.get())) return storeStatus(rc, db_.get());
    }
    return KSV_OK;
}

void Store::paidOwedRestores(const std::array<bool, 2> &carried) {
    for (uint32_t pinType = 0; pinType < 2; ++pinType) {
        if (carried[pinType]) owedRestores_[pinType].reset();
    }
}

void Store::retryOwedCheckpoint() {
    if (!checkpointOwed_) return;
    // It never makes an operation wait: a reader still in the way leaves
    // it owed for the next one.
    sqlite3_busy_timeout(db_.get(), 0);
    (void)checkpointTruncate();
    sqlite3_busy_timeout(db_.get(), busyMs_);
}

sqlite3_stmt *Store::prepared(const char *sql) {
    for (auto &[text, statement] : statements_) {
        if (text == sql) return statement.get();
    }
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    statements_.emplace_back(sql, StatementHandle(raw));
    return raw;
}

uint32_t Store::exec(const char *sql) {
    return storeStatus(sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr), db_.get());
}

uint32_t Store::execPrepared(const char *sql) {
    const StatementUse use(prepared(sql));
    if (!use.ok()) return exec(sql);
    const int rc = use.step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? KSV_OK : storeStatus(rc, db_.get());
}

uint32_t Store::schemaVersion(int64_t &version) {
    version = 0;
    StatementUse use(prepared("SELECT value FROM meta WHERE key = 'schema_version'"));
    if (!use.ok()) return KSV_OK;  // no meta table yet: version 0
    bool found = false;
    if (const uint32_t status = stepRow(use, found); status != KSV_OK) return status;
    if (found) version = sqlite3_column_int64(use.get(), 0);
    return KSV_OK;
}

uint32_t Store::usedBytes(uint64_t &bytes) {
    StatementUse use(prepared("SELECT COALESCE(SUM(size), 0) FROM objects"));
    if (!use.ok()) return KSV_E_STORE;
    bool found = false;
    if (const uint32_t status = stepRow(use, found); status != KSV_OK) return status;
    bytes = found ? static_cast<uint64_t>(sqlite3_column_int64(use.get(), 0)) : 0;
    return KSV_OK;
}

uint32_t Store::wipeToken() {
    // The container counter outlives a format: callers keep key records
    // across one, and such a record must not reach a key made after it.
    if (const uint32_t status = noteIssuedContainer(std::nullopt); status != KSV_OK) return status;
    {
        // Every number the format frees, freed now, lowest first.
        StatementUse use(prepared("INSERT OR REPLACE INTO freed_containers(number, freed_at) SELECT number,"
                                  " (SELECT COALESCE(MAX(freed_at), 0) FROM freed_containers) + number FROM containers"));
        if (!use.ok()) return KSV_E_STORE;
        if (const uint32_t status = runDone(use); status != KSV_OK) return status;
    }
    return exec("DELETE FROM objects; DELETE FROM containers; DELETE FROM pins; DELETE FROM app; DELETE FROM device;");
}

uint32_t Store::setTryMaximums(uint32_t adminMax, uint32_t userMax) {
    StatementUse use(prepared("INSERT OR REPLACE INTO meta(key, value) VALUES('admin_max_tries', ?1),"
                              " ('user_max_tries', ?2)"));
    if (!use.ok()) return KSV_E_STORE;
    sqlite3_bind_int64(use.get(), 1, adminMax);
    sqlite3_bind_int64(use.get(), 2, userMax);
    return runDone(use);
}

uint32_t Store::tryMaximums(uint32_t &adminMax, uint32_t &userMax) {
    adminMax = kDefaultTryMaximum;
    userMax = kDefaultTryMaximum;
    StatementUse use(prepared("SELECT key, value FROM meta WHERE key IN ('admin_max_tries', 'user_max_tries')"));
    if (!use.ok()) return KSV_E_STORE;
    for (;;) {
        const int rc = use.step();
        if (rc == SQLITE_DONE) return KSV_OK;
        if (rc != SQLITE_ROW) return storeStatus(rc, db_.get());
        const auto *key = reinterpret_cast<const char *>(sqlite3_column_text(use.get(), 0));
        const uint32_t value = columnU32(use.get(), 1);
        if (key && std::strcmp(key, "admin_max_tries") == 0) adminMax = value;
        if (key && std::strcmp(key, "user_max_tries") == 0) userMax = value;
    }
}

uint32_t Store::saveDeviceKey(const Bytes &salt, const Bytes &verifier, const KdfParams &kdf) {
    StatementUse use(prepared("INSERT OR REPLACE INTO device(id, salt, verifier, iterations, kdf, kdf_r, kdf_p)"
                              " VALUES(1, ?1, ?2, ?3, ?4, ?5, ?6)"));
    if (!use.ok()) return KSV_E_STORE;
    bindBytes(use.get(), 1, salt);
    bindBytes(use.get(), 2, verifier);
    sqlite3_bind_int64(use.get(), 3, static_cast<int64_t>(kdf.cost));
    sqlite3_bind_int64(use.get(), 4, static_cast<int64_t>(kdf.kind));
    sqlite3_bind_int64(use.get(), 5, kdf.blockSize);
    sqlite3_bind_int64(use.get(), 6, kdf.parallelism);
    return runDone(use);
}

uint32_t Store::loadApp(std::optional<AppRecord> &app) {
    app.reset();
    StatementUse use(prepared("SELECT name, epoch FROM app WHERE id = 1"));
    if (!use.ok()) return KSV_E_STORE;
    bool found = false;
    if (const uint32_t status = stepRow(use, found); status != KSV_OK) return status;
    if (found) app = AppRecord{columnBytes(use.get(), 0), columnBytes(use.get(), 1)};
    return KSV_OK;
}

uint32_t Store::saveApp(const AppRecord &app) {
    StatementUse use(prepared("INSERT OR REPLACE INTO app(id, name, epoch) VALUES(1, ?1, ?2)"));
    if (!use.ok()) return KSV_E_STORE;
    bindBytes(use.get(), 1, app.name);
    bindBytes(use.get(), 2, app.epoch);
    return runDone(use);
}

uint32_t Store::loadPin(uint32_t pinType, std::optional<PinRecord> &pin) {
    pin.reset();
    StatementUse use(prepared("SELECT salt, verifier, iterations, max_tries, tries_left, wrapped_key, kdf, kdf_r,"
                              " kdf_p, public_key, sealed_private_key FROM pins WHERE pin_type = ?1"));
    if (!use.ok()) return KSV_E_STORE;
    sqlite3_bind_int64(use.get(), 1, pinType);
    bool found = false;
    if (const uint32_t status = stepRow(use, found); status != KSV_OK) return status;
    if (!found) return KSV_OK;
    PinRecord record;
    record.pinType = pinType;
    record.salt = columnBytes(use.get(), 0);
    record.verifier = columnBytes(use.get(), 1);
    const int64_t cost = sqlite3_column_int64(use.get(), 2);
    const int64_t kind = sqlite3_column_int64(use.get(), 6);
    const int64_t blockSize = sqlite3_column_int64(use.get(), 7);
    const int64_t parallelism = sqlite3_column_int64(use.get(), 8);
    // Numbers that do not fit their fields are a damaged record; saneKdfParams
    // judges the rest before any KDF runs.
    if (cost < 0 || blockSize < 0 || blockSize > UINT32_MAX || parallelism < 0 || parallelism > UINT32_MAX ||
        (kind != static_cast<int64_t>(KdfKind::Pbkdf2) && kind != static_cast<int64_t>(KdfKind::Scrypt)))
        return KSV_E_STORE;
    record.kdf.kind = static_cast<KdfKind>(kind);
    record.kdf.cost = static_cast<uint64_t>(cost);
    record.kdf.blockSize = static_cast<uint32_t>(blockSize);
    record.kdf.parallelism = static_cast<uint32_t>(parallelism);
    record.maxTries = columnU32(use.get(), 3);
    record.triesLeft = columnU32(use.get(), 4);
    record.wrappedKey = columnBytes(use.get(), 5);
    record.publicKey = columnBytes(use.get(), 9);
    record.sealedPrivateKey = columnBytes(use.get(), 10);
    pin = std::move(record);
    return KSV_OK;
}

uint32_t Store::savePin(const PinRecord &pin) {
    StatementUse use(prepared("INSERT OR REPLACE INTO pins(pin_type, salt, verifier, iterations, max_tries,"
                              " tries_left, wrapped_key, kdf, kdf_r, kdf_p, public_key, sealed_private_key)"
                              " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
    if (!use.ok()) return KSV_E_STORE;
    sqlite3_bind_int64(use.get(), 1, pin.pinType);
    bindBytes(use.get(), 2, pin.salt);
    bindBytes(use.get(), 3, pin.verifier);
    sqlite3_bind_int64(use.get(), 4, static_cast<int64_t>(pin.kdf.cost));
    sqlite3_bind_int64(use.get(), 5, pin.maxTries);
    sqlite3_bind_int64(use.get(), 6, pin.triesLeft);
    bindBytes(use.get(), 7, pin.wrappedKey);
    sqlite3_bind_int64(use.get(), 8, static_cast<int64_t>(pin.kdf.kind));
    sqlite3_bind_int64(use.get(), 9, pin.kdf.blockSize);
    sqlite3_bind_int64(use.get(), 10, pin.kdf.parallelism);
    bindBytes(use.get(), 11, pin.publicKey);
    bindBytes(use.get(), 12, pin.sealedPrivateKey);
    return runDone(use);
}

uint32_t Store::setTriesLeft(uint32_t pinType, uint32_t triesLeft) {
    StatementUse use(prepared("UPDATE pins SET tries_left = ?2 WHERE pin_type = ?1"));
    if (!use.ok()) return KSV_E_STORE;
    sqlite3_bind_int64(use.get(), 1, pinType);
    sqlite3_bind_int64(use.get(), 2, triesLeft);
    return runDone(use);
}

uint32_t Store::loginSnapshot(const PathKey *privateKeyPath, LoginSnapshot &out) {
    out = LoginSnapshot{};
    StatementUse use(prepared("SELECT (SELECT epoch FROM app WHERE id = 1),"
                              " (SELECT max_tries FROM pins WHERE pin_type = 0),"
                              " (SELECT tries_left FROM pins WHERE pin_type = 0),"
                              " (SELECT max_tries FROM pins WHERE pin_type = 1),"
                              " (SELECT tries_left FROM pins WHERE pin_type = 1),"
                              " (SELECT stamp FROM objects WHERE path = ?1 AND kind = 3)"));
    if (!use.ok()) return KSV_E_STORE;
    if (privateKeyPath) bindPath(use.get(), 1, *privateKeyPath);
    bool found = false;
    if (const uint32_t status = stepRow(use, found); status != KSV_OK) return status;
    if (!found) return KSV_E_STORE;
    sqlite3_stmt *row = use.get();
    if (sqlite3_column_type(row, 0) != SQLITE_NULL) out.epoch = columnBytes(row, 0);
    for (int pinType = 0; pinType < 2; ++pinType) {
        if (sqlite3_column_type(row, 1 + 2 * pinType) == SQLITE_NULL) continue;
        PinRecord pin;
        pin.pinType = static_cast<uint32_t>(pinType);
        pin.maxTries = columnU32(row, 1 + 2 * pinType);
        pin.triesLeft = columnU32(row, 2 + 2 * pinType);
        out.pins[pinType] = std::move(pin);
    }
    if (sqlite3_column_type(row, 5) != SQLITE_NULL)
        out.privateKeyStamp = static_cast<uint64_t>(sqlite3_column_int64(row, 5));
    return KSV_OK;
}

uint32_t Store::findContainer(const Bytes &name, std::optional<uint32_t> &number) {
    number.reset();
    StatementUse use(prepared("SELECT number FROM containers WHERE name = ?1"));
    if (!use.ok()) return KSV_E_STORE;
    bindBytes(use.get(), 1, name);
    bool found = false;
    if (const uint32_t status = stepRow(use, found); status != KSV_OK) return status;
    if (found) number = columnU32(use.get(), 0);
    return KSV_OK;
}

uint32_t Store::containerExists(uint32_t number, bool &found) {
    StatementUse use(prepared("SELECT 1 FROM containers WHERE number = ?1"));
    if (!use.ok()) return KSV_E_STORE;
    sqlite3_bind_int64(use.get(), 1, number);
    return stepRow(use, found);
}

uint32_t Store::nextContainerNumber(uint32_t highest, std::optional<uint32_t> &number) {
    number.reset();
    // One past the highest number ever issued, so that a record of a
    // destroyed container never reaches the keys of a later one. A store
    // that predates the counter starts from the highest number it holds.
    StatementUse use(prepared("SELECT COALESCE((SELECT value FROM meta WHERE key = 'highest_container'),"
                              " (SELECT MAX(number) FROM containers), 0)"));
    if (!use.ok()) return KSV_E_STORE;
    bool found = false;
    if (const uint32_t status = stepRow(use, found); status != KSV_OK) return status;
    if (!found) return KSV_E_STORE;
    const int64_t issued = sqlite3_column_int64(use.get(), 0);
    if (issued >= 0 && issued < static_cast<int64_t>(highest)) {
        number = static_cast<uint32_t>(issued + 1);
        return KSV_OK;
    }
    // Every number has been issued: the one freed longest ago comes back,
    // so a record kept from a destroyed container meets a new key only
    // after every other free number has been issued since.
    StatementUse freed(prepared("SELECT number FROM freed_containers WHERE number BETWEEN 1 AND ?1"
                                " AND number NOT IN (SELECT number FROM containers) ORDER BY freed_at, number LIMIT 1"));
    if (!freed.ok()) return KSV_E_STORE;
    sqlite3_bind_int64(freed.get(), 1, highest);
    if (const uint32_t status = stepRow(freed, found); status != KSV_OK) return status;
    if (found) number = columnU32(freed.get(), 0);
    return KSV_OK;
}

uint32_t Store::noteIssuedContainer(std::optional<uint32_t> number) {
    // Never lowers the counter. Without a number, the highest one the
    // containers hold is kept before they are deleted.
    StatementUse use(prepared("INSERT INTO meta(key, value) SELECT 'highest_container', v FROM"
                              " (SELECT COALESCE(?1, (SELECT MAX(number) FROM containers)) AS v) WHERE v IS NOT NULL"
                              " ON CONFLICT(key) DO UPDATE SET value = excluded.value WHERE excluded.value > meta.value"));
    if (!use.ok()) return KSV_E_STORE;
    if (number) sqlite3_bind_int64(use.get(), 1, *number);
    return runDone(use);
}

uint32_t Store::insertContainer(uint32_t number, const Bytes &name) {
    {
        StatementUse use(prepared("INSERT INTO containers(number, name) VALUES(?1, ?2)"));
        if (!use.ok()) return KSV_E_STORE;
        sqlite3_bind_int64(use.get(), 1, number);
        bindBytes(use.get(), 2, name);
        const int rc = use.step();
        if ((rc & 0xFF) == SQLITE_CONSTRAINT) return KSV_E_EXISTS;
        if (rc != SQLITE_DONE) return storeStatus(rc, db_.get());
    }
    {
        StatementUse use(prepared("DELETE FROM freed_containers WHERE number = ?1"));
        if (!use.ok()) return KSV_E_STORE;
        sqlite3_bind_int64(use.get(), 1, number);
        if (const uint32_t status = runDone(use); status != KSV_OK) return status;
    }
    return noteIssuedContainer(number);
}

uint32_t Store::deleteContainer(uint32_t number) {
    if (const uint32_t status = noteIssuedContainer(std::nullopt); status != KSV_OK) return status;
    {
        StatementUse use(prepared("DELETE FROM objects WHERE container = ?1 AND kind != 1"));
        if (!use.ok()) return KSV_E_STORE;
        sqlite3_bind_int64(use.get(), 1, number);
        if (const uint32_t status = runDone(use); status != KSV_OK) return status;
    }
    {
        StatementUse use(prepared("DELETE FROM containers WHERE number = ?1"));
        if (!use.ok()) return KSV_E_STORE;
        sqlite3_bind_int64(use.get(), 1, number);
        if (const uint32_t status = runDone(use); status != KSV_OK) return status;
        if (sqlite3_changes(db_.get()) == 0) return KSV_OK;
    }
    StatementUse use(prepared("INSERT OR REPLACE INTO freed_containers(number, freed_at)"
                              " VALUES(?1, (SELECT COALESCE(MAX(freed_at), 0) + 1 FROM freed_containers))"));
    if (!use.ok()) return KSV_E_STORE;
    sqlite3_bind_int64(use.get(), 1, number);
    return runDone(use);
}

uint32_t Store::listContainers(std::vector<ContainerRecord> &out) {
    out.clear();
    StatementUse use(prepared("SELECT number, name FROM containers ORDER BY number"));
    if (!use.ok()) return KSV_E_STORE;
    for (;;) {
        const int rc = use.step();
        if (rc == SQLITE_DONE) return KSV_OK;
        if (rc != SQLITE_ROW) return storeStatus(rc, db_.get());
        out.push_back({columnU32(use.get(), 0), columnBytes(use.get(), 1)});
    }
}

uint32_t Store::loadObject(const PathKey &path, std::optional<ObjectRecord> &object) {
    object.reset();
    StatementUse use(prepared("SELECT kind, container, data, stamp FROM objects WHERE path = ?1"));
    if (!use.ok()) return KSV_E_STORE;
    bindPath(use.get(), 1, path);
    bool found = false;
    if (const uint32_t status = stepRow(use, found); status != KSV_OK) return status;
    if (!found) return KSV_OK;
    ObjectRecord record;
    record.kind = static_cast<ObjectKind>(sqlite3_column_int64(use.get(), 0));
    record.container = columnU32(use.get(), 1);
    record.data = columnBytes(use.get(), 2);
    record.stamp = static_cast<uint64_t>(sqlite3_column_int64(use.get(), 3));
    object = std::move(record);
    return KSV_OK;
}

uint32_t Store::objectSummary(const PathKey &path, std::optional<ObjectSummary> &summary) {
    summary.reset();
    StatementUse use(prepared("SELECT kind, container, length(data) FROM objects WHERE path = ?1"));
    if (!use.ok()) return KSV_E_STORE;
    bindPath(use.get(), 1, path);
    bool found = false;
    if (const uint32_t status = stepRow(use, found); status != KSV_OK) return status;
    if (found) {
        summary = ObjectSummary{path, static_cast<ObjectKind>(sqlite3_column_int64(use.get(), 0)),
                                columnU32(use.get(), 1), static_cast<uint64_t>(sqlite3_column_int64(use.get(), 2))};
    }
    return KSV_OK;
}

uint32_t Store::visitDataObject(const PathKey &path, bool &found,
                                const std::function<uint32_t(const uint8_t *, size_t)> &visit) {
    StatementUse use(prepared("SELECT data FROM objects WHERE path = ?1 AND kind = 1"));
    if (!use.ok()) return KSV_E_STORE;
    bindPath(use.get(), 1, path);
    if (const uint32_t status = stepRow(use, found); status != KSV_OK || !found) return status;
    const auto *data = static_cast<const uint8_t *>(sqlite3_column_blob(use.get(), 0));
    const int size = sqlite3_column_bytes(use.get(), 0);
    return visit(data, data && size > 0 ? static_cast<size_t>(size) : 0);
}

uint32_t Store::objectStamp(const PathKey &path, ObjectKind kind, std::optional<uint64_t> &stamp) {
    stamp.reset();
    StatementUse use(prepared("SELECT stamp FROM objects WHERE path = ?1 AND kind = ?2"));
    if (!use.ok()) return KSV_E_STORE;
    bindPath(use.get(), 1, path);
    sqlite3_bind_int64(use.get(), 2, static_cast<int64_t>(kind));
    bool found = false;
    if (const uint32_t status = stepRow(use, found); status != KSV_OK) return status;
    if (found) stamp = static_cast<uint64_t>(sqlite3_column_int64(use.get(), 0));
    return KSV_OK;
}

uint32_t Store::putObject(const PathKey &path, const ObjectRecord &object, uint64_t size, bool containerKept) {
    // An existing object is updated in place: a replace would delete the row
    // and insert it under a new rowid, rewriting both indexes and the free
    // list, several pages more in the commit than the row's own. Its
    // container is set apart, and only when it differs: naming the column in
    // the update would rewrite the container index every time.
    {
        StatementUse use(prepared("INSERT INTO objects(path, kind, container, data, size, stamp)"
                                  " VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(path) DO UPDATE SET"
                                  " kind = excluded.kind, data = excluded.data, size = excluded.size,"
                                  " stamp = excluded.stamp"));
        if (!use.ok()) return KSV_E_STORE;
        bindPath(use.get(), 1, path);
        sqlite3_bind_int64(use.get(), 2, static_cast<int64_t>(object.kind));
        sqlite3_bind_int64(use.get(), 3, object.container);
        bindBytes(use.get(), 4, object.data);
        sqlite3_bind_int64(use.get(), 5, static_cast<int64_t>(size));
        sqlite3_bind_int64(use.get(), 6, static_cast<int64_t>(object.stamp));
        if (const uint32_t status = runDone(use); status != KSV_OK) return status;
    }
    if (containerKept) return KSV_OK;
    StatementUse use(prepared("UPDATE objects SET container = ?2 WHERE path = ?1 AND container != ?2"));
    if (!use.ok()) return KSV_E_STORE;
    bindPath(use.get(), 1, path);
    sqlite3_bind_int64(use.get(), 2, object.container);
    return runDone(use);
}

uint32_t Store::deleteObject(const PathKey &path, bool &found) {
    StatementUse use(prepared("DELETE FROM objects WHERE path = ?1"));
    if (!use.ok()) return KSV_E_STORE;
    bindPath(use.get(), 1, path);
    const uint32_t status = runDone(use);
    found = status == KSV_OK && sqlite3_changes(db_.get()) > 0;
    return status;
}

uint32_t Store::listObjects(std::vector<ObjectSummary> &out) {
    out.clear();
    StatementUse use(prepared("SELECT path, kind, container, size FROM objects ORDER BY path"));
    if (!use.ok()) return KSV_E_STORE;
    for (;;) {
        const int rc = use.step();
        if (rc == SQLITE_DONE) return KSV_OK;
        if (rc != SQLITE_ROW) return storeStatus(rc, db_.get());
        ObjectSummary summary;
        const Bytes path = columnBytes(use.get(), 0);
        if (path.size() == summary.path.size()) std::memcpy(summary.path.data(), path.data(), path.size());
        summary.kind = static_cast<ObjectKind>(sqlite3_column_int64(use.get(), 1));
        summary.container = columnU32(use.get(), 2);
        summary.size = static_cast<uint64_t>(sqlite3_column_int64(use.get(), 3));
        out.push_back(summary);
    }
}

}  // namespace ksvsoft
