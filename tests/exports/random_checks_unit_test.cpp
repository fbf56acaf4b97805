/*
 * Runs TS_GenRandom against a FakeDevice that logs the device calls, so the tests can check the
 * exact call sequence as well as the returned status. A valid request connects, draws the bytes
 * and disconnects. Bad arguments must be refused before the first device call, and a failure must
 * leave no connection open. The last test installs no fake and checks the answer when no device
 * library is loaded.
 */
#include <kestrune.h>

#include "fake_device.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using kestrune::testing::FakeDevice;
using Ops = std::vector<std::string>;

TEST(GenRandom, FillsTheRequestedLengthsAndLeavesTheLengthAlone) {
    for (uint32_t length : {1u, 16u}) {
        SCOPED_TRACE(length);
        FakeDevice device;
        // The extra zero byte behind the requested length is a guard: it must still be zero after
        // the call.
        std::vector<uint8_t> buffer(length + 1, 0);
        DataBlob blob{length, buffer.data()};
        ASSERT_EQ(TS_GenRandom(&blob), TS_OK);
        EXPECT_EQ(blob.length, length);
        EXPECT_EQ(buffer[0], 0xA0);
        // The fake's bytes count up from 0xA0, so 16 bytes end in 0xAF; for length 1 this is the
        // first byte again.
        EXPECT_EQ(buffer[length - 1], 0xA0 + length - 1);
        EXPECT_EQ(buffer[length], 0) << "wrote past the requested length";
        EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_GenRandom", "KSV_Disconnect"}));
        const auto random = device.callsOf("KSV_GenRandom")[0];
        EXPECT_EQ(random.args[2], length);
        EXPECT_EQ(device.callsOf("KSV_Connect")[0].args[0], 0x10000u);
        EXPECT_EQ(device.openConnections(), 0);
    }
}

TEST(GenRandom, RefusesBadArgumentsWithoutTouchingTheToken) {
    uint8_t buffer[32] = {};
    DataBlob zero{0, buffer};
    // Length 16 succeeds in the test above, so 17 is the first one over the limit.
    DataBlob seventeen{17, buffer};
    DataBlob huge{0xFFFFFFFFu, buffer};
    DataBlob nullData{16, nullptr};
    DataBlob nullDataBadLength{0, nullptr};  // the length is checked first
    struct Case {
        const char *name;
        DataBlob *blob;
        uint32_t status;
    } cases[] = {
        {"null blob", nullptr, TS_E_INVALID_PARAM},       {"length 0", &zero, TS_E_BAD_LENGTH},
        {"length 17", &seventeen, TS_E_BAD_LENGTH},       {"length 2^32-1", &huge, TS_E_BAD_LENGTH},
        {"null data", &nullData, TS_E_INVALID_PARAM},     {"null data, length 0", &nullDataBadLength, TS_E_BAD_LENGTH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice device;
        EXPECT_EQ(TS_GenRandom(c.blob), c.status);
        EXPECT_TRUE(device.calls.empty());
    }
}

TEST(GenRandom, DeviceFailureStillDisconnectsAndIsNotPassedOn) {
    FakeDevice device;
    device.failOn("KSV_GenRandom", 0xE0101234u);
    uint8_t buffer[4];
    DataBlob blob{4, buffer};
    // The device's own code is replaced here, whereas a failed connect returns its code unchanged.
    EXPECT_EQ(TS_GenRandom(&blob), TS_E_DEVICE_FAILED);
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_GenRandom", "KSV_Disconnect"}));
    EXPECT_EQ(device.openConnections(), 0);
}

TEST(GenRandom, FailedConnectIsPassedThroughAndNothingElseIsCalled) {
    FakeDevice device;
    device.failOn("KSV_Connect", 0xE0109999u);
    uint8_t buffer[4];
    DataBlob blob{4, buffer};
    EXPECT_EQ(TS_GenRandom(&blob), 0xE0109999u);
    // No disconnect follows, since no connection was opened.
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect"}));
}

TEST(GenRandom, WithNoDeviceLibraryEveryCallReportsNotLoaded) {
    // No FakeDevice installed: the unloaded table answers.
    uint8_t buffer[4];
    // Valid arguments, so the status cannot come from the length or pointer checks.
    DataBlob blob{4, buffer};
    EXPECT_EQ(TS_GenRandom(&blob), KSV_E_NOT_LOADED);
}

}  // namespace
