// Our key formats and RSA results held against OpenSSL's own, through the
// exports of libkestrune.so on the software token.
#include <kestrune.h>

#include "keys_openssl_tool.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>

namespace {

class OpenSslInterop : public ::testing::Test {
protected:
    kestrune::testing::OpenSslTool tool{kestrune::testing::useFreshStore()};

    void SetUp() override {
        if (!tokenHasKeys()) GTEST_SKIP() << "the software token does not offer key operations yet";
        ASSERT_TRUE(kestrune::testing::OpenSslTool::available()) << "the openssl program is needed";
        ASSERT_EQ(TSCA_Format(1, 1), TS_OK);
        ASSERT_EQ(TSCA_Login(KESTRUNE_PIN_USER, "123456"), TS_OK);
    }

    // Whether the device library under test has the key operations at all.
    static bool tokenHasKeys() {
        const char *library = std::getenv("KESTRUNE_DEVICE_LIBRARY");
        if (!library) return false;
        void *handle = dlopen(library, RTLD_NOW);
        if (!handle) return false;
        const bool present = dlsym(handle, "KSV_GenKeyPair") && dlsym(handle, "KSV_WritePri") &&
                             dlsym(handle, "KSV_PriEnc");
        dlclose(handle);
        return present;
    }
};

}  // namespace

#include "keys_openssl_cases.h"
