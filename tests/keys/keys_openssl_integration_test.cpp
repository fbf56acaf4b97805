// Our key formats and RSA results held against OpenSSL's own, through the
// exports of libkestrune.so on the software token.
#include <kestrune.h>

#include "keys_openssl_tool.h"
#include "soft_token_complete.h"
#include "temp_store.h"

#include <gtest/gtest.h>

namespace {

class OpenSslInterop : public ::testing::Test {
protected:
    kestrune::testing::OpenSslTool tool{kestrune::testing::useFreshStore()};

    void SetUp() override {
        ASSERT_TRUE(kestrune::testing::softTokenIsComplete());
        ASSERT_TRUE(kestrune::testing::OpenSslTool::available()) << "the openssl program is needed";
        ASSERT_EQ(TSCA_Format(1, 1), TS_OK);
        ASSERT_EQ(TSCA_Login(KESTRUNE_PIN_USER, "123456"), TS_OK);
    }
};

}  // namespace

#include "keys_openssl_cases.h"
