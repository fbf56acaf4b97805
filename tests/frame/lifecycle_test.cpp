/*
 * Counts process attaches and detaches against a fake device: the first attach initialises it, and
 * the detach that brings the count back to 0 finalises it. Both tests end with as many detaches as
 * attaches, because the count outlives a test and the next one relies on starting from 0.
 */
#include "fake_device.h"
#include "frame/frame.h"

#include <gtest/gtest.h>

namespace {

using kestrune::testing::FakeDevice;
namespace frame = kestrune::frame;

TEST(Lifecycle, InitialisesOnceAndFinalisesAtTheLastDetach) {
    FakeDevice device;
    ASSERT_EQ(frame::loadCount(), 0u);
    frame::onProcessAttach();
    frame::onProcessAttach();
    EXPECT_EQ(frame::loadCount(), 2u);
    EXPECT_EQ(device.initializeCalls, 1u);
    EXPECT_EQ(device.callsOf("KSV_Initialize")[0].args, (std::vector<uint64_t>{0}));

    frame::onProcessDetach();
    EXPECT_EQ(device.finalizeCalls, 0u);
    frame::onProcessDetach();
    EXPECT_EQ(device.finalizeCalls, 1u);
    EXPECT_EQ(frame::loadCount(), 0u);

    frame::onProcessDetach();  // one detach too many changes nothing
    EXPECT_EQ(device.finalizeCalls, 1u);
    EXPECT_EQ(frame::loadCount(), 0u);
}

TEST(Lifecycle, LoadSucceedsEvenWhenInitialiseFails) {
    FakeDevice device;
    device.initializeStatus = 0xE0100077u;
    frame::onProcessAttach();
    EXPECT_EQ(frame::loadCount(), 1u);
    frame::onProcessDetach();
    // The failed initialise still counted as a load, so this single detach is the last one and
    // finalises.
    EXPECT_EQ(device.finalizeCalls, 1u);
}

}  // namespace
