// The check that every software-token test starts with: it passes on the
// software token and names each operation a device library lacks.
#include <kestrune.h>

#include "soft_token_complete.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Points KESTRUNE_DEVICE_LIBRARY elsewhere for one test, then back.
class DeviceLibrarySetting {
public:
    explicit DeviceLibrarySetting(const std::string &path) {
        const char *old = std::getenv("KESTRUNE_DEVICE_LIBRARY");
        if (old != nullptr) saved_ = old;
        setenv("KESTRUNE_DEVICE_LIBRARY", path.c_str(), 1);
    }
    ~DeviceLibrarySetting() { setenv("KESTRUNE_DEVICE_LIBRARY", saved_.c_str(), 1); }
    DeviceLibrarySetting(const DeviceLibrarySetting &) = delete;
    DeviceLibrarySetting &operator=(const DeviceLibrarySetting &) = delete;

private:
    std::string saved_;
};

TEST(SoftTokenComplete, TheSoftwareTokenOffersEveryOperation) {
    EXPECT_EQ(kestrune::testing::deviceOperationNames().size(), 37u);
    EXPECT_TRUE(kestrune::testing::softTokenIsComplete());
}

TEST(SoftTokenComplete, ALibraryWithoutTheOperationsFailsTheCheckNamingThem) {
    // libkestrune.so is a loadable library that exports no KSV_* name.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&TS_GenRandom), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    const DeviceLibrarySetting setting(info.dli_fname);
    std::string problem;
    const auto missing = kestrune::testing::missingDeviceOperations(problem);
    EXPECT_TRUE(problem.empty()) << problem;
    EXPECT_EQ(missing, kestrune::testing::deviceOperationNames());
    const ::testing::AssertionResult result = kestrune::testing::softTokenIsComplete();
    EXPECT_FALSE(result);
    EXPECT_NE(std::string(result.message()).find("KSV_CipherFinal"), std::string::npos) << result.message();
}

TEST(SoftTokenComplete, ALibraryThatCannotBeLoadedFailsTheCheck) {
    const DeviceLibrarySetting setting("/nonexistent/libksv_none.so");
    const ::testing::AssertionResult result = kestrune::testing::softTokenIsComplete();
    EXPECT_FALSE(result);
    EXPECT_NE(std::string(result.message()).find("cannot load"), std::string::npos) << result.message();
}

}  // namespace
