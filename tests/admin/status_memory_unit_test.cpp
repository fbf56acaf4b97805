// The status memory's reader, on memories of this process's own: it creates
// nothing, maps nothing, refuses what others could have changed, and never
// waits past its deadline.
#include "platform/status_memory.h"
#include "status_writer.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>

namespace {

using kestrune::platform::StatusMemory;
using kestrune::platform::StatusMemoryOpen;
using kestrune::platform::StatusMemoryRead;
using kestrune::testing::LockHolder;
using kestrune::testing::StatusNames;
using kestrune::testing::StatusWriter;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSize = 1024;
// The deadline for getting the lock. The time limits in the lock tests are set around it, so a
// change here has to be matched there.
constexpr uint32_t kWaitMs = 1000;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class StatusMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        removeStatusObjects(names);
        // open succeeds although the memory has just been removed: it does not need the object to
        // exist, and a later read finds whatever has the name by then.
        ASSERT_EQ(memory.open(names.memory, "", kSize), StatusMemoryOpen::Ok);
    }
    void TearDown() override {
        removeStatusObjects(names);
        ::unlink(shmPath().c_str());
    }

    // The name already starts with a slash. Linux shows POSIX shared memory as files in this
    // folder, which lets a test put a FIFO, a folder or a symlink under the same name.
    [[nodiscard]] std::string shmPath() const { return "/dev/shm" + names.memory; }

    // Makes a shared memory object of `size` bytes with `mode`, as its owner would.
    void makeObject(off_t size, mode_t mode) const {
        const int fd = ::shm_open(names.memory.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
        ASSERT_GE(fd, 0);
        // shm_open cuts the mode by the umask: 0664 under a umask of 022 would become 0644, and
        // the group-writable case would test nothing. fchmod sets the mode as given.
        ASSERT_EQ(::fchmod(fd, mode), 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }

    StatusMemoryRead readFirst(uint8_t &byte) { return memory.read(0, &byte, 1, kWaitMs); }

    const StatusNames names =
        kestrune::testing::privateStatusNames(::testing::UnitTest::GetInstance()->current_test_info()->name());
    StatusMemory memory;
};

TEST_F(StatusMemoryTest, WithNoMemoryYetAReadGivesZerosAndCreatesNothing) {
    std::array<uint8_t, kSize> bytes{};
    // Filled with a nonzero value so that the zeros checked below must come from the read.
    bytes.fill(0xEE);
    ASSERT_EQ(memory.read(0, bytes.data(), kSize, kWaitMs), StatusMemoryRead::Ok);
    for (uint8_t byte : bytes) ASSERT_EQ(byte, 0);
    EXPECT_FALSE(statusObjectExists(names)) << "a reader never creates the memory";
}

TEST_F(StatusMemoryTest, AWriterThatStartsAfterTheFirstReadIsSeenByTheNext) {
    uint8_t byte = 0xEE;
    ASSERT_EQ(readFirst(byte), StatusMemoryRead::Ok);
    EXPECT_EQ(byte, 0);
    StatusWriter writer(names);
    writer.write(0, 0x5A);
    writer.write(kSize - 1, 0x77);
    ASSERT_EQ(readFirst(byte), StatusMemoryRead::Ok);
    EXPECT_EQ(byte, 0x5A);
    ASSERT_EQ(memory.read(kSize - 1, &byte, 1, kWaitMs), StatusMemoryRead::Ok) << "the last byte is in range";
    EXPECT_EQ(byte, 0x77);
}

TEST_F(StatusMemoryTest, TheWriterCreatesAZeroFilledMemoryOnlyItsOwnerCanWrite) {
    // A mask of 0077 would cut 0644 down to 0600, so the mode check below fails if the writer
    // leaves the mode to the umask. The mask belongs to the whole process and is put back at once.
    const mode_t oldMask = ::umask(0077);
    StatusWriter writer(names);
    ::umask(oldMask);
    writer.write(5, 1);
    struct stat st {};
    ASSERT_EQ(::stat(shmPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "owner-writable, world-readable, whatever the umask";
    std::array<uint8_t, kSize> bytes{};
    ASSERT_EQ(memory.read(0, bytes.data(), kSize, kWaitMs), StatusMemoryRead::Ok);
    for (uint32_t i = 0; i < kSize; ++i) ASSERT_EQ(bytes[i], i == 5 ? 1 : 0) << i;
}

TEST_F(StatusMemoryTest, ReadsRefuseAnUnnamedMemoryAndARangePastTheEnd) {
    uint8_t buffer[8] = {};
    StatusMemory unnamed;
    EXPECT_EQ(unnamed.read(0, buffer, 1, kWaitMs), StatusMemoryRead::NotOpen);
    for (const char *bad : {"", "/", "no-slash", "/a/b", "/..", "/."}) {
        StatusMemory refused;
        EXPECT_EQ(refused.open(bad, "", kSize), StatusMemoryOpen::NoMapping) << bad;
    }
    // 1017 + 8 is 1025, one byte past the end, while 1016 + 8 in the last check is exactly 1024
    // and fits. 0xFFFFFFFF + 2 wraps to 1 in 32 bits and would look in range if only that sum were
    // compared with the size.
    EXPECT_EQ(memory.read(kSize - 7, buffer, 8, kWaitMs), StatusMemoryRead::OutOfRange);
    EXPECT_EQ(memory.read(kSize, buffer, 1, kWaitMs), StatusMemoryRead::OutOfRange);
    EXPECT_EQ(memory.read(0xFFFFFFFFu, buffer, 2, kWaitMs), StatusMemoryRead::OutOfRange) << "no wrap-around";
    EXPECT_EQ(memory.read(kSize - 8, buffer, 8, kWaitMs), StatusMemoryRead::Ok);
}

// Whatever another account leaves under the name is a failed read, at once:
// no crash, no hang, and nothing made in its place.
TEST_F(StatusMemoryTest, ObjectsThatAreNotATrustworthyMemoryAreRefused) {
    // Each case spoils one thing: the size, the write permission or the kind of object. The
    // symlink points to a real regular file, so following it would find something to open; the
    // FIFO has no writer, so a plain blocking open for reading would hang.
    const struct Case {
        const char *what;
        std::function<void()> make;
    } cases[] = {
        {"too small", [&] { makeObject(100, 0644); }},
        {"empty", [&] { makeObject(0, 0644); }},
        {"group-writable", [&] { makeObject(kSize, 0664); }},
        {"writable by all", [&] { makeObject(kSize, 0646); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(shmPath().c_str(), 0644), 0); }},
        {"a folder", [&] { ASSERT_EQ(::mkdir(shmPath().c_str(), 0755), 0); }},
        {"a symlink", [&] { ASSERT_EQ(::symlink("/etc/passwd", shmPath().c_str()), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(shmPath().c_str());
        ::rmdir(shmPath().c_str());
        // The two calls above have cleared the name: unlink removes files, FIFOs and symlinks,
        // rmdir removes the folder, and the one that does not apply simply fails.
        c.make();
        uint8_t byte = 0;
        const auto start = Clock::now();
        EXPECT_EQ(readFirst(byte), StatusMemoryRead::Unusable);
        EXPECT_LT(msSince(start), 500) << "refused without waiting";
    }
    ::rmdir(shmPath().c_str());
}

TEST_F(StatusMemoryTest, AMemoryLargerThanItsSizeIsReadAsUsual) {
    makeObject(off_t{1} << 30, 0644);  // sparse: costs no memory
    uint8_t byte = 0xEE;
    ASSERT_EQ(readFirst(byte), StatusMemoryRead::Ok);
    EXPECT_EQ(byte, 0);
}

// Through a mapping, this read would fault (SIGBUS) and kill the process.
TEST_F(StatusMemoryTest, AMemoryItsOwnerShrinksAfterTheFirstReadFailsTheReadWithoutACrash) {
    StatusWriter writer(names);
    writer.write(0, 3);
    uint8_t byte = 0;
    ASSERT_EQ(readFirst(byte), StatusMemoryRead::Ok);
    EXPECT_EQ(byte, 3);
    const int fd = ::shm_open(names.memory.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // Shrinks the object to 0 bytes through a second descriptor. The next read has to check the
    // size anew, since the first one found all 1024 bytes.
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ::close(fd);
    EXPECT_EQ(readFirst(byte), StatusMemoryRead::Unusable);
}

TEST_F(StatusMemoryTest, AHeldLockFailsTheReadAtItsDeadlineAndTheNextReadSucceeds) {
    // Held for 1500 ms, 500 ms past the read's deadline. The upper limit of 1400 ms is below the
    // hold time, so a read that returned only because the lock was released would fail the test.
    LockHolder holder(names, 1500);
    uint8_t byte = 0;
    const auto start = Clock::now();
    EXPECT_EQ(readFirst(byte), StatusMemoryRead::NoMutex);
    const long long waited = msSince(start);
    EXPECT_GE(waited, 900) << "the read waits for the lock about a second";
    EXPECT_LT(waited, 1400) << "and not much longer";
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(readFirst(byte), StatusMemoryRead::Ok);
}

// Anyone who can open the memory can lock it, for as long as they like: the
// reader gives up at its deadline, every time, and never blocks.
TEST_F(StatusMemoryTest, ALockHeldForEverCostsEachReadItsDeadlineOnly) {
    LockHolder holder(names, 0);
    // The second round shows that a timed-out read leaves nothing behind that makes the next one
    // wait longer.
    for (int round = 0; round < 2; ++round) {
        uint8_t byte = 0;
        const auto start = Clock::now();
        EXPECT_EQ(readFirst(byte), StatusMemoryRead::NoMutex);
        EXPECT_LT(msSince(start), 1400);
    }
}

TEST_F(StatusMemoryTest, AHolderKilledHoldingTheLockLeavesNothingBehind) {
    {
        LockHolder holder(names, 0);
        holder.kill();
    }
    uint8_t byte = 0xEE;
    EXPECT_EQ(readFirst(byte), StatusMemoryRead::Ok) << "the kernel let the lock go with its holder";
    EXPECT_EQ(byte, 0);
    // The writer needs the same lock, so its write also shows that the lock is free.
    StatusWriter writer(names);
    writer.write(0, 1);
    EXPECT_EQ(readFirst(byte), StatusMemoryRead::Ok);
    EXPECT_EQ(byte, 1);
}

// The lock lives in the kernel: no object that others can write holds it,
// and a reader makes no object at all, neither the memory nor a mutex.
TEST_F(StatusMemoryTest, AReaderMakesNoMutexObject) {
    // The mutex name is wrapped in StatusNames so that the existence and removal helpers work on
    // it. TearDown cleans up only the fixture's own names, hence the removal at the end.
    const StatusNames mutexNames{names.memory + "-mutex"};
    StatusMemory reader;
    ASSERT_EQ(reader.open(names.memory, mutexNames.memory, kSize), StatusMemoryOpen::Ok);
    uint8_t byte = 0;
    EXPECT_EQ(reader.read(0, &byte, 1, kWaitMs), StatusMemoryRead::Ok);
    StatusWriter writer(names);
    writer.write(0, 1);
    EXPECT_EQ(reader.read(0, &byte, 1, kWaitMs), StatusMemoryRead::Ok);
    EXPECT_EQ(byte, 1);
    EXPECT_FALSE(statusObjectExists(mutexNames));
    removeStatusObjects(mutexNames);
}

}  // namespace
