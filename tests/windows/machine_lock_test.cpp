// MachineLock on Windows: a named mutex shared by every lock of one name,
// with a bounded wait, and a holder that ends without unlocking handing the
// lock on instead of wedging it.
#include "platform/machine_lock.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using kestrune::platform::MachineLock;

std::string lockName(const char *what) {
    return "kestrune-test-lock-" + std::to_string(::GetCurrentProcessId()) + "-" + what;
}

TEST(WindowsMachineLock, TwoLocksOfOneNameExcludeEachOtherWithABoundedWait) {
    const std::string name = lockName("exclusive");
    MachineLock first(name.c_str());
    MachineLock second(name.c_str());
    ASSERT_TRUE(first.lock(1000));
    EXPECT_TRUE(first.isMachineWide());
    bool otherGotIt = true;
    std::chrono::steady_clock::duration waited{};
    std::thread other([&] {
        const auto start = std::chrono::steady_clock::now();
        otherGotIt = second.lock(300);
        waited = std::chrono::steady_clock::now() - start;
        if (otherGotIt) second.unlock();
    });
    other.join();
    EXPECT_FALSE(otherGotIt);
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    first.unlock();

    std::thread after([&] {
        otherGotIt = second.lock(1000);
        if (otherGotIt) second.unlock();
    });
    after.join();
    EXPECT_TRUE(otherGotIt);
}

TEST(WindowsMachineLock, AHolderThatEndsWithoutUnlockingHandsTheLockOn) {
    const std::string name = lockName("abandoned");
    MachineLock holder(name.c_str());
    MachineLock next(name.c_str());
    std::thread ends([&] { ASSERT_TRUE(holder.lock(1000)); });
    ends.join();
    EXPECT_TRUE(next.lock(1000));
    next.unlock();
}

}  // namespace
