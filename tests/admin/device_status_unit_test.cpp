// TSCA_GetDeviceStatus on FakeDevice, over the process's status memory.
#include <kestrune.h>

#include "fake_device.h"
#include "platform/status_memory.h"
#include "status_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kestrune::testing::Call;
using kestrune::testing::FakeDevice;
using kestrune::testing::StatusWriter;
using Ops = std::vector<std::string>;

constexpr uint32_t kUntouched = 0xDEADBEEFu;

class DeviceStatus : public ::testing::Test {
protected:
    void SetUp() override { writer.write(0, 0); }
    void TearDown() override { EXPECT_EQ(device.openConnections(), 0) << "every connection is closed again"; }

    // Queries `kind`, returns the status and leaves the answer in `value`.
    uint32_t query(uint32_t kind) {
        value = kUntouched;
        return TSCA_GetDeviceStatus(kind, &value);
    }

    StatusWriter writer;  // creates the memory if this is the first process to use it
    FakeDevice device;
    uint32_t value = kUntouched;
};

// First in the file: it must run before anything opens the memory in this
// process (ctest runs each test in a process of its own).
TEST_F(DeviceStatus, ANullValueIsRefusedWithoutOpeningTheMemory) {
    EXPECT_EQ(TSCA_GetDeviceStatus(1, nullptr), TS_E_INVALID_PARAM);
    EXPECT_EQ(TSCA_GetDeviceStatus(5, nullptr), TS_E_INVALID_PARAM);
    uint8_t byte = 0;
    EXPECT_EQ(kestrune::platform::readStatusMemory(0, &byte, 1), kestrune::platform::StatusMemoryRead::NotOpen);
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(DeviceStatus, KindOneAnswersFromByteZeroWithoutTheDevice) {
    ASSERT_EQ(query(1), TS_OK);
    EXPECT_EQ(value, 1u);
    for (uint8_t byte : {1, 0x80, 0xFF}) {
        writer.write(0, byte);
        ASSERT_EQ(query(1), TS_OK);
        EXPECT_EQ(value, 0u) << int{byte};
    }
    writer.write(1, 0xFF);  // only byte 0 counts
    writer.write(0, 0);
    ASSERT_EQ(query(1), TS_OK);
    EXPECT_EQ(value, 1u);
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(DeviceStatus, KindsOutsideOneToFourAreRefusedAfterTheMemoryWasRead) {
    for (uint32_t kind : {0u, 5u, 0xFFFFFFFFu}) {
        EXPECT_EQ(query(kind), TS_E_INVALID_PARAM) << kind;
        EXPECT_EQ(value, kUntouched);
    }
    EXPECT_TRUE(device.calls.empty());
    uint8_t byte = 0;
    EXPECT_EQ(kestrune::platform::readStatusMemory(0, &byte, 1), kestrune::platform::StatusMemoryRead::Ok)
        << "the memory was opened on the way";
}

TEST_F(DeviceStatus, KindTwoIsOneUnlessTheBlockedBitIsSet) {
    ASSERT_EQ(query(2), TS_OK);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_GetAppParam", "KSV_Disconnect"}));
    const Call param = device.callsOf("KSV_GetAppParam")[0];
    EXPECT_EQ(param.args[2], 2u);
    EXPECT_EQ(param.args[5], 4u) << "asks for a 32-bit word";

    device.appFlags = 0xFFFFFFFFu & ~KSV_APP_FLAG_USER_PIN_BLOCKED;
    ASSERT_EQ(query(2), TS_OK);
    EXPECT_EQ(value, 1u);
    device.appFlags = KSV_APP_FLAG_USER_PIN_BLOCKED;
    ASSERT_EQ(query(2), TS_OK);
    EXPECT_EQ(value, 0u);

    // An unreadable word says nothing about the PIN: the failure is the
    // answer, whichever state the PIN is in.
    for (const uint32_t flags : {0u, KSV_APP_FLAG_USER_PIN_BLOCKED}) {
        SCOPED_TRACE(flags);
        device.appFlags = flags;
        device.clearLog();
        device.failOn("KSV_GetAppParam", KSV_E_BAD_ARGUMENT, 1);
        value = kUntouched;
        EXPECT_EQ(query(2), KSV_E_BAD_ARGUMENT);
        EXPECT_EQ(value, kUntouched);
        EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_GetAppParam", "KSV_Disconnect"}));
    }
}

TEST_F(DeviceStatus, KindThreeAnswersTheTriesByte) {
    for (uint8_t tries : {0, 5, 255}) {
        device.getAppParam = [&](uint32_t, const KSV_ObjectPath *, uint32_t id, uint8_t *buf, uint32_t *len) {
            EXPECT_EQ(id, KSV_APP_PARAM_USER_TRIES);
            EXPECT_EQ(*len, 1u);
            *buf = tries;
            return KSV_OK;
        };
        ASSERT_EQ(query(3), TS_OK);
        EXPECT_EQ(value, tries);
    }
    device.getAppParam = nullptr;
    device.failOn("KSV_GetAppParam", KSV_E_BAD_ARGUMENT, 1);
    EXPECT_EQ(query(3), TS_E_DEVICE_FAILED);
    EXPECT_EQ(value, kUntouched);
}

TEST_F(DeviceStatus, KindFourAsksTheLengthThenReadsTheFirstFourBytes) {
    device.freeSpace = 0x12345678u;
    ASSERT_EQ(query(4), TS_OK);
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_GetDevParam", "KSV_GetDevParam", "KSV_Disconnect"}));
    const auto reads = device.callsOf("KSV_GetDevParam");
    EXPECT_EQ(reads[0].args[1], 6u);
    EXPECT_EQ(reads[0].args[2], 0u) << "no buffer: a length query";
    EXPECT_EQ(reads[0].args[4], 0u);
    EXPECT_NE(reads[1].args[2], 0u);
    EXPECT_EQ(reads[1].args[4], 4u) << "the length just reported";
}

TEST_F(DeviceStatus, KindFourPassesEitherReadsFailureBackUnchanged) {
    for (int nth : {1, 2}) {
        SCOPED_TRACE(nth);
        device.clearLog();
        device.failOn("KSV_GetDevParam", 0xE0100042u, nth);
        EXPECT_EQ(query(4), 0xE0100042u);
        EXPECT_EQ(value, kUntouched);
        EXPECT_EQ(device.count("KSV_GetDevParam"), static_cast<size_t>(nth));
        EXPECT_EQ(device.ops().back(), "KSV_Disconnect");
    }
}

TEST_F(DeviceStatus, KindFourNeverAsksForMoreThanItsBufferAndZeroFillsShortAnswers) {
    struct Case {
        uint32_t reported;  // the length the device reports for the parameter
        std::vector<uint8_t> given;
        uint32_t expected;
    } cases[] = {
        {200, std::vector<uint8_t>(100, 0x11), 0x11111111u},
        {2, {0x34, 0x12}, 0x1234u},
        {0, {}, 0u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reported);
        device.getDevParam = [&](uint32_t, uint32_t, uint8_t *buf, uint32_t *len) {
            if (buf == nullptr) {
                *len = c.reported;
                return KSV_OK;
            }
            EXPECT_LE(*len, 100u) << "the read asks for no more than the buffer holds";
            const auto n = std::min<uint32_t>(*len, static_cast<uint32_t>(c.given.size()));
            if (n != 0) std::memcpy(buf, c.given.data(), n);
            *len = n;
            return KSV_OK;
        };
        ASSERT_EQ(query(4), TS_OK);
        EXPECT_EQ(value, c.expected);
    }
}

TEST_F(DeviceStatus, AFailedConnectIsPassedBackForEveryKindThatConnects) {
    device.failOn("KSV_Connect", 0xE0100077u);
    for (uint32_t kind : {2u, 3u, 4u}) {
        EXPECT_EQ(query(kind), 0xE0100077u) << kind;
        EXPECT_EQ(value, kUntouched);
    }
    EXPECT_EQ(device.ops(), Ops(3, "KSV_Connect"));
    EXPECT_EQ(query(1), TS_OK) << "kind 1 needs no connection";
}

}  // namespace
