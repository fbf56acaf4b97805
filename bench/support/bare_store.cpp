#include "bare_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestrune::bench {
namespace {

void check(int rc, sqlite3 *db, const char *what) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
    std::fprintf(stderr, "bench: bare store %s: %s\n", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    std::exit(1);
}

}  // namespace

BareStore::BareStore(const std::string &path) {
    check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr),
          db_, "open");
    for (const char *sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA secure_delete=ON",
                            "CREATE TABLE IF NOT EXISTS blobs(key INTEGER PRIMARY KEY, data BLOB NOT NULL)"}) {
        check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_, sql);
    }
    check(sqlite3_prepare_v3(db_, "INSERT OR REPLACE INTO blobs(key, data) VALUES(?1, ?2)", -1,
                             SQLITE_PREPARE_PERSISTENT, &put_, nullptr),
          db_, "prepare put");
    check(sqlite3_prepare_v3(db_, "SELECT data FROM blobs WHERE key = ?1", -1, SQLITE_PREPARE_PERSISTENT, &get_,
                             nullptr),
          db_, "prepare get");
    check(sqlite3_prepare_v3(db_, "SELECT length(data) FROM blobs WHERE key = ?1", -1, SQLITE_PREPARE_PERSISTENT,
                             &size_, nullptr),
          db_, "prepare size");
}

BareStore::~BareStore() {
    sqlite3_finalize(put_);
    sqlite3_finalize(get_);
    sqlite3_finalize(size_);
    sqlite3_close_v2(db_);
}

void BareStore::put(uint32_t key, const uint8_t *data, uint32_t size) {
    sqlite3_bind_int64(put_, 1, key);
    sqlite3_bind_blob(put_, 2, data, static_cast<int>(size), SQLITE_STATIC);
    check(sqlite3_step(put_), db_, "put");
    sqlite3_reset(put_);
}

uint32_t BareStore::get(uint32_t key, uint8_t *buffer, uint32_t capacity) {
    sqlite3_bind_int64(get_, 1, key);
    uint32_t size = 0;
    if (sqlite3_step(get_) == SQLITE_ROW) {
        size = static_cast<uint32_t>(sqlite3_column_bytes(get_, 0));
        const void *bytes = sqlite3_column_blob(get_, 0);
        if (bytes != nullptr) std::memcpy(buffer, bytes, size < capacity ? size : capacity);
    }
    sqlite3_reset(get_);
    return size;
}

uint32_t BareStore::size(uint32_t key) {
    sqlite3_bind_int64(size_, 1, key);
    uint32_t size = 0;
    if (sqlite3_step(size_) == SQLITE_ROW) size = static_cast<uint32_t>(sqlite3_column_int64(size_, 0));
    sqlite3_reset(size_);
    return size;
}

}  // namespace kestrune::bench
