// A process killed inside TSCA_DeleteFile, after the file's data object went
// and before its label did, leaves a label without a file. The crash soak
// meets that state; here it is made directly on FakeDevice: deleting the
// label again must finish the job instead of failing on the missing object.
#include <kestrune.h>

#include "fake_device.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kestrune::testing::FakeDevice;
using kestrune::testing::keyOf;
using kestrune::testing::makePath;

TEST(InterruptedDelete, DeletingAgainRemovesTheLabelWhoseFileIsGone) {
    FakeDevice device;
    device.loggedIn = true;
    const std::string content = "certificate";
    ASSERT_EQ(TSCA_ImportFile("cert", 2, reinterpret_cast<const uint8_t *>(content.data()),
                              static_cast<uint32_t>(content.size())),
              TS_OK);
    // The first step of a delete that was cut short: the object is gone.
    ASSERT_EQ(device.dataObjects.erase(keyOf(makePath({0x00, 0x03, 0x15, 0x20}))), 1u);

    EXPECT_EQ(TSCA_DeleteFile("cert", 2), TS_OK);
    uint32_t count = 99;
    EXPECT_EQ(TSCA_ReadLabelList(2, nullptr, &count), TS_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(TSCA_DeleteFile("cert", 2), TS_E_LABEL_NOT_FOUND);
    EXPECT_EQ(device.openConnections(), 0);
}

}  // namespace
