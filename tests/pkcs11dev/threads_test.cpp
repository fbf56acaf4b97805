// Several threads of one process on the device at once: each with
// connections of its own, sharing the process's login and key cache.
#include "softhsm_fixture.h"

#include <atomic>
#include <thread>

namespace p11test {
namespace {

using ThreadsTest = DeviceTest;

// The login and the key are made once on handle_; the threads never log in, so their own
// connections depend on the login holding for the whole process.
TEST_F(ThreadsTest, ThreadsSignReadAndWriteSideBySide) {
    format();
    ASSERT_EQ(loginUser(), KSV_OK);
    const uint32_t container = createContainer("shared");
    const KSV_ObjectPath privatePath = keyPath(container, KSV_KIND_SIGNATURE_PRIVATE);
    ASSERT_EQ(KSV_GenKeyPair(handle_, &privatePath, 1024, 0), KSV_OK);

    constexpr int kThreads = 4;
    constexpr int kRounds = 15;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and stays alive until the joins.
        threads.emplace_back([&, t] {
            // One file per thread, last byte 0x20 to 0x23, so a value read back can only be the
            // thread's own.
            const KSV_ObjectPath file = dataPath(static_cast<uint8_t>(0x20 + t));
            for (int round = 0; round < kRounds; ++round) {
                uint32_t handle = 0;
                if (KSV_Connect(KSV_CONNECT_FLAGS, &handle) != KSV_OK) {
                    // Without a handle the rest of the round has nothing to work on.
                    ++failures;
                    continue;
                }
                uint8_t in[20] = {static_cast<uint8_t>(t), static_cast<uint8_t>(round)};
                uint8_t out[128];
                uint32_t len = sizeof out;
                // A 1024-bit key gives a result of 1024 / 8 = 128 bytes, exactly the size of out.
                if (KSV_PriEnc(handle, &privatePath, nullptr, 0, in, sizeof in, out, &len) != KSV_OK || len != 128)
                    ++failures;
                const uint8_t value[2] = {static_cast<uint8_t>(t), static_cast<uint8_t>(round)};
                if (KSV_WriteData(handle, &file, value, 2, 0, 1) != KSV_OK) ++failures;
                uint8_t back[2] = {};
                len = 2;
                if (KSV_ReadData(handle, &file, back, &len) != KSV_OK || back[0] != value[0] || back[1] != value[1])
                    ++failures;
                uint8_t random[8];
                if (KSV_GenRandom(handle, random, sizeof random) != KSV_OK) ++failures;
                if (KSV_Disconnect(handle, 0) != KSV_OK) ++failures;
            }
        });
    }
    // The joins must come before the count is read and before TearDown finalizes the library.
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace p11test
