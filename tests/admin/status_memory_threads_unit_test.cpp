// Many threads querying the status at the same moment, while the writer
// changes the memory: every query gets a whole answer, none fails, and no
// thread waits on another (each read has a descriptor and a lock of its own).
#include <kestrune.h>

#include "status_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace {

TEST(StatusMemoryThreads, QueriesTogetherAllSucceedWhileTheWriterWrites) {
    const kestrune::testing::PrivateStatusMemory memory("threads");
    constexpr int kThreads = 16;
    constexpr int kRounds = 200;
    std::latch start(kThreads + 1);
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                uint32_t value = 7;
                if (TSCA_GetDeviceStatus(KESTRUNE_STATUS_MEMORY, &value) != TS_OK || value > 1) failures.fetch_add(1);
            }
        });
    }
    // The first queries find no memory yet; the writer then makes it and
    // flips byte 0 under its lock for as long as the readers run.
    std::thread writer([&] {
        start.arrive_and_wait();
        kestrune::testing::StatusWriter status(memory.names());
        for (uint8_t byte = 0; !done.load(); byte ^= 1) status.write(0, byte);
    });
    for (std::thread &thread : threads) thread.join();
    done.store(true);
    writer.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
