// What a failure of SQLite or of the storage under it becomes: a full disk,
// read-only storage and an I/O error each have a status of their own, apart
// from the token's own capacity and from a broken store.
#include "store.h"

#include <ksv_api.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>

namespace {

TEST(StorageStatus, EachStorageFaultHasAStatusOfItsOwn) {
    struct Case {
        const char *what;
        int result;
        int systemErrno;
        uint32_t status;
    };
    const Case cases[] = {
        {"done", SQLITE_DONE, 0, KSV_OK},
        {"locked past the busy timeout", SQLITE_BUSY, 0, KSV_E_BUSY},
        {"out of memory", SQLITE_NOMEM, 0, KSV_E_NO_MEMORY},
        {"the disk full, seen by SQLite", SQLITE_FULL, 0, KSV_E_DISK_FULL},
        {"a write past the disk", SQLITE_IOERR_WRITE, ENOSPC, KSV_E_DISK_FULL},
        {"a write past the quota", SQLITE_IOERR_WRITE, EDQUOT, KSV_E_DISK_FULL},
        {"a write past the file-size limit", SQLITE_IOERR_WRITE, EFBIG, KSV_E_DISK_FULL},
        {"a sync on a full disk", SQLITE_IOERR_FSYNC, ENOSPC, KSV_E_DISK_FULL},
        {"a write to a read-only file system", SQLITE_IOERR_WRITE, EROFS, KSV_E_READ_ONLY},
        {"a read-only database", SQLITE_READONLY, 0, KSV_E_READ_ONLY},
        {"a read-only shared-memory file", SQLITE_READONLY_CANTINIT, 0, KSV_E_READ_ONLY},
        {"a WAL that cannot be made on a read-only file system", SQLITE_CANTOPEN, EROFS, KSV_E_READ_ONLY},
        {"a failed read", SQLITE_IOERR_READ, EIO, KSV_E_IO_ERROR},
        {"a failed sync", SQLITE_IOERR_FSYNC, EIO, KSV_E_IO_ERROR},
        {"a short read", SQLITE_IOERR_SHORT_READ, 0, KSV_E_IO_ERROR},
        {"an I/O error out of memory", SQLITE_IOERR_NOMEM, 0, KSV_E_NO_MEMORY},
        {"a database moved away", SQLITE_READONLY_DBMOVED, 0, KSV_E_STORE},
        {"a damaged database", SQLITE_CORRUPT, 0, KSV_E_STORE},
        {"not a database", SQLITE_NOTADB, 0, KSV_E_STORE},
        {"a file that cannot be opened", SQLITE_CANTOPEN, EACCES, KSV_E_STORE},
        // The errno of an earlier failure says nothing about these.
        {"a damaged database after a full disk", SQLITE_CORRUPT, ENOSPC, KSV_E_STORE},
        {"locked after a read-only file system", SQLITE_BUSY, EROFS, KSV_E_BUSY},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ksvsoft::storageStatus(c.result, c.systemErrno), c.status) << c.what;
    }
}

}  // namespace
