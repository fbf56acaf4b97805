// MachineLock between threads of one process: they never hold it together.
#include "platform/machine_lock.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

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
    // Holds the threads back until all six are running, so that they compete from the first round.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                // A failed assertion returns from this thread's lambda only; its missing rounds
                // then show in the final count.
                ASSERT_TRUE(lock.lock(10000));
                // A second thread inside the lock would raise this to 2.
                if (++holders != 1) overlapped = true;
                ++counter;
                --holders;
                lock.unlock();
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_FALSE(overlapped);
    // 6 threads times 2000 rounds give 12000; an increment lost to an overlap would leave less.
    EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(MachineLockThreads, SerialisesTheThreadsOfOneProcess) {
    // The process id keeps simultaneous test runs off each other's lock.
    const std::string name = "kestrune-test-thread-lock-" + std::to_string(::getpid());
    {
        // The inner scope destroys the lock before its name is unlinked.
        MachineLock lock(name.c_str());
        ASSERT_TRUE(lock.isMachineWide());
        countUnderLock(lock);
    }
    ::shm_unlink(("/" + name).c_str());
}

}  // namespace
