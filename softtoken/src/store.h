// The software token's store: one SQLite database per token.
//
// Everything that touches SQL lives behind this interface; the rest of the
// token sees records. The store never sees a plaintext private key or PIN:
// private keys arrive sealed, PINs as salted verifiers.
//
// Durability: the database runs in WAL mode with synchronous=FULL, and every
// change happens inside a WriteTransaction (BEGIN IMMEDIATE), so a crash at
// any instant leaves the store as it was before or after the operation.
// Several processes share one store through SQLite's locking; a lock that is
// not granted within the busy timeout is KSV_E_BUSY, never a partial write.
#pragma once

#include "commit_watch.h"
#include "token_crypto.h"

#include "common/home.h"
#include "common/sqlite.h"

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ksvsoft {

// Version 1 was a store without token data (a meta table only); version 2
// kept PBKDF2 verifiers and the token key sealed directly under each PIN's
// key. Version 3 records each verifier's KDF and gives each PIN a key pair.
// Version 4 records when each container number was freed.
inline constexpr int kSchemaVersion = 4;
inline constexpr uint64_t kDefaultCapacity = uint64_t{64} * 1024;
inline constexpr int kBusyTimeoutMs = 10000;
// The highest container number a key object's path can carry.
inline constexpr uint32_t kMaxContainerNumber = 0x3FFF;

// A path as stored: 16 id bytes, then the level as u32 little-endian.
using PathKey = std::array<uint8_t, 20>;
using Bytes = std::vector<uint8_t>;

// What an object row holds.
enum class ObjectKind : int64_t { Data = 1, PublicKey = 2, PrivateKey = 3 };

struct PinRecord {
    uint32_t pinType = 0;
    Bytes salt;
    Bytes verifier;
    KdfParams kdf;
    uint32_t maxTries = 0;  // 0: no limit
    uint32_t triesLeft = 0;
    // With a key pair: the token key wrapped for `publicKey`, whose private
    // half `sealedPrivateKey` is sealed under this PIN's key. Without one (a
    // record from before version 3): the token key sealed under the PIN's key.
    Bytes wrappedKey;
    Bytes publicKey;
    Bytes sealedPrivateKey;

    [[nodiscard]] bool blocked() const { return maxTries != 0 && triesLeft == 0; }
    [[nodiscard]] bool hasKeyPair() const { return !publicKey.empty(); }
};

// A sealed private key as stored, for re-sealing under a new token key.
struct SealedKey {
    PathKey path{};
    Bytes sealed;
};

struct AppRecord {
    Bytes name;
    Bytes epoch;  // random per format: a login made before a new format is void
};

struct ObjectRecord {
    ObjectKind kind = ObjectKind::Data;
    uint32_t container = 0;
    Bytes data;
    uint64_t stamp = 0;  // changes whenever the object is written
};

struct ObjectSummary {
    PathKey path{};
    ObjectKind kind = ObjectKind::Data;
    uint32_t container = 0;
    uint64_t size = 0;
};

// What a login check reads, in one statement: the application's format
// epoch, each PIN's counter, and optionally the stamp of a private key.
struct LoginSnapshot {
    std::optional<Bytes> epoch;
    std::array<std::optional<PinRecord>, 2> pins;  // counters only: no salt, verifier or wrapped key
    std::optional<uint64_t> privateKeyStamp;
};

struct ContainerRecord {
    uint32_t number = 0;
    Bytes name;
};

using SqliteHandle = kestrune::common::SqlitePtr;
using StatementHandle = kestrune::common::SqliteStmtPtr;

class Store;

// BEGIN IMMEDIATE on construction; rolls back on destruction unless
// committed. status() is the result of the begin. Every transaction also
// carries the try counters this process still owes (see oweTryRestore): a
// commit that succeeds has paid them.
class WriteTransaction {
public:
    explicit WriteTransaction(Store &store);
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;
    ~WriteTransaction();

    [[nodiscard]] uint32_t status() const { return status_; }
    [[nodiscard]] uint32_t commit();

private:
    Store &store_;
    uint32_t status_;
    bool open_ = false;
    // Which owed restores this transaction carries (one per PIN type).
    std::array<bool, 2> carried_{};
};

class Store {
public:
    // Opens the store at `path`, creating it (and its folder) when `create` is
    // set, and brings its schema up to date. The store is used only if its
    // folder belongs to the effective user and nobody else may write in it,
    // no folder above it can be changed by another account (folder_chain.h),
    // and it (and any -wal or -shm file beside it) is a regular file of that
    // user with no group or other permission bits, at least a database
    // header long, and not a symbolic link; otherwise KSV_E_STORE, with the
    // reason on standard error. The files are examined with fstatat, never
    // opened: closing a descriptor of a file that SQLite has open would drop
    // its locks. A new store is made whole under a temporary name and then
    // linked into place. Missing and not `create`: KSV_E_FILE_NOT_FOUND. A
    // store opened with `create` is the process's own connection: it keeps
    // the store's commit watch (commit_watch.h), closed after its own
    // connection, so it must be closed after every other connection of the
    // process on the store (the readers).
    [[nodiscard]] static uint32_t open(const std::string &path, bool create, std::unique_ptr<Store> &out);

    // Where the store lives, always an absolute path (see storePathFrom);
    // none: KSV_E_STORE, with the reason on standard error.
    [[nodiscard]] static uint32_t defaultPath(std::string &out);

    // The capacity setting KSV_SOFT_CAPACITY: decimal bytes, optionally
    // followed by K or M. Unset: kDefaultCapacity. Malformed: false.
    [[nodiscard]] static bool capacitySetting(uint64_t &bytes);
    [[nodiscard]] static bool parseCapacity(const char *text, uint64_t &bytes);

    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;
    ~Store();

    [[nodiscard]] uint32_t schemaVersion(int64_t &version);
    [[nodiscard]] uint32_t usedBytes(uint64_t &bytes);

    // Token life.
    [[nodiscard]] uint32_t wipeToken();
    [[nodiscard]] uint32_t setTryMaximums(uint32_t adminMax, uint32_t userMax);
    [[nodiscard]] uint32_t tryMaximums(uint32_t &adminMax, uint32_t &userMax);
    [[nodiscard]] uint32_t saveDeviceKey(const Bytes &salt, const Bytes &verifier, const KdfParams &kdf);
    [[nodiscard]] uint32_t loadApp(std::optional<AppRecord> &app);
    [[nodiscard]] uint32_t saveApp(const AppRecord &app);

    // PINs.
    [[nodiscard]] uint32_t loadPin(uint32_t pinType, std::optional<PinRecord> &pin);
    [[nodiscard]] uint32_t savePin(const PinRecord &pin);
    [[nodiscard]] uint32_t setTriesLeft(uint32_t pinType, uint32_t triesLeft);

    // A PIN judged right gives back the tries its judgement cost, and those
    // that wrong guesses before it had cost: `record` as it stood after the
    // decrement. The restore is owed by this process from then on and made
    // by every later write transaction until one of them commits, adding
    // what was owed (at most up to the maximum) to the counter then stored,
    // so that guesses counted meanwhile stay counted; a counter that other
    // guesses blocked meanwhile stays blocked. It applies only to the record
    // it was owed for: a PIN changed meanwhile has a counter of its own. A
    // process that ends first has spent the try.
    void oweTryRestore(const PinRecord &record);
    // Whether `pinType`'s counter stands at 0 only because this process's
    // right PIN took its last try and the restore is not written yet: the
    // PIN is not blocked then, for this process's login.
    [[nodiscard]] bool owesUnblock(uint32_t pinType) const;

    [[nodiscard]] uint32_t loginSnapshot(const PathKey *privateKeyPath, LoginSnapshot &out);

    // Containers.
    [[nodiscard]] uint32_t findContainer(const Bytes &name, std::optional<uint32_t> &number);
    [[nodiscard]] uint32_t containerExists(uint32_t number, bool &found);
    // Container numbers come back as late as possible: the next one is one
    // past the highest ever issued (kept in `meta` as 'highest_container'; a
    // store without that row counts from its highest container) while that
    // is at most `highest`; after that, the number freed longest ago (each
    // freed number is kept in `freed_containers` with the order it was freed
    // in). All `highest` numbers in use: nullopt. insertContainer records
    // the number it was given as issued.
    [[nodiscard]] uint32_t nextContainerNumber(uint32_t highest, std::optional<uint32_t> &number);
    [[nodiscard]] uint32_t insertContainer(uint32_t number, const Bytes &name);
    // Deletes the container and every object that belongs to it, and
    // records its number as freed now.
    [[nodiscard]] uint32_t deleteContainer(uint32_t number);
    [[nodiscard]] uint32_t listContainers(std::vector<ContainerRecord> &out);

    // Objects. `size` is what the object counts against the capacity.
    [[nodiscard]] uint32_t loadObject(const PathKey &path, std::optional<ObjectRecord> &object);
    [[nodiscard]] uint32_t objectSummary(const PathKey &path, std::optional<ObjectSummary> &summary);
    // The bytes of the data object at `path`, handed to `visit` straight from
    // the row (valid during the call only) and its status returned; no data
    // object there: `found` is false and `visit` is not called.
    [[nodiscard]] uint32_t visitDataObject(const PathKey &path, bool &found,
                                           const std::function<uint32_t(const uint8_t *, size_t)> &visit);
    [[nodiscard]] uint32_t objectStamp(const PathKey &path, ObjectKind kind, std::optional<uint64_t> &stamp);
    // `containerKept`: the caller knows that an object already at `path` has
    // the container of `object` (data objects all have container 0).
    [[nodiscard]] uint32_t putObject(const PathKey &path, const ObjectRecord &object, uint64_t size,
                                     bool containerKept = false);
    [[nodiscard]] uint32_t deleteObject(const PathKey &path, bool &found);
    [[nodiscard]] uint32_t listObjects(std::vector<ObjectSummary> &out);

    // Secrets at rest.
    // The log2 cost of new verifiers, recorded when the store was made (or
    // brought to version 3): KSV_SOFT_KDF_COST then, else kDefaultKdfCost.
    [[nodiscard]] uint32_t kdfCost(uint32_t &logCost);
    // The setting KSV_SOFT_KDF_COST: a decimal log2 cost within
    // [kMinKdfCost, kMaxKdfCost]. Unset: kDefaultKdfCost. Malformed: false.
    [[nodiscard]] static bool kdfCostSetting(uint32_t &logCost);
    [[nodiscard]] uint32_t listSealedKeys(std::vector<SealedKey> &out);
    // Replaces the sealed bytes of the private key at `path`; its stamp stays,
    // since the key it holds is the same.
    [[nodiscard]] uint32_t resealKey(const PathKey &path, const Bytes &sealed);
    // Copies the WAL into the database and truncates it, so that no page a
    // change superseded stays readable in the WAL. Outside any transaction.
    // One that cannot finish (another connection still reads an older
    // snapshot) is owed until one succeeds.
    [[nodiscard]] uint32_t checkpointTruncate();
    // The owed truncating checkpoint, tried again without waiting for any
    // lock; nothing (and no cost) when none is owed. Outside any transaction.
    void retryOwedCheckpoint();

    [[nodiscard]] const std::string &path() const { return path_; }

    // The store's commit watch; null where there is none (a reader's
    // connection, Windows).
    [[nodiscard]] const CommitWatch *commitWatch() const { return watch_.get(); }

private:
    friend class WriteTransaction;
    Store(SqliteHandle db, std::string path);

    [[nodiscard]] uint32_t createSchema();
    [[nodiscard]] uint32_t upgradeToVersion3(int64_t fromVersion);
    // Records every number up to the highest issued that no container holds
    // as freed before any later one: a store from before version 4 kept no
    // such record.
    [[nodiscard]] uint32_t recordUnheldContainerNumbers();
    [[nodiscard]] uint32_t recordKdfCost();

    // The steps of open(): a checked database made a Store, and a new
    // store's file given its schema.
    [[nodiscard]] static uint32_t finishOpen(SqliteHandle db, const std::string &path, int busyMs,
                                             std::unique_ptr<Store> &out);
    [[nodiscard]] static uint32_t initialise(const std::string &path, int busyMs);
    [[nodiscard]] sqlite3_stmt *prepared(const char *sql);
    [[nodiscard]] uint32_t exec(const char *sql);
    // A statement without rows or bindings, prepared once and reused.
    [[nodiscard]] uint32_t execPrepared(const char *sql);

    // Raises the container counter to `number`, or to the highest container
    // held when none is given.
    [[nodiscard]] uint32_t noteIssuedContainer(std::optional<uint32_t> number);

    // The owed try restores, in the transaction just begun; `carried` tells
    // which were written. Not KSV_OK: the transaction itself is lost.
    [[nodiscard]] uint32_t carryOwedRestores(std::array<bool, 2> &carried);
    void paidOwedRestores(const std::array<bool, 2> &carried);

    SqliteHandle db_;
    std::string path_;
    std::vector<std::pair<const char *, StatementHandle>> statements_;
    std::unique_ptr<CommitWatch> watch_;
    int busyMs_ = kBusyTimeoutMs;

    struct OwedRestore {
        Bytes salt;
        Bytes verifier;
        uint32_t tries = 0;
        uint32_t leftAfterDecrement = 0;
    };
    std::array<std::optional<OwedRestore>, 2> owedRestores_;
    bool checkpointOwed_ = false;
};

// The store's path rule, which the tools share (see common/home.h).
using kestrune::common::StorePathSources;
using kestrune::common::storePathFrom;

// Maps an SQLite result to a device status. A fault of the storage itself
// has a status of its own: the disk full (SQLITE_FULL, or an I/O error
// whose cause was ENOSPC, EDQUOT or EFBIG) is KSV_E_DISK_FULL, a read-only
// database or file system KSV_E_READ_ONLY, any other I/O error
// KSV_E_IO_ERROR. `systemErrno` is what the failed system call left,
// consulted for I/O errors and failed opens only.
[[nodiscard]] uint32_t storageStatus(int extendedResult, int systemErrno);
// The same for the last failure on `db` (its extended code and errno).
[[nodiscard]] uint32_t storeStatus(int sqliteResult, sqlite3 *db);
// Without a connection to ask: the result code alone.
[[nodiscard]] uint32_t storeStatus(int sqliteResult);

// The stored form of a path and back.
[[nodiscard]] PathKey toPathKey(const uint8_t idBytes[16], uint32_t level);

}  // namespace ksvsoft
