// Many threads logging in, changing PINs and logging out at once. Every PIN
// that reaches the device must be one that some login cached, whole: bytes
// and length together. Run under ThreadSanitizer, this also finds any
// unguarded access to the cache.
#include <kestrune.h>

#include "admin/admin.h"
#include "admin/internal.h"
#include "device/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace admin = kestrune::admin;

// Each thread's PIN has a length of its own and is made of one letter that
// names that length, so a PIN whose bytes and length came from two logins
// shows at once.
std::string pinOfLength(uint32_t length) { return std::string(length, static_cast<char>('a' + length - 1)); }

bool isWholePin(const uint8_t *pin, uint32_t length) {
    if (length == 0 || length > admin::kPinCacheSize) return false;
    for (uint32_t i = 0; i < length; ++i) {
        if (pin[i] != 'a' + length - 1) return false;
    }
    return true;
}

std::atomic<int> gTorn{0};
std::atomic<int> gChanges{0};
std::atomic<uint32_t> gNextHandle{1};

// A token that accepts every PIN and checks what it was given. Safe for many
// threads: it keeps no state but atomics.
uint32_t KSV_CALL connect(uint32_t, uint32_t *handle) {
    *handle = gNextHandle.fetch_add(1);
    return KSV_OK;
}
uint32_t KSV_CALL disconnect(uint32_t, uint32_t) { return KSV_OK; }
uint32_t KSV_CALL login(uint32_t, const KSV_ObjectPath *, uint32_t, const uint8_t *pin, uint32_t length) {
    if (!isWholePin(pin, length)) gTorn.fetch_add(1);
    return KSV_OK;
}
uint32_t KSV_CALL logout(uint32_t, const KSV_ObjectPath *, uint32_t) { return KSV_OK; }
uint32_t KSV_CALL changePin(uint32_t, const KSV_ObjectPath *, uint32_t, const uint8_t *oldPin, uint32_t oldLength,
                            const uint8_t *, uint32_t) {
    if (!isWholePin(oldPin, oldLength)) gTorn.fetch_add(1);
    gChanges.fetch_add(1);
    return KSV_OK;
}

TEST(PinCacheThreads, NoThreadSeesATornPin) {
    kestrune::device::DeviceTable table = kestrune::device::unloadedTable();
    table.connect = connect;
    table.disconnect = disconnect;
    table.login = login;
    table.logout = logout;
    table.changePin = changePin;
    kestrune::device::installTable(&table);
    admin::clearPinCache();

    constexpr uint32_t kThreads = 8;
    constexpr int kRounds = 2000;
    std::latch start(kThreads + 1);
    std::atomic<int> badStatus{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string pin = pinOfLength(2 * t + 1);
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                if (TSCA_Login(t % 2, pin.c_str()) != TS_OK) badStatus.fetch_add(1);
                // Another thread may have logged out in between: no PIN
                // cached is a fair answer, a torn one is not.
                const uint32_t changed = TSCA_SetPin(1, "newpin");
                if (changed != TS_OK && changed != TS_E_NOT_LOGGED_IN) badStatus.fetch_add(1);
                if (round % 3 == 0 && TSCA_Logout() != TS_OK) badStatus.fetch_add(1);
            }
        });
    }
    // A reader that looks at the cache directly all the while.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        start.arrive_and_wait();
        while (!done.load()) {
            const admin::PinBuffer pin = admin::pin_cache::copy();
            if (!pin.empty() && !isWholePin(pin.data(), pin.length())) gTorn.fetch_add(1);
        }
    });
    for (std::thread &thread : threads) thread.join();
    done.store(true);
    reader.join();
    kestrune::device::installTable(nullptr);

    EXPECT_EQ(gTorn.load(), 0);
    EXPECT_EQ(badStatus.load(), 0);
    EXPECT_GT(gChanges.load(), 0) << "some changes found a cached PIN";
}

}  // namespace
