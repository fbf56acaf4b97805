#include "fake_device.h"
#include "exports/exports.h"

#include <gtest/gtest.h>

namespace {

using kestrune::testing::FakeDevice;
namespace exports = kestrune::exports;

TEST(Lifecycle, InitialisesOnceAndFinalisesAtTheLastDetach) {
    FakeDevice device;
    ASSERT_EQ(exports::loadCount(), 0u);
    exports::onProcessAttach();
    exports::onProcessAttach();
    EXPECT_EQ(exports::loadCount(), 2u);
    EXPECT_EQ(device.initializeCalls, 1u);
    EXPECT_EQ(device.callsOf("KSV_Initialize")[0].args, (std::vector<uint64_t>{0}));

    exports::onProcessDetach();
    EXPECT_EQ(device.finalizeCalls, 0u);
    exports::onProcessDetach();
    EXPECT_EQ(device.finalizeCalls, 1u);
    EXPECT_EQ(exports::loadCount(), 0u);

    exports::onProcessDetach();  // one detach too many changes nothing
    EXPECT_EQ(device.finalizeCalls, 1u);
    EXPECT_EQ(exports::loadCount(), 0u);
}

TEST(Lifecycle, LoadSucceedsEvenWhenInitialiseFails) {
    FakeDevice device;
    device.initializeStatus = 0xE0100077u;
    exports::onProcessAttach();
    EXPECT_EQ(exports::loadCount(), 1u);
    exports::onProcessDetach();
    EXPECT_EQ(device.finalizeCalls, 1u);
}

}  // namespace
