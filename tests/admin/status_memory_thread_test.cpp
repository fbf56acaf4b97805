// Many threads making their first status query at the same moment: the
// memory is opened once, and no thread reads through a half-opened one.
#include <kestrune.h>

#include "status_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace {

TEST(StatusMemoryThreads, FirstQueriesTogetherAllSucceed) {
    {
        kestrune::testing::StatusWriter writer;
        writer.write(0, 0);
    }
    constexpr int kThreads = 16;
    std::latch start(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int round = 0; round < 50; ++round) {
                uint32_t value = 0;
                if (TSCA_GetDeviceStatus(KESTRUNE_STATUS_MEMORY, &value) != TS_OK || value != 1) failures.fetch_add(1);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
