// MachineLock between threads of one process: they never hold it together,
// although the kernel's file lock alone would not keep them apart.
#include "platform/machine_lock.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using kestrune::platform::MachineLock;

void countUnderLock(MachineLock &lock) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 2000;
    int counter = 0;  // deliberately not atomic: the lock guards it
    int holders = 0;
    bool overlapped = false;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                ASSERT_TRUE(lock.lock(10000));
                if (++holders != 1) overlapped = true;
                ++counter;
                --holders;
                lock.unlock();
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(MachineLockThreads, SerialisesTheThreadsOfOneProcess) {
    char pattern[] = "/tmp/kestrune-lock-threads-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    ::setenv("XDG_RUNTIME_DIR", pattern, 1);
    {
        MachineLock lock("test-thread-lock");
        ASSERT_TRUE(lock.isMachineWide());
        countUnderLock(lock);
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(pattern);
}

}  // namespace
