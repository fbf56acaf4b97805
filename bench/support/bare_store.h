// The baseline of the file store's figures: an SQLite database configured as
// the software token configures its store (WAL, synchronous=FULL,
// secure_delete), one table of blobs by key, and nothing else. A put is one
// commit; a get is one read.
#pragma once

#include "common/sqlite.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::bench {

class BareStore {
public:
    // Opens (creating) the database at `path`; ends the program on failure.
    explicit BareStore(const std::string &path);
    ~BareStore();
    BareStore(const BareStore &) = delete;
    BareStore &operator=(const BareStore &) = delete;

    // INSERT OR REPLACE of `size` bytes under `key`, committed on its own.
    void put(uint32_t key, const uint8_t *data, uint32_t size);
    // Copies the blob under `key` into `buffer` (at most `capacity` bytes);
    // returns its size.
    uint32_t get(uint32_t key, uint8_t *buffer, uint32_t capacity);
    // The size of the blob under `key`, read without its bytes.
    uint32_t size(uint32_t key);

private:
    // Declared first, closed last: after the statements.
    common::SqlitePtr db_;
    common::SqliteStmtPtr put_;
    common::SqliteStmtPtr get_;
    common::SqliteStmtPtr size_;
};

}  // namespace kestrune::bench
