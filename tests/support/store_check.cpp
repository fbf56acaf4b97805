/*
 * Opens a store file read-only with SQLite, runs its integrity check and reports both the verdict
 * and the text behind it.
 */
#include "store_check.h"

#include "common/sqlite.h"

#include <sqlite3.h>

namespace kestrune::testing {

bool storePassesIntegrityCheck(const std::string &path, std::string &answer) {
    sqlite3 *db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    // SQLite usually hands out a connection even when opening fails, so it gets its owner before
    // the status is looked at.
    const common::SqlitePtr owner(db);
    if (opened != SQLITE_OK) {
        answer = "cannot open the store";
        return false;
    }
    sqlite3_busy_timeout(db, 10000);
    answer.clear();
    char *error = nullptr;
    // Rows are joined without a separator, so only a single "ok" row compares equal below.
    const int rc = sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void *out, int, char **values, char **) {
            *static_cast<std::string *>(out) += values[0] ? values[0] : "";
            return 0;
        },
        &answer, &error);
    if (rc != SQLITE_OK) answer = error ? error : "integrity check did not run";
    sqlite3_free(error);
    return rc == SQLITE_OK && answer == "ok";
}

}  // namespace kestrune::testing
