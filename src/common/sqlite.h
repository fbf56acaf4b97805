// Owners for SQLite's connection and statement, apart from the OpenSSL
// owners so that only users of SQLite include it.
#pragma once

#include <sqlite3.h>

#include <memory>

namespace kestrune::common {

struct SqliteClose {
    // sqlite3_close_v2 defers the close until the last statement is
    // finalized, so the order in which owners go never leaks the connection.
    void operator()(sqlite3 *db) const noexcept { sqlite3_close_v2(db); }
};
struct SqliteFinalize {
    void operator()(sqlite3_stmt *statement) const noexcept { sqlite3_finalize(statement); }
};

using SqlitePtr = std::unique_ptr<sqlite3, SqliteClose>;
using SqliteStmtPtr = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

}  // namespace kestrune::common
