// The software token's store: durability across crashes, several processes
// and threads on one store, a busy store, and the schema version.
#include "token_fixture.h"
#include "common/endian.h"
#include "common/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <cstring>
#include <random>
#include <thread>

namespace softtoken_test {
namespace {

// Drives the token through its KSV_ calls and checks the SQLite store behind it after parallel
// writers, kills, locks and schema changes. Objects come from selfChecking and are addressed by
// writerPath, so a reader can rebuild or verify what a writer stored without a shared record.
// StoreTest begins with a formatted token and the user logged in; startAgain reconnects after
// KSV_Finalize but does not log in again. Child processes report to the parent through their wait
// status.
constexpr int kObjectsPerWriter = 16;

// An object whose bytes prove it whole: a sequence number, a length and a
// pattern that both determine.
Bytes selfChecking(uint32_t sequence) {
    // Lengths run from 16 to 915, so the 8-byte header always fits. Sequence 3 gives 16 + 111 =
    // 127 bytes, and its first pattern byte is 3 * 31 + 8 = 101.
    const uint32_t length = 16 + (sequence * 37) % 900;
    Bytes data(length);
    kestrune::common::storeU32(data.data(), sequence);
    kestrune::common::storeU32(data.data() + 4, length);
    for (uint32_t i = 8; i < length; ++i) data[i] = static_cast<uint8_t>(sequence * 31 + i);
    return data;
}

// Rebuilds the object from the sequence number in its own header and compares all bytes, so a mix
// of two writes fails even if the header survived. The size check comes first because the header
// reads need 8 bytes.
bool isWhole(const Bytes &data) {
    if (data.size() < 8) return false;
    const uint32_t sequence = kestrune::common::loadU32(data.data());
    const uint32_t length = kestrune::common::loadU32(data.data() + 4);
    return length == data.size() && data == selfChecking(sequence);
}

// Writer and index are each cut to one byte, so both must stay below 256 for paths to be distinct.
// The rest of the path is zero.
KSV_ObjectPath writerPath(int writer, int index) {
    KSV_ObjectPath path{};
    path.idBytes[0] = 0x0A;
    path.idBytes[1] = static_cast<uint8_t>(writer);
    path.idBytes[2] = static_cast<uint8_t>(index);
    path.level = 4;
    return path;
}

// In a child process: a connection and a login of its own.
uint32_t childSession(const KSV_ObjectPath &app, uint32_t &handle) {
    // 1 and 2 tell which step failed; otherwise the login's own status is returned. Callers
    // compare the result only with KSV_OK.
    if (KSV_Initialize(0) != KSV_OK) return 1;
    if (KSV_Connect(KSV_CONNECT_FLAGS, &handle) != KSV_OK) return 2;
    return KSV_Login(handle, &app, KSV_PIN_USER, reinterpret_cast<const uint8_t *>(kPin.data()),
                     static_cast<uint32_t>(kPin.size()));
}

// Returns "ok" for a sound database, otherwise the first problem SQLite reports. "cannot open"
// also stands for a failed prepare or step.
std::string integrityCheck(const std::string &path) {
    sqlite3 *db = nullptr;
    std::string result = "cannot open";
    const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    // Takes ownership before the result is checked, since sqlite3_open_v2 can hand back a handle
    // that needs closing even when it fails. The statement's owner sits in the inner scope, so it
    // is finalized before the database closes.
    const kestrune::common::SqlitePtr owner(db);
    if (opened == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        const int prepared = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr);
        const kestrune::common::SqliteStmtPtr statementOwner(statement);
        if (prepared == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
            result = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        }
    }
    return result;
}

class StoreTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        format();
        ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    }

    // Expects KSV_Finalize to have run. Reading works straight after this, but a test that writes
    // has to log in again.
    void startAgain() {
        ASSERT_EQ(KSV_Initialize(0), KSV_OK);
        ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle_), KSV_OK);
    }
};

TEST_F(StoreTest, SeveralProcessesWritingAtOnceLoseNothing) {
    constexpr int kWriters = 6;
    // The parent lets go of the store before forking, because an SQLite connection must not be
    // carried into a child.
    ASSERT_EQ(KSV_Finalize(), KSV_OK);
    std::vector<pid_t> children;
    for (int writer = 0; writer < kWriters; ++writer) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            uint32_t handle = 0;
            // _exit ends the child without running the test framework's teardown or flushing
            // output buffers copied from the parent. Code 20 means no session, 21 a failed write.
            if (childSession(app_, handle) != KSV_OK) _exit(20);
            for (int i = 0; i < kObjectsPerWriter; ++i) {
                // Numbers stay unique because each writer has fewer than 100 objects: writer 2,
                // index 5 is sequence 205, with 401 bytes. The parent rebuilds the same number
                // below to know what to expect.
                const Bytes data = selfChecking(static_cast<uint32_t>(writer * 100 + i));
                const KSV_ObjectPath path = writerPath(writer, i);
                if (KSV_WriteData(handle, &path, data.data(), static_cast<uint32_t>(data.size()), 1, 1) != KSV_OK)
                    _exit(21);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int wstatus = 0;
        ASSERT_EQ(waitpid(child, &wstatus, 0), child);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    }
    startAgain();
    for (int writer = 0; writer < kWriters; ++writer) {
        for (int i = 0; i < kObjectsPerWriter; ++i) {
            uint32_t status = 0;
            EXPECT_EQ(readData(writerPath(writer, i), &status), selfChecking(static_cast<uint32_t>(writer * 100 + i)))
                << writer << "/" << i << " " << hex(status);
        }
    }
}

TEST_F(StoreTest, ThreadsOfOneProcessShareTheStoreSafely) {
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    // One slot per thread, sized before any thread starts, so the counters need no lock. They are
    // read only after the joins.
    std::vector<uint32_t> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. No thread
        // logs in: the writes are expected to succeed on the login made in SetUp, through a handle
        // of the thread's own.
        threads.emplace_back([this, t, &failures] {
            uint32_t handle = 0;
            if (KSV_Connect(KSV_CONNECT_FLAGS, &handle) != KSV_OK) {
                ++failures[t];
                return;
            }
            for (int i = 0; i < 8; ++i) {
                const Bytes data = selfChecking(static_cast<uint32_t>(t * 100 + i));
                const KSV_ObjectPath path = writerPath(t, i);
                if (KSV_WriteData(handle, &path, data.data(), static_cast<uint32_t>(data.size()), 1, 1) != KSV_OK)
                    ++failures[t];
            }
            (void)KSV_Disconnect(handle, 0);
        });
    }
    for (auto &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0u) << t;
        for (int i = 0; i < 8; ++i) EXPECT_TRUE(isWhole(readData(writerPath(t, i)))) << t << "/" << i;
    }
}

TEST_F(StoreTest, AWriterKilledAtRandomMomentsNeverLeavesATornObjectOrStore) {
    constexpr int kRounds = 25;
    // A fixed seed repeats the same delays on each run, though where a kill lands still depends on
    // scheduling.
    std::mt19937 random(12345);
    uint32_t sequence = 1;
    ASSERT_EQ(KSV_Finalize(), KSV_OK);
    for (int round = 0; round < kRounds; ++round) {
        // The child writes one byte here once it is logged in, so the kill falls into the writing
        // and not into the start-up.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const uint32_t start = sequence;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            uint32_t handle = 0;
            if (childSession(app_, handle) != KSV_OK) _exit(20);
            (void)!write(ready[1], "r", 1);
            // The loop has no end; only the parent's SIGKILL stops it.
            for (uint32_t s = start;; ++s) {
                const Bytes data = selfChecking(s);
                // Sixteen paths are reused in turn, so writes soon replace older objects of
                // another length. Sequences 1 and 17 share a path with 53 and 645 bytes, and a
                // blend of the two would fail isWhole.
                const KSV_ObjectPath path = writerPath(0, static_cast<int>(s % kObjectsPerWriter));
                (void)KSV_WriteData(handle, &path, data.data(), static_cast<uint32_t>(data.size()), 1, 1);
                // Every other step rewrites the object's body in place as well.
                if (s % 2)
                    (void)KSV_WriteDataEx(handle, &path, 8, data.data() + 8, static_cast<uint32_t>(data.size() - 8));
            }
        }
        // With the parent's write end closed, a child that exits early makes the read below return
        // 0 instead of blocking forever.
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        // Waits between 0 and 19999 microseconds.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        kill(child, SIGKILL);
        int wstatus = 0;
        ASSERT_EQ(waitpid(child, &wstatus, 0), child);
        // An ordinary exit would mean the child stopped by itself and the round tested no kill.
        ASSERT_TRUE(WIFSIGNALED(wstatus)) << "round " << round;
        // Rounds start at 1, 10001, 20001 and so on, which keeps their objects apart from those of
        // earlier rounds.
        sequence += 10000;
    }
    // Looks at the database before the token opens it again.
    EXPECT_EQ(integrityCheck(storePath_), "ok");
    startAgain();
    int found = 0;
    for (int i = 0; i < kObjectsPerWriter; ++i) {
        uint32_t status = 0;
        const Bytes data = readData(writerPath(0, i), &status);
        // A path may never have been reached before the kills, so a missing object is allowed. The
        // count below makes sure that not all of them were missing.
        if (status == KSV_E_FILE_NOT_FOUND) continue;
        ASSERT_EQ(status, KSV_OK);
        EXPECT_TRUE(isWhole(data)) << i;
        ++found;
    }
    EXPECT_GT(found, 0);
}

TEST_F(StoreTest, AStoreThatStaysLockedGivesABusyStatusAndStaysIntact) {
    ASSERT_EQ(writeData(dataPath(1), bytesOf("before")), KSV_OK);
    ASSERT_EQ(KSV_Finalize(), KSV_OK);
    // Set only around startAgain, so it is in place while the token initializes and connects, and
    // is gone afterwards.
    setenv("KSV_SOFT_BUSY_TIMEOUT", "200", 1);
    startAgain();
    unsetenv("KSV_SOFT_BUSY_TIMEOUT");
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);

    kestrune::common::SqlitePtr owner = openStoreDirectly(storePath_);
    ASSERT_TRUE(owner);
    sqlite3 *other = owner.get();
    // In SQLite's WAL mode an exclusive transaction shuts out other writers but not readers, which
    // is why the write below is refused while the read still returns the old value.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(writeData(dataPath(1), bytesOf("during")), KSV_E_BUSY);
    EXPECT_EQ(readData(dataPath(1)), bytesOf("before"));  // readers still read
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    owner.reset();
    EXPECT_EQ(writeData(dataPath(1), bytesOf("after")), KSV_OK);
    EXPECT_EQ(readData(dataPath(1)), bytesOf("after"));
}

TEST_F(StoreTest, TheStoreCarriesItsSchemaVersionAndANewerOneIsRefused) {
    ASSERT_EQ(KSV_Finalize(), KSV_OK);
    {
        // The inner scope closes this connection before the token opens the store. The expected
        // number has to follow the schema version whenever that is raised.
        const kestrune::common::SqlitePtr db = openStoreDirectly(storePath_);
        ASSERT_TRUE(db);
        EXPECT_EQ(queryNumber(db.get(), "SELECT value FROM meta WHERE key = 'schema_version'"), 4);
        runSql(db.get(), "UPDATE meta SET value = 99 WHERE key = 'schema_version'");
    }
    // Initializing still succeeds with the unknown version; the refusal comes from KSV_Connect.
    ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    EXPECT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle_), KSV_E_STORE);
}

TEST_F(StoreTest, AStoreOfTheFirstVersionWithoutTokenDataIsBroughtUpToDate) {
    ASSERT_EQ(KSV_Finalize(), KSV_OK);
    const std::string old = folder_ + "/old.db";
    {
        const kestrune::common::SqlitePtr db = openStoreDirectly(old);
        ASSERT_TRUE(db);
        // Only the meta table exists here, so the format, login and write below work only if
        // connecting or formatting adds the rest.
        runSql(db.get(),
               "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
               "INSERT INTO meta(key, value) VALUES('schema_version', 1);");
    }
    ASSERT_EQ(chmod(old.c_str(), 0600), 0);  // as the token made its stores
    // Must be set before startAgain, which then connects to this old store instead of the
    // fixture's.
    setenv("KSV_SOFT_STORE", old.c_str(), 1);
    startAgain();
    format();
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    EXPECT_EQ(writeData(dataPath(1), bytesOf("works")), KSV_OK);
    EXPECT_EQ(readData(dataPath(1)), bytesOf("works"));
}

TEST_F(StoreTest, AChildForkedAfterConnectingUsesTheStoreSafely) {
    ASSERT_EQ(writeData(dataPath(1), bytesOf("parent")), KSV_OK);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new process: its own store connection and no login of its parent.
        uint32_t handle = 0;
        // 30 remains if connecting fails; 31 to 33 name the later step that went wrong.
        int code = 30;
        if (KSV_Connect(KSV_CONNECT_FLAGS, &handle) == KSV_OK) {
            const KSV_ObjectPath path = dataPath(2);
            const uint8_t byte = 'c';
            // The parent was logged in when it forked, yet this write must be refused: a login
            // does not pass to a child. Only after childSession does the same write succeed.
            code = KSV_WriteData(handle, &path, &byte, 1, 1, 1) == KSV_E_NOT_LOGGED_IN ? 0 : 31;
            if (code == 0 && childSession(app_, handle) != KSV_OK) code = 32;
            if (code == 0 && KSV_WriteData(handle, &path, &byte, 1, 1, 1) != KSV_OK) code = 33;
        }
        _exit(code);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    // The parent reads the child's object through the connection it had before the fork, and its
    // own login must still allow the write that follows.
    EXPECT_EQ(readData(dataPath(2)), bytesOf("c"));
    EXPECT_EQ(writeData(dataPath(1), bytesOf("parent again")), KSV_OK);
    EXPECT_EQ(integrityCheck(storePath_), "ok");
}

TEST(StoreSettingTest, TheStoreIsCreatedWithItsFolderOnFirstConnect) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/ksv-soft-create-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/deeper/still/token.db";
    setenv("KSV_SOFT_STORE", path.c_str(), 1);
    ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    // Initializing alone must not create the store; the first connect does.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    uint32_t handle = 0;
    ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle), KSV_OK);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    // Only its owner may read what it holds.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((std::string(pattern) + "/deeper/still").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Checked while still connected, since SQLite normally removes the WAL file when the last
    // connection closes.
    ASSERT_EQ(stat((path + "-wal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    (void)KSV_Finalize();
    std::error_code error;
    std::filesystem::remove_all(pattern, error);
}

}  // namespace
}  // namespace softtoken_test
