// TSCA_GetDeviceStatus through libkestrune.so, with the software token's tool
// writing the machine's status memory and holding its mutex.
#include <kestrune.h>

#include "ksv_soft_tool.h"
#include "platform/posix/status_memory_names.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>

namespace {

using kestrune::testing::KsvSoft;
using kestrune::testing::runKsvSoft;
using Clock = std::chrono::steady_clock;

class DeviceStatusAcrossProcesses : public ::testing::Test {
protected:
    void SetUp() override { kestrune::testing::useFreshStore(); }

    static uint32_t kindOne(uint32_t &value) { return TSCA_GetDeviceStatus(KESTRUNE_STATUS_MEMORY, &value); }
};

// Must be the process's first query (ctest runs each test in a process of its own).
TEST_F(DeviceStatusAcrossProcesses, TheFirstQueryCreatesAZeroFilledMemoryWhenThereIsNone) {
    ASSERT_EQ(runKsvSoft({"status", "remove"}), 0);
    uint32_t value = 7;
    ASSERT_EQ(kindOne(value), TS_OK);
    EXPECT_EQ(value, 1u);
    struct stat st {};
    const int fd = ::shm_open(kestrune::platform::kStatusMemoryName, O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_EQ(st.st_size, 1024);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The writer finds and writes the memory the library made.
    ASSERT_EQ(runKsvSoft({"status", "set", "0", "02"}), 0);
    ASSERT_EQ(kindOne(value), TS_OK);
    EXPECT_EQ(value, 0u);
    ASSERT_EQ(runKsvSoft({"status", "clear"}), 0);
}

TEST_F(DeviceStatusAcrossProcesses, KindOneFollowsByteZeroAsTheWriterSetsIt) {
    uint32_t value = 7;
    ASSERT_EQ(runKsvSoft({"status", "set", "0", "01"}), 0);
    ASSERT_EQ(kindOne(value), TS_OK);
    EXPECT_EQ(value, 0u);
    ASSERT_EQ(runKsvSoft({"status", "set", "0", "00"}), 0);
    ASSERT_EQ(kindOne(value), TS_OK);
    EXPECT_EQ(value, 1u);
}

TEST_F(DeviceStatusAcrossProcesses, AWriterHoldingTheMutexFailsEveryKindAfterAboutASecond) {
    ASSERT_EQ(runKsvSoft({"status", "clear"}), 0);
    uint32_t value = 0;
    ASSERT_EQ(kindOne(value), TS_OK) << "the memory is open before the writer takes the mutex";

    KsvSoft holder({"status", "hold", "1500"});
    startHolding(holder);
    // One query per kind, all at once, so that all of them meet the held mutex.
    std::array<uint32_t, 4> statuses{};
    std::array<long long, 4> waitedMs{};
    std::array<std::thread, 4> queries;
    for (uint32_t kind = 1; kind <= 4; ++kind) {
        queries[kind - 1] = std::thread([&, kind] {
            uint32_t answer = 0;
            const auto start = Clock::now();
            statuses[kind - 1] = TSCA_GetDeviceStatus(kind, &answer);
            waitedMs[kind - 1] =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        });
    }
    for (std::thread &query : queries) query.join();
    for (uint32_t kind = 1; kind <= 4; ++kind) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(statuses[kind - 1], TS_E_BUFFER_TOO_SMALL);
        EXPECT_GE(waitedMs[kind - 1], 900) << "waits about a second for the mutex";
    }
    EXPECT_EQ(holder.wait(), 0);
    ASSERT_EQ(kindOne(value), TS_OK) << "the next query succeeds once the writer has let go";
    EXPECT_EQ(value, 1u);
}

TEST_F(DeviceStatusAcrossProcesses, AWriterKilledHoldingTheMutexCostsOneRead) {
    ASSERT_EQ(runKsvSoft({"status", "clear"}), 0);
    {
        KsvSoft holder({"status", "hold", "60000"});
        startHolding(holder);
        holder.kill();
    }
    uint32_t value = 7;
    EXPECT_EQ(kindOne(value), TS_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(value, 7u) << "nothing is written on failure";
    ASSERT_EQ(kindOne(value), TS_OK);
    EXPECT_EQ(value, 1u);
}

}  // namespace
