// The store is used only when nobody but its owner can read it or put
// something in its place: it and its folder are checked before every open,
// the token's own connection and the reader connections alike.
#include "store.h"
#include "token_fixture.h"
#include "common/sqlite.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace softtoken_test {
namespace {

namespace fs = std::filesystem;

// Puts a store, its folder or its side files into a state that other accounts could read or alter,
// and checks that opening is refused, logged and without effect on disk. The tests point
// KSV_SOFT_STORE at a path below a private temporary folder, arrange the state, and go through
// connect(), some also through Store::open as a reader connection would. The variable may change
// after KSV_Initialize because the path is taken up at connect. KSV_Finalize followed by
// KSV_Initialize gives the next arrangement a fresh start. The last tests cover the making of a
// store, interrupted and whole.
constexpr uid_t kOtherAccount = 65534;  // nobody

// Initialises the library but leaves connecting to the tests, since the first connect is what
// creates or checks the store.
class StoreCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ksv-soft-checks-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        store_ = folder_ + "/token.db";
        setenv("KSV_SOFT_STORE", store_.c_str(), 1);
        ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    }
    void TearDown() override {
        (void)KSV_Finalize();
        std::error_code error;
        fs::remove_all(folder_, error);
    }

    uint32_t connect() {
        uint32_t handle = 0;
        const uint32_t status = KSV_Connect(KSV_CONNECT_FLAGS, &handle);
        if (status == KSV_OK) (void)KSV_Disconnect(handle, 0);
        return status;
    }

    // A formatted store at the path, closed again.
    void makeStore() {
        uint32_t handle = 0;
        ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle), KSV_OK);
        const auto *pin = reinterpret_cast<const uint8_t *>(kPin.data());
        ASSERT_EQ(KSV_InitDev(handle, pin, 6, 0, pin, 6, kTries, pin, 6, kTries, 1), KSV_OK);
        KSV_ObjectPath app{};
        ASSERT_EQ(KSV_CreateApp(handle, reinterpret_cast<const uint8_t *>("Tarnsley"), 8, pin, 6, &app, 2), KSV_OK);
        // Finalising closes the store, so the next connect has to open it and run the checks
        // afresh; initialising again makes that connect possible.
        ASSERT_EQ(KSV_Finalize(), KSV_OK);
        ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    }

    std::string folder_;
    std::string store_;
};

// arrange runs after makeStore() when needsStore is set, so it can spoil one property of a store
// that was good until then. Otherwise it starts from an empty folder.
struct StoreCase {
    const char *what;
    std::function<void(const std::string &folder, const std::string &store)> arrange;
    bool needsStore;  // a good store is made first
};

void writeFile(const std::string &path, size_t size, mode_t mode) {
    // The temporary stream is destroyed at the end of this statement, so the bytes are written
    // before chmod sets a mode the umask cannot reduce.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

TEST_F(StoreCheckTest, AStoreOrFolderOthersCouldReadOrReplaceIsRefusedAndLeftAlone) {
    const StoreCase setups[] = {
        {"a dangling link at the store path",
         [](const std::string &folder, const std::string &store) {
             ASSERT_EQ(symlink((folder + "/target.db").c_str(), store.c_str()), 0);
         },
         false},
        {"a link to a good store",
         [](const std::string &folder, const std::string &store) {
             // The link leads to a store that would pass under its own name, so the link itself
             // has to be the reason for the refusal.
             ASSERT_EQ(rename(store.c_str(), (folder + "/real.db").c_str()), 0);
             ASSERT_EQ(symlink((folder + "/real.db").c_str(), store.c_str()), 0);
         },
         true},
        {"a store that others may read", [](const std::string &, const std::string &s) { chmod(s.c_str(), 0604); },
         true},
        {"a store that its group may read", [](const std::string &, const std::string &s) { chmod(s.c_str(), 0640); },
         true},
        {"a store open to all", [](const std::string &, const std::string &s) { chmod(s.c_str(), 0666); }, true},
        {"an empty store", [](const std::string &, const std::string &s) { writeFile(s, 0, 0600); }, false},
        {"a store shorter than a header", [](const std::string &, const std::string &s) { writeFile(s, 99, 0600); },
         false},
        {"a folder at the store path", [](const std::string &, const std::string &s) { mkdir(s.c_str(), 0700); },
         false},
        {"a FIFO at the store path", [](const std::string &, const std::string &s) { mkfifo(s.c_str(), 0600); },
         false},
        {"a folder that others may write", [](const std::string &f, const std::string &) { chmod(f.c_str(), 0703); },
         true},
        {"a folder that its group may write", [](const std::string &f, const std::string &) { chmod(f.c_str(), 0730); },
         true},
        {"a WAL file that others may read",
         [](const std::string &, const std::string &s) { writeFile(s + "-wal", 0, 0644); }, true},
        {"a shared-memory file that is a link",
         [](const std::string &f, const std::string &s) {
             ASSERT_EQ(symlink((f + "/elsewhere").c_str(), (s + "-shm").c_str()), 0);
         },
         true},
    };
    for (const StoreCase &setup : setups) {
        SCOPED_TRACE(setup.what);
        const std::string folder = folder_ + "/case";
        const std::string store = folder + "/token.db";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        // A umask can take bits away from mkdir's mode; chmod makes it exactly 0700, so that what
        // the case arranges is the sole difference.
        ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
        setenv("KSV_SOFT_STORE", store.c_str(), 1);
        if (setup.needsStore) makeStore();
        setup.arrange(folder, store);
        struct stat before {};
        // lstat looks at the link rather than its target, so a dangling link still counts as
        // existing.
        const bool existed = lstat(store.c_str(), &before) == 0;

        testing::internal::CaptureStderr();
        // The FIFO has no writer, so a plain blocking open for reading would hang here instead of
        // returning a status.
        EXPECT_EQ(connect(), KSV_E_STORE);
        std::unique_ptr<ksvsoft::Store> reader;  // a reader connection: the same checks
        EXPECT_EQ(ksvsoft::Store::open(store, false, reader), KSV_E_STORE);
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_NE(logged.find(store), std::string::npos) << logged;
        EXPECT_EQ(logged.find(kPin), std::string::npos) << logged;

        // Nothing was written there, or created where a link points.
        struct stat after {};
        ASSERT_EQ(lstat(store.c_str(), &after) == 0, existed);
        if (existed) {
            // Size and modification time to the nanosecond together reveal a rewrite that kept the
            // length the same.
            EXPECT_EQ(after.st_size, before.st_size);
            EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        }
        EXPECT_FALSE(fs::exists(folder + "/target.db"));
        EXPECT_FALSE(fs::exists(folder + "/elsewhere"));
        (void)KSV_Finalize();
        ASSERT_EQ(KSV_Initialize(0), KSV_OK);
        ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
        std::error_code error;
        fs::remove_all(folder, error);
        ASSERT_FALSE(error) << error.message();
    }
}

TEST_F(StoreCheckTest, AStoreOrFolderOfAnotherAccountIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another account";
    makeStore();
    // Mode and content stay good, leaving the owner as the difference. Giving the file back makes
    // the same connect succeed, so a refusal neither sticks nor harms the store.
    ASSERT_EQ(chown(store_.c_str(), kOtherAccount, kOtherAccount), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(connect(), KSV_E_STORE);
    ASSERT_EQ(chown(store_.c_str(), 0, 0), 0);
    ASSERT_EQ(connect(), KSV_OK);
    // The successful connect opened the store; closing it makes the connect below look at the
    // folder again.
    ASSERT_EQ(KSV_Finalize(), KSV_OK);
    ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    ASSERT_EQ(chown(folder_.c_str(), kOtherAccount, kOtherAccount), 0);
    EXPECT_EQ(connect(), KSV_E_STORE);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("another account"), std::string::npos) << logged;
}

// SQLite opens the store, its WAL and its shm by name: a folder above the
// store that another account can change could swap any of them between the
// checks and those opens.
TEST_F(StoreCheckTest, AStoreBelowAFolderAnotherAccountCanChangeIsRefused) {
    const std::string parent = folder_ + "/parent";
    const std::string store = parent + "/store/token.db";
    const struct {
        const char *what;
        mode_t mode;
        bool otherOwner;
    } cases[] = {
        {"a parent that everyone may write", 0777, false},
        {"a parent that its group may write", 0770, false},
        {"a parent of another account", 0755, true},
    };
    setenv("KSV_SOFT_STORE", store.c_str(), 1);
    for (const auto &parentCase : cases) {
        SCOPED_TRACE(parentCase.what);
        ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
        // The store is made while the parent is still private, because this first connect would
        // otherwise be refused too. Its own folder, parent/store, is created by that connect.
        makeStore();
        ASSERT_EQ(chmod(parent.c_str(), parentCase.mode), 0);
        // Only root can give a folder away; for anyone else it belongs to
        // another account once it is owned by root, which we cannot do
        // either, so the mode alone is tested then.
        if (parentCase.otherOwner && geteuid() == 0) {
            ASSERT_EQ(chown(parent.c_str(), kOtherAccount, kOtherAccount), 0);
        }
        // True for the first two cases, and for the third only as root. Any other user still owns
        // the 0755 parent, which group and others cannot write, so that connect has to succeed.
        const bool refusable = !parentCase.otherOwner || geteuid() == 0;

        testing::internal::CaptureStderr();
        const uint32_t status = connect();
        std::unique_ptr<ksvsoft::Store> reader;
        const uint32_t readerStatus = ksvsoft::Store::open(store, false, reader);
        const std::string logged = testing::internal::GetCapturedStderr();
        if (refusable) {
            EXPECT_EQ(status, KSV_E_STORE);
            EXPECT_EQ(readerStatus, KSV_E_STORE);
            EXPECT_NE(logged.find(parent), std::string::npos) << logged;
        } else {
            EXPECT_EQ(status, KSV_OK) << logged;
        }
        (void)KSV_Finalize();
        ASSERT_EQ(KSV_Initialize(0), KSV_OK);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(parent.c_str(), 0, 0), 0);
        }
        ASSERT_EQ(chmod(parent.c_str(), 0700), 0);
        std::error_code error;
        fs::remove_all(parent, error);
        ASSERT_FALSE(error) << error.message();
    }
}

TEST_F(StoreCheckTest, AStoreBelowASharedStickyFolderOfRootsIsUsed) {
    // The fixture's folder is made in the temporary folder; a sticky folder
    // of root's (such as /tmp) lets nobody move another's entries.
    const std::string sticky = folder_ + "/sticky";
    ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
    // 01777 is the sticky bit plus full access for all. It needs chmod, since the umask would take
    // bits from mkdir's mode.
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    const std::string store = sticky + "/store/token.db";
    setenv("KSV_SOFT_STORE", store.c_str(), 1);
    testing::internal::CaptureStderr();
    const uint32_t status = connect();
    const std::string logged = testing::internal::GetCapturedStderr();
    // The account running the test owns the sticky folder, so the two outcomes differ by owner
    // while the mode is the same.
    if (geteuid() == 0) {
        EXPECT_EQ(status, KSV_OK) << logged;
        EXPECT_TRUE(fs::exists(store));
    } else {
        // Sticky but ours, not root's: a folder its owner can still hand to others.
        EXPECT_EQ(status, KSV_E_STORE) << logged;
    }
}

TEST_F(StoreCheckTest, ACreatorThatDiesHalfWayLeavesNoStoreBehind) {
    // The child may write no more than a few bytes: SQLite's first page
    // kills it with SIGXFSZ in the middle of making the store.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The limit of 64 bytes applies to the child alone. Writing past it raises SIGXFSZ, whose
        // default action ends the process, so reaching the _exit below makes the WIFSIGNALED check
        // fail.
        const rlimit limit{64, 64};
        setrlimit(RLIMIT_FSIZE, &limit);
        uint32_t handle = 0;
        (void)KSV_Connect(KSV_CONNECT_FLAGS, &handle);
        _exit(0);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGXFSZ) << wstatus;
    // The file must not appear under its final name before it is complete, or the next connect
    // would find a stump it has to refuse.
    EXPECT_FALSE(fs::exists(store_));
    // The next connect makes the store as if nothing had happened.
    ASSERT_EQ(connect(), KSV_OK);
    struct stat st {};
    ASSERT_EQ(stat(store_.c_str(), &st), 0);
    // An SQLite file begins with a 100-byte header, so a smaller file could not be a database.
    EXPECT_GE(st.st_size, 100);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreCheckTest, ANewStoreIsWholeUnderItsNameAndLeavesNoTemporaryFile) {
    ASSERT_EQ(connect(), KSV_OK);
    ASSERT_EQ(KSV_Finalize(), KSV_OK);
    // The WAL and shared-memory files are allowed beside the store; any other name would be a
    // leftover of its making.
    for (const auto &entry : fs::directory_iterator(folder_)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "token.db" || name == "token.db-wal" || name == "token.db-shm") << name;
    }
    {
        const kestrune::common::SqlitePtr db = openStoreDirectly(store_, SQLITE_OPEN_READONLY);
        ASSERT_TRUE(db);
        EXPECT_EQ(queryNumber(db.get(), "SELECT value FROM meta WHERE key = 'schema_version'"),
                  ksvsoft::kSchemaVersion);
    }
    ASSERT_EQ(KSV_Initialize(0), KSV_OK);
}

}  // namespace
}  // namespace softtoken_test
