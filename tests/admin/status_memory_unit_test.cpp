// The status memory's open and read, on memories of this process's own.
#include "platform/status_memory.h"
#include "status_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

namespace {

using kestrune::platform::StatusMemory;
using kestrune::platform::StatusMemoryOpen;
using kestrune::platform::StatusMemoryRead;
using kestrune::testing::MutexHolder;
using kestrune::testing::StatusNames;
using kestrune::testing::StatusWriter;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSize = 1024;
constexpr uint32_t kWaitMs = 1000;

class StatusMemoryTest : public ::testing::Test {
protected:
    void SetUp() override { removeStatusObjects(names); }
    void TearDown() override { removeStatusObjects(names); }

    StatusMemoryOpen open(StatusMemory &memory) const { return memory.open(names.memory, names.mutex, kSize); }

    const StatusNames names =
        kestrune::testing::privateStatusNames(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(StatusMemoryTest, TheFirstOpenCreatesAZeroFilledMemoryThatOthersWriteTo) {
    StatusMemory memory;
    ASSERT_EQ(open(memory), StatusMemoryOpen::Ok);
    std::array<uint8_t, kSize> bytes{};
    bytes.fill(0xEE);
    ASSERT_EQ(memory.read(0, bytes.data(), kSize, kWaitMs), StatusMemoryRead::Ok);
    for (uint8_t byte : bytes) ASSERT_EQ(byte, 0);

    struct stat st {};
    const int fd = ::shm_open(names.memory.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_EQ(st.st_size, kSize);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "owner-writable, world-readable, whatever the umask";

    StatusWriter writer(names);
    writer.write(0, 0x5A);
    writer.write(kSize - 1, 0x77);
    uint8_t first = 0, last = 0;
    ASSERT_EQ(memory.read(0, &first, 1, kWaitMs), StatusMemoryRead::Ok);
    ASSERT_EQ(memory.read(kSize - 1, &last, 1, kWaitMs), StatusMemoryRead::Ok) << "the last byte is in range";
    EXPECT_EQ(first, 0x5A);
    EXPECT_EQ(last, 0x77);
}

TEST_F(StatusMemoryTest, AMemoryAnotherProcessCreatedIsOpenedAsItIs) {
    StatusWriter writer(names);
    writer.write(3, 9);
    StatusMemory memory;
    ASSERT_EQ(open(memory), StatusMemoryOpen::Ok);
    uint8_t byte = 0;
    ASSERT_EQ(memory.read(3, &byte, 1, kWaitMs), StatusMemoryRead::Ok);
    EXPECT_EQ(byte, 9);
}

TEST_F(StatusMemoryTest, ReadsRefuseAnUnopenedMemoryAndARangePastTheEnd) {
    uint8_t buffer[8] = {};
    StatusMemory unopened;
    EXPECT_EQ(unopened.read(0, buffer, 1, kWaitMs), StatusMemoryRead::NotOpen);

    StatusMemory memory;
    ASSERT_EQ(open(memory), StatusMemoryOpen::Ok);
    EXPECT_EQ(memory.read(kSize - 7, buffer, 8, kWaitMs), StatusMemoryRead::OutOfRange);
    EXPECT_EQ(memory.read(kSize, buffer, 1, kWaitMs), StatusMemoryRead::OutOfRange);
    EXPECT_EQ(memory.read(0xFFFFFFFFu, buffer, 2, kWaitMs), StatusMemoryRead::OutOfRange) << "no wrap-around";
    EXPECT_EQ(memory.read(kSize - 8, buffer, 8, kWaitMs), StatusMemoryRead::Ok);
}

TEST_F(StatusMemoryTest, AMemoryTooSmallToReadIsRefused) {
    // Reading past the end of the object through a mapping would fault.
    const int fd = ::shm_open(names.memory.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 100), 0);
    ::close(fd);
    StatusMemory memory;
    EXPECT_EQ(open(memory), StatusMemoryOpen::SystemError);
    uint8_t byte = 0;
    EXPECT_EQ(memory.read(0, &byte, 1, kWaitMs), StatusMemoryRead::NotOpen);
}

TEST_F(StatusMemoryTest, WithoutItsMutexEveryReadFails) {
    // A mutex that cannot be opened at all (no shared object can have this name).
    StatusMemory memory;
    ASSERT_EQ(memory.open(names.memory, "/no/such/mutex", kSize), StatusMemoryOpen::Ok);
    uint8_t byte = 0;
    EXPECT_EQ(memory.read(0, &byte, 1, kWaitMs), StatusMemoryRead::NoMutex);
    EXPECT_EQ(memory.read(0, &byte, 1, kWaitMs), StatusMemoryRead::NoMutex);
}

TEST_F(StatusMemoryTest, AMutexWhoseCreatorDiedHalfWayIsSetUpByTheNextReader) {
    // The object exists at its size, but its mutex was never initialised.
    const int fd = ::shm_open(names.mutex.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, sizeof(kestrune::platform::NamedMutexRecord)), 0);
    ::close(fd);
    StatusMemory memory;
    ASSERT_EQ(open(memory), StatusMemoryOpen::Ok);
    uint8_t byte = 0xFF;
    EXPECT_EQ(memory.read(0, &byte, 1, kWaitMs), StatusMemoryRead::Ok);
    EXPECT_EQ(byte, 0);
}

TEST_F(StatusMemoryTest, AHeldMutexFailsTheReadAfterTheWaitAndTheNextReadSucceeds) {
    StatusMemory memory;
    ASSERT_EQ(open(memory), StatusMemoryOpen::Ok);
    MutexHolder holder(names, 1500);
    uint8_t byte = 0;
    const auto start = Clock::now();
    EXPECT_EQ(memory.read(0, &byte, 1, kWaitMs), StatusMemoryRead::NoMutex);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(waited, 900) << "the read waits for the mutex about a second";
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(memory.read(0, &byte, 1, kWaitMs), StatusMemoryRead::Ok);
}

TEST_F(StatusMemoryTest, AnAbandonedMutexCostsOneReadAndIsLetGo) {
    StatusMemory memory;
    ASSERT_EQ(open(memory), StatusMemoryOpen::Ok);
    {
        MutexHolder holder(names, 0);
        holder.kill();
    }
    uint8_t byte = 0;
    EXPECT_EQ(memory.read(0, &byte, 1, kWaitMs), StatusMemoryRead::NoMutex);
    EXPECT_EQ(memory.read(0, &byte, 1, kWaitMs), StatusMemoryRead::Ok);
    // Released, not just consistent: another process gets it at once.
    StatusWriter writer(names);
    writer.write(0, 1);
    EXPECT_EQ(memory.read(0, &byte, 1, kWaitMs), StatusMemoryRead::Ok);
    EXPECT_EQ(byte, 1);
}

}  // namespace
