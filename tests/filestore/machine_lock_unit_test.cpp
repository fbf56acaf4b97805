// MachineLock across processes: a holder in another process keeps the lock
// from us, and one that dies holding it hands it on.
#include "filestore/internal.h"
#include "platform/machine_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace {

using kestrune::platform::MachineLock;

// A lock name of this test process's own, removed afterwards.
class MachineLockTest : public ::testing::Test {
protected:
    void TearDown() override { ::shm_unlink(("/" + name).c_str()); }
    std::string name = "kestrune-test-lock-" + std::to_string(::getpid());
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

TEST_F(MachineLockTest, AHolderInAnotherProcessKeepsItUntilItUnlocks) {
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
    EXPECT_TRUE(lock.isMachineWide());
    EXPECT_FALSE(lock.lock(50)) << "held by the child";
    EXPECT_TRUE(lock.lock(5000)) << "released by the child";
    lock.unlock();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(MachineLockTest, AHolderThatDiesHandsItOn) {
    int ready = -1;
    const pid_t child = inChild(ready, [&](int signal) {
        MachineLock lock(name.c_str());
        if (!lock.lock(1000)) ::_exit(3);
        (void)::write(signal, "x", 1);
        ::_exit(0);  // dies holding it
    });
    ASSERT_GT(child, 0);
    waitFor(ready);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    MachineLock lock(name.c_str());
    ASSERT_TRUE(lock.lock(1000));
    lock.unlock();
    ASSERT_TRUE(lock.lock(1000)) << "consistent again after the first taker";
    lock.unlock();
}

// A process may exit while one of its threads is inside a file-store export.
// Its static destructors run first; if they took the lock's memory away, the
// kernel could not mark the lock abandoned, and every other process on the
// machine would wait for a holder that no longer exists.
TEST(FileStoreLock, AProcessThatExitsWhileAThreadHoldsItHandsItOn) {
    int ready = -1;
    const pid_t child = inChild(ready, [](int signal) {
        std::promise<void> held;
        std::thread holder([signal, &held] {
            // Other tests on the machine may hold the lock for a while.
            if (!kestrune::filestore::fileStoreLock().lock(30000)) ::_exit(3);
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
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    MachineLock &lock = kestrune::filestore::fileStoreLock();
    const bool taken = lock.lock(5000);
    if (!taken) ::shm_unlink("/kestrune-filestore");  // do not leave the machine wedged
    ASSERT_TRUE(taken);
    lock.unlock();
}

TEST_F(MachineLockTest, WithoutASharedObjectItRefusesRatherThanLockOnlyThisProcess) {
    MachineLock lock("not/a/valid/name");
    EXPECT_FALSE(lock.isMachineWide());
    EXPECT_FALSE(lock.lock(100));
}

// What a creator killed half-way through setting the object up leaves: the
// object exists, at its size or still empty, and its mutex was never
// initialised. The next opener sets it up instead of failing for ever.
TEST_F(MachineLockTest, AnObjectWhoseCreatorDiedHalfWayIsSetUpByTheNextOpener) {
    for (const off_t size : {off_t{0}, off_t{4096}}) {
        SCOPED_TRACE(size);
        ::shm_unlink(("/" + name).c_str());
        const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        MachineLock lock(name.c_str());
        ASSERT_TRUE(lock.lock(1000));
        EXPECT_TRUE(lock.isMachineWide());
        lock.unlock();
    }
}

}  // namespace
