// MachineLock on POSIX: a kernel lock on a lock file of the user's own, in a
// runtime folder of the test's own. A holder in another process keeps it
// from us for no longer than our deadline, one that dies hands it on, and a
// lock file or folder that is not the user's own is refused at once.
#include "filestore/internal.h"
#include "platform/machine_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

using kestrune::platform::MachineLock;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Points XDG_RUNTIME_DIR at a fresh folder for the test, removed afterwards.
class MachineLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrune-lock-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        runtime = pattern;
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_RUNTIME_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(runtime, ignored);
    }

    [[nodiscard]] std::string folder() const { return runtime + "/kestrune"; }
    [[nodiscard]] std::string lockFile() const { return folder() + "/" + name + ".lock"; }

    std::string runtime;
    std::string name = "test-lock";
};

// Runs `body` in a child process and returns the child's pid. A pipe tells the
// parent when the child holds the lock.
template <typename Body>
pid_t inChild(int &ready, Body body) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        body(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    ready = fds[0];
    return pid;
}

void waitFor(int ready) {
    char byte = 0;
    ASSERT_EQ(::read(ready, &byte, 1), 1);
    ::close(ready);
}

void expectExitedCleanly(pid_t child) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(MachineLockTest, TheLockIsAFileOfTheUsersOwnThatNoOneElseCanReach) {
    const mode_t oldMask = ::umask(0);  // the modes are exact, whatever the umask
    MachineLock lock(name.c_str());
    const bool taken = lock.lock(1000);
    ::umask(oldMask);
    ASSERT_TRUE(taken);
    lock.unlock();
    struct stat st {};
    ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::lstat(lockFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_NE(::lstat(("/dev/shm/" + name).c_str(), &st), 0) << "no shared memory holds the lock";
}

// The holder here is a plain flock on the documented path: whoever locks
// that file, the library waits for it, and only until its deadline.
TEST_F(MachineLockTest, AHolderOfTheLockFileInAnotherProcessKeepsItUntilItLetsGo) {
    MachineLock lock(name.c_str());
    ASSERT_TRUE(lock.lock(1000));  // makes the folder and the file
    lock.unlock();
    int ready = -1;
    const std::string path = lockFile();
    const pid_t child = inChild(ready, [&](int signal) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
        (void)::write(signal, "x", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    });
    ASSERT_GT(child, 0);
    waitFor(ready);
    EXPECT_TRUE(lock.isMachineWide());
    const auto start = Clock::now();
    EXPECT_FALSE(lock.lock(100)) << "held by the child";
    const long long waited = msSince(start);
    EXPECT_GE(waited, 90);
    EXPECT_LT(waited, 400) << "the wait ends at its deadline";
    EXPECT_TRUE(lock.lock(5000)) << "released by the child";
    lock.unlock();
    expectExitedCleanly(child);
}

TEST_F(MachineLockTest, TwoLocksOfOneNameInTwoProcessesExcludeEachOther) {
    int ready = -1;
    const pid_t child = inChild(ready, [&](int signal) {
        MachineLock lock(name.c_str());
        if (!lock.lock(1000)) ::_exit(3);
        (void)::write(signal, "x", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        lock.unlock();
    });
    ASSERT_GT(child, 0);
    waitFor(ready);
    MachineLock lock(name.c_str());
    EXPECT_FALSE(lock.lock(50)) << "held by the child";
    EXPECT_TRUE(lock.lock(5000)) << "released by the child";
    lock.unlock();
    expectExitedCleanly(child);
}

// A process keeps its description of the lock file from one lock to the
// next. A child made by fork inherits it, and a flock through it would be
// the parent's own hold: the same object in the child must take a
// description of its own.
TEST_F(MachineLockTest, ALockObjectCopiedByForkTakesADescriptionOfItsOwn) {
    MachineLock lock(name.c_str());
    ASSERT_TRUE(lock.lock(1000));
    lock.unlock();  // the description stays open for the next lock
    int ready = -1;
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = inChild(ready, [&](int signal) {
        ::close(release[1]);
        if (!lock.lock(1000)) ::_exit(3);
        (void)::write(signal, "x", 1);
        char byte = 0;
        (void)::read(release[0], &byte, 1);
        lock.unlock();
    });
    ASSERT_GT(child, 0);
    ::close(release[0]);
    waitFor(ready);
    EXPECT_FALSE(lock.lock(100)) << "the child holds it through a description of its own";
    (void)::write(release[1], "x", 1);
    ::close(release[1]);
    EXPECT_TRUE(lock.lock(5000));
    lock.unlock();
    expectExitedCleanly(child);
}

// A lock file removed and made again is the lock from then on: a process
// that kept the old one's description follows the path to the new file.
TEST_F(MachineLockTest, ALockFileMadeAnewIsTheOneLocked) {
    MachineLock lock(name.c_str());
    ASSERT_TRUE(lock.lock(1000));
    lock.unlock();
    ASSERT_EQ(::unlink(lockFile().c_str()), 0);
    int ready = -1;
    const std::string path = lockFile();
    const pid_t child = inChild(ready, [&](int signal) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
        (void)::write(signal, "x", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    });
    ASSERT_GT(child, 0);
    waitFor(ready);
    EXPECT_FALSE(lock.lock(50)) << "held by the child on the new file";
    EXPECT_TRUE(lock.lock(5000)) << "released by the child";
    lock.unlock();
    expectExitedCleanly(child);
}

TEST_F(MachineLockTest, AHolderThatDiesHandsItOnAtOnce) {
    int ready = -1;
    const pid_t child = inChild(ready, [&](int signal) {
        MachineLock lock(name.c_str());
        if (!lock.lock(1000)) ::_exit(3);
        (void)::write(signal, "x", 1);
        ::_exit(0);  // dies holding it
    });
    ASSERT_GT(child, 0);
    waitFor(ready);
    expectExitedCleanly(child);
    MachineLock lock(name.c_str());
    ASSERT_TRUE(lock.lock(0)) << "nothing is left held";
    lock.unlock();
}

// Whatever sits at the folder's or the file's path that is not the user's
// own, closed to others, is refused at once: no wait, no hang on a FIFO, and
// nothing locked that another account could hand us.
TEST_F(MachineLockTest, AFolderOrFileThatIsNotTheUsersOwnIsRefused) {
    const std::string other = runtime + "/other";
    const struct Case {
        const char *what;
        std::function<void()> make;
    } cases[] = {
        {"folder open to others", [&] { ASSERT_EQ(::mkdir(folder().c_str(), 0755), 0); ::chmod(folder().c_str(), 0755); }},
        {"folder is a symlink",
         [&] {
             ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
             ASSERT_EQ(::symlink(other.c_str(), folder().c_str()), 0);
         }},
        {"folder is a file", [&] { ASSERT_EQ(::close(::open(folder().c_str(), O_CREAT | O_WRONLY, 0600)), 0); }},
        // Another account could move the folder away and put its own there.
        {"a folder above it open to others",
         [&] {
             ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
             ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);
         }},
        {"file is a symlink",
         [&] {
             ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
             ASSERT_EQ(::close(::open(other.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
             ASSERT_EQ(::symlink(other.c_str(), lockFile().c_str()), 0);
         }},
        {"file readable by others",
         [&] {
             ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
             ASSERT_EQ(::close(::open(lockFile().c_str(), O_CREAT | O_WRONLY, 0600)), 0);
             ASSERT_EQ(::chmod(lockFile().c_str(), 0644), 0);
         }},
        {"file is a FIFO",
         [&] {
             ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
             ASSERT_EQ(::mkfifo(lockFile().c_str(), 0600), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
        std::filesystem::remove_all(folder(), ignored);
        std::filesystem::remove_all(other, ignored);
        c.make();
        MachineLock lock(name.c_str());
        EXPECT_FALSE(lock.isMachineWide());
        const auto start = Clock::now();
        EXPECT_FALSE(lock.lock(2000));
        EXPECT_LT(msSince(start), 500) << "refused, not waited for";
    }
}

// Without an absolute XDG_RUNTIME_DIR the lock lives in the user's own state
// folder (never in a shared folder such as /tmp, where another account could
// make the folder first): $XDG_STATE_HOME when absolute, else ~/.local/state.
TEST_F(MachineLockTest, WithoutAnAbsoluteRuntimeFolderTheLockLivesInTheUsersOwnStateFolder) {
    name = "test-lock-" + std::to_string(::getpid());
    const std::string home = runtime + "/home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    const std::string savedHome = ::getenv("HOME") ? ::getenv("HOME") : "";
    const struct Case {
        const char *runtimeSetting;
        const char *stateSetting;
        std::string folder;
    } cases[] = {
        {nullptr, nullptr, home + "/.local/state/kestrune/locks"},
        {"relative/folder", "relative/state", home + "/.local/state/kestrune/locks"},
        {nullptr, "STATE", runtime + "/state/kestrune/locks"},
    };
    ::setenv("HOME", home.c_str(), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        if (c.runtimeSetting) ::setenv("XDG_RUNTIME_DIR", c.runtimeSetting, 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        const std::string state = runtime + "/state";
        if (c.stateSetting == nullptr) ::unsetenv("XDG_STATE_HOME");
        else ::setenv("XDG_STATE_HOME", std::string(c.stateSetting) == "STATE" ? state.c_str() : c.stateSetting, 1);
        MachineLock lock(name.c_str());
        ASSERT_TRUE(lock.lock(1000));
        lock.unlock();
        struct stat st {};
        ASSERT_EQ(::lstat((c.folder + "/" + name + ".lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(::lstat(c.folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    ::unsetenv("XDG_STATE_HOME");
    if (savedHome.empty()) ::unsetenv("HOME");
    else ::setenv("HOME", savedHome.c_str(), 1);
    struct stat st {};
    EXPECT_NE(::lstat("relative", &st), 0) << "a relative setting is ignored, not used";
    EXPECT_NE(::lstat(("/tmp/kestrune-" + std::to_string(::geteuid()) + "/" + name + ".lock").c_str(), &st), 0)
        << "nothing in the shared /tmp";
}

// A process may exit while one of its threads is inside a file-store export.
// The lock must not be taken away from under it in a way that leaves other
// processes waiting for a holder that no longer exists.
TEST_F(MachineLockTest, AProcessThatExitsWhileAThreadHoldsTheFileStoreLockHandsItOn) {
    int ready = -1;
    const pid_t child = inChild(ready, [](int signal) {
        std::promise<void> held;
        std::thread holder([signal, &held] {
            if (!kestrune::filestore::fileStoreLock().lock(5000)) ::_exit(3);
            (void)::write(signal, "x", 1);
            held.set_value();
            std::this_thread::sleep_for(std::chrono::hours(1));
        });
        holder.detach();
        held.get_future().wait();
        std::exit(0);  // runs the static destructors while the holder still holds it
    });
    ASSERT_GT(child, 0);
    waitFor(ready);
    expectExitedCleanly(child);
    MachineLock &lock = kestrune::filestore::fileStoreLock();
    ASSERT_TRUE(lock.lock(5000));
    lock.unlock();
    struct stat st {};
    EXPECT_EQ(::lstat((folder() + "/filestore.lock").c_str(), &st), 0) << "the file store's lock file";
}

}  // namespace
