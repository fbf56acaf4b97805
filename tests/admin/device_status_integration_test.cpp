// TSCA_GetDeviceStatus through libkestrune.so, with the software token's tool
// writing a status memory of the test's own and holding its lock.
#include <kestrune.h>

#include "ksv_soft_tool.h"
#include "status_writer.h"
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

    // ksv-soft, started by the test, inherits the setting that names it.
    const kestrune::testing::PrivateStatusMemory memory{"integration"};

    static uint32_t kindOne(uint32_t &value) { return TSCA_GetDeviceStatus(KESTRUNE_STATUS_MEMORY, &value); }
};

TEST_F(DeviceStatusAcrossProcesses, WithNoWriterYetKindOneAnswersOneAndAWriterStartedLaterIsSeen) {
    uint32_t value = 7;
    ASSERT_EQ(kindOne(value), TS_OK);
    EXPECT_EQ(value, 1u);
    EXPECT_FALSE(kestrune::testing::statusObjectExists(memory.names())) << "the query created nothing";
    // The writer creates the memory as its own and writes it.
    ASSERT_EQ(runKsvSoft({"status", "set", "0", "02"}), 0);
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm" + memory.names().memory).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1024);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(kindOne(value), TS_OK);
    EXPECT_EQ(value, 0u);
    ASSERT_EQ(runKsvSoft({"status", "clear"}), 0);
    ASSERT_EQ(kindOne(value), TS_OK);
    EXPECT_EQ(value, 1u);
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

TEST_F(DeviceStatusAcrossProcesses, AWriterHoldingTheLockFailsEveryKindAfterAboutASecond) {
    ASSERT_EQ(runKsvSoft({"status", "clear"}), 0);
    uint32_t value = 0;
    ASSERT_EQ(kindOne(value), TS_OK);

    KsvSoft holder({"status", "hold", "1500"});
    startHolding(holder);
    // One query per kind, all at once, so that all of them meet the held lock.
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
        EXPECT_GE(waitedMs[kind - 1], 900) << "waits about a second for the lock";
        EXPECT_LT(waitedMs[kind - 1], 1400) << "and no longer";
    }
    EXPECT_EQ(holder.wait(), 0);
    ASSERT_EQ(kindOne(value), TS_OK) << "the next query succeeds once the writer has let go";
    EXPECT_EQ(value, 1u);
}

// The kernel drops a dead holder's lock: there is nothing abandoned to report.
TEST_F(DeviceStatusAcrossProcesses, AWriterKilledHoldingTheLockCostsNothing) {
    ASSERT_EQ(runKsvSoft({"status", "set", "0", "01"}), 0);
    {
        KsvSoft holder({"status", "hold", "60000"});
        startHolding(holder);
        holder.kill();
    }
    uint32_t value = 7;
    ASSERT_EQ(kindOne(value), TS_OK);
    EXPECT_EQ(value, 0u);
}

}  // namespace
