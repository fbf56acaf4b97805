// Unloading the device library while a thread is still inside one of its
// operations: the unload waits for the call (or, past its patience, leaves
// the library in place), and the call returns as if nothing happened.
#include "device/device.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace kestrune::device {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kFilled = 0xA5;  // what the slow device writes

// A thread that makes one KSV_GenRandom call through the table in use; the
// slow device holds it for KSV_SLOW_HOLD_MS.
class CallInside {
public:
    CallInside() : thread_([this] { status_ = table().genRandom(1, bytes_, sizeof bytes_); }) {
        // Counted at the gate, then a moment to get past it into the
        // device's sleep.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (callsInFlight() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        std::this_thread::sleep_for(50ms);
    }
    ~CallInside() {
        if (thread_.joinable()) thread_.join();
    }
    CallInside(const CallInside &) = delete;
    CallInside &operator=(const CallInside &) = delete;

    void join() { thread_.join(); }
    [[nodiscard]] uint32_t status() const { return status_; }
    [[nodiscard]] bool filled() const {
        for (const uint8_t byte : bytes_)
            if (byte != kFilled) return false;
        return true;
    }

private:
    uint32_t status_ = 0xFFFFFFFFu;
    uint8_t bytes_[8] = {};
    std::thread thread_;
};

void loadSlowDevice(const char *holdMs, bool traced) {
    ::setenv("KESTRUNE_DEVICE_LIBRARY", SLOW_DEVICE_FILE, 1);
    ::setenv("KSV_SLOW_HOLD_MS", holdMs, 1);
    if (traced) {
        const std::string file = testing::useFreshStore() + "/unload-trace.txt";
        ::setenv("KESTRUNE_TRACE", file.c_str(), 1);
    } else {
        ::unsetenv("KESTRUNE_TRACE");
    }
    ASSERT_TRUE(loadDeviceLibrary());
    ::unsetenv("KESTRUNE_TRACE");
    ASSERT_EQ(table().initialize(0), KSV_OK);
}

class UnloadWithACallInside : public ::testing::TestWithParam<bool> {};

TEST_P(UnloadWithACallInside, WaitsForTheCallWhichReturnsWhole) {
    loadSlowDevice("600", GetParam());
    const auto started = std::chrono::steady_clock::now();
    bool unloaded = false;
    {
        CallInside call;
        unloaded = unloadDeviceLibrary();
        call.join();
        EXPECT_EQ(call.status(), KSV_OK);
        EXPECT_TRUE(call.filled());
    }
    EXPECT_TRUE(unloaded);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms) << "the unload did not wait for the call";
    // Gone now: every slot answers as an unloaded one.
    uint8_t byte = 0;
    EXPECT_EQ(table().genRandom(1, &byte, 1), KSV_E_NOT_LOADED);
}

INSTANTIATE_TEST_SUITE_P(TraceOffAndOn, UnloadWithACallInside, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Traced" : "Untraced"; });

TEST(UnloadWithACallInside, PastItsPatienceLeavesTheLibraryForTheCall) {
    loadSlowDevice("800", true);
    CallInside call;
    EXPECT_FALSE(unloadDeviceLibrary(50ms));
    // New calls no longer reach the device; the one inside goes on.
    uint8_t byte = 0;
    EXPECT_EQ(table().genRandom(1, &byte, 1), KSV_E_NOT_LOADED);
    call.join();
    EXPECT_EQ(call.status(), KSV_OK);
    EXPECT_TRUE(call.filled());

    // The library left in place serves a later load and goes at the next unload.
    ASSERT_TRUE(loadDeviceLibrary());
    ::setenv("KSV_SLOW_HOLD_MS", "1", 1);
    ASSERT_EQ(table().initialize(0), KSV_OK);
    uint8_t bytes[4] = {};
    EXPECT_EQ(table().genRandom(1, bytes, sizeof bytes), KSV_OK);
    EXPECT_EQ(bytes[3], kFilled);
    EXPECT_TRUE(unloadDeviceLibrary());
    EXPECT_EQ(table().genRandom(1, bytes, sizeof bytes), KSV_E_NOT_LOADED);
}

}  // namespace
}  // namespace kestrune::device
