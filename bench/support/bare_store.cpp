/*
 * Keeps blobs in a single SQLite table through three statements that are prepared once and reused.
 * The constructor opens the database, applies the settings, creates the table and only then
 * prepares, since preparing needs the table. Each operation binds its values, steps once and
 * resets, which leaves the statement ready for the next call. Errors in opening, preparing and
 * writing go through one check that ends the program.
 */
#include "bare_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestrune::bench {
namespace {

void check(int rc, sqlite3 *db, const char *what) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
    // Without a connection there is no message to ask for, so the text comes from the result code
    // alone.
    std::fprintf(stderr, "bench: bare store %s: %s\n", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    std::exit(1);
}

}  // namespace

namespace {

// A statement prepared to persist for the store's life.
common::SqliteStmtPtr prepare(sqlite3 *db, const char *sql, const char *what) {
    sqlite3_stmt *statement = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    common::SqliteStmtPtr owned(statement);
    check(rc, db, what);
    return owned;
}

}  // namespace

BareStore::BareStore(const std::string &path) {
    sqlite3 *db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(db);
    check(rc, db, "open");
    for (const char *sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA secure_delete=ON",
                            "CREATE TABLE IF NOT EXISTS blobs(key INTEGER PRIMARY KEY, data BLOB NOT NULL)"}) {
        check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
    }
    put_ = prepare(db, "INSERT OR REPLACE INTO blobs(key, data) VALUES(?1, ?2)", "prepare put");
    get_ = prepare(db, "SELECT data FROM blobs WHERE key = ?1", "prepare get");
    size_ = prepare(db, "SELECT length(data) FROM blobs WHERE key = ?1", "prepare size");
}

BareStore::~BareStore() = default;

void BareStore::put(uint32_t key, const uint8_t *data, uint32_t size) {
    sqlite3_bind_int64(put_.get(), 1, key);
    sqlite3_bind_blob(put_.get(), 2, data, static_cast<int>(size), SQLITE_STATIC);
    check(sqlite3_step(put_.get()), db_.get(), "put");
    sqlite3_reset(put_.get());
}

uint32_t BareStore::get(uint32_t key, uint8_t *buffer, uint32_t capacity) {
    sqlite3_bind_int64(get_.get(), 1, key);
    uint32_t size = 0;
    // An unknown key gives no row and leaves the size at 0, the same answer as for an empty blob.
    if (sqlite3_step(get_.get()) == SQLITE_ROW) {
        size = static_cast<uint32_t>(sqlite3_column_bytes(get_.get(), 0));
        const void *bytes = sqlite3_column_blob(get_.get(), 0);
        // SQLite returns null for a zero-length blob. The copy is cut to the capacity but the full
        // size is returned: a 2048-byte blob read into 512 bytes copies 512 and returns 2048.
        if (bytes != nullptr) std::memcpy(buffer, bytes, size < capacity ? size : capacity);
    }
    sqlite3_reset(get_.get());
    return size;
}

uint32_t BareStore::size(uint32_t key) {
    sqlite3_bind_int64(size_.get(), 1, key);
    uint32_t size = 0;
    if (sqlite3_step(size_.get()) == SQLITE_ROW) size = static_cast<uint32_t>(sqlite3_column_int64(size_.get(), 0));
    sqlite3_reset(size_.get());
    return size;
}

}  // namespace kestrune::bench
