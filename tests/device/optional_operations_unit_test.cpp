// The loader takes the optional operations from the device library it loads:
// one the library offers reaches it, one it lacks answers KSV_E_NOT_LOADED,
// and after the unload every optional slot answers KSV_E_NOT_LOADED again.
#include "device/device.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kestrune::device {
namespace {

uint32_t listWithZeros() {
    uint32_t length = 0;
    return optionalTable().listContainers(0, nullptr, nullptr, &length);
}

TEST(OptionalOperations, ComeFromTheLoadedLibraryOrAnswerNotLoaded) {
    ::unsetenv("KESTRUNE_TRACE");
    struct Case {
        const char *file;
        uint32_t expected;  // of a listing before KSV_Initialize
    } cases[] = {
        {KSV_SOFT_FILE, KSV_E_NOT_INITIALIZED},  // the software token's own answer
        {SLOW_DEVICE_FILE, KSV_E_NOT_LOADED},    // a device library without the listing
    };
    EXPECT_EQ(listWithZeros(), KSV_E_NOT_LOADED) << "nothing loaded yet";
    for (const Case &c : cases) {
        ::setenv("KESTRUNE_DEVICE_LIBRARY", c.file, 1);
        ASSERT_TRUE(loadDeviceLibrary()) << c.file;
        EXPECT_EQ(listWithZeros(), c.expected) << c.file;
        ASSERT_TRUE(unloadDeviceLibrary()) << c.file;
        EXPECT_EQ(listWithZeros(), KSV_E_NOT_LOADED) << c.file << " unloaded";
    }
}

}  // namespace
}  // namespace kestrune::device
