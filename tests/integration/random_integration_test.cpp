/*
 * Draws random bytes from the software token through TS_GenRandom, with a fresh store for each
 * test, and checks the bytes, the store file and the length limit.
 */
#include <kestrune.h>

#include "soft_token_complete.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace {

class RandomOnSoftToken : public ::testing::Test {
protected:
    void SetUp() override {
        kestrune::testing::useFreshStore();
        ASSERT_TRUE(kestrune::testing::softTokenIsComplete());
    }
};

TEST_F(RandomOnSoftToken, ReturnsFreshBytesFromTheToken) {
    std::vector<uint8_t> first(16, 0), second(16, 0);
    DataBlob a{16, first.data()}, b{16, second.data()};
    ASSERT_EQ(TS_GenRandom(&a), TS_OK);
    ASSERT_EQ(TS_GenRandom(&b), TS_OK);
    // Both buffers start as zeros, so a call that reported success without writing would leave
    // them equal.
    EXPECT_NE(first, second);
    EXPECT_EQ(a.length, 16u);
    EXPECT_TRUE(std::filesystem::exists(kestrune::testing::storeFolder() + "/token.db"))
        << "the store is created on first connect";
}

TEST_F(RandomOnSoftToken, RefusesLengthsOutsideOneToSixteen) {
    // One byte over the limit, with a buffer that really has 17 bytes.
    uint8_t buffer[17];
    DataBlob blob{17, buffer};
    EXPECT_EQ(TS_GenRandom(&blob), TS_E_BAD_LENGTH);
}

}  // namespace
