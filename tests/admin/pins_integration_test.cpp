// Format, login, PIN change, unlock and a blocked PIN on the software token,
// through libkestrune.so. Each test starts from a freshly formatted token.
#include <kestrune.h>

#include "temp_store.h"

#if !defined(_WIN32)
#include "status_writer.h"
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The PIN that a format gives both PINs while KESTRUNE_DEFAULT_PIN is unset. The wrong-PIN checks
// below use 000000 so that they cannot match it.
constexpr const char *kDefault = "123456";

class PinsOnSoftToken : public ::testing::Test {
protected:
    void SetUp() override {
        kestrune::testing::useFreshStore();
        ASSERT_EQ(TSCA_Format(1, 1), TS_OK);
    }
    void TearDown() override {
        (void)TSCA_Logout();
        // The environment belongs to the whole process, so a default PIN set by one test would
        // otherwise reach the next test's format.
        unsetenv("KESTRUNE_DEFAULT_PIN");
    }

#if !defined(_WIN32)
    // The status query reads a memory of the test's own (none: all zeros).
    const kestrune::testing::PrivateStatusMemory memory{"pins"};
#endif

    static uint32_t status(uint32_t kind) {
        uint32_t value = 0xDEADBEEFu;
        EXPECT_EQ(TSCA_GetDeviceStatus(kind, &value), TS_OK) << "kind " << kind;
        return value;
    }
};

TEST_F(PinsOnSoftToken, AFreshFormatTakesTheDefaultPinForBothPins) {
    EXPECT_EQ(TSCA_Login(KESTRUNE_PIN_ADMIN, kDefault), TS_OK);
    EXPECT_EQ(TSCA_Logout(), TS_OK);
    EXPECT_EQ(TSCA_Login(KESTRUNE_PIN_USER, kDefault), TS_OK);
    EXPECT_EQ(TSCA_Logout(), TS_OK);
    EXPECT_EQ(TSCA_SetPin(KESTRUNE_PIN_USER, "654321"), TS_E_NOT_LOGGED_IN) << "logout forgot the PIN";
}

TEST_F(PinsOnSoftToken, AWrongPinIsAnsweredWithTheTriesLeft) {
    // The low hex digit of the status is the number of tries left: six minus one miss gives C5 at
    // the end, and the second miss below gives C4.
    EXPECT_EQ(TSCA_Login(KESTRUNE_PIN_USER, "000000"), 0xE00109C5u) << "one miss of six";
    EXPECT_EQ(status(KESTRUNE_STATUS_PIN_TRIES), 5u);
    EXPECT_EQ(TSCA_Login(KESTRUNE_PIN_USER, "000000"), 0xE00109C4u);
    EXPECT_EQ(TSCA_Login(KESTRUNE_PIN_USER, kDefault), TS_OK);
    EXPECT_EQ(status(KESTRUNE_STATUS_PIN_TRIES), 6u) << "the right PIN resets the counter";
}

TEST_F(PinsOnSoftToken, AChangedPinReplacesTheOldOne) {
    ASSERT_EQ(TSCA_Login(KESTRUNE_PIN_USER, kDefault), TS_OK);
    ASSERT_EQ(TSCA_SetPin(KESTRUNE_PIN_USER, "24681357"), TS_OK);
    // The cache still holds the login's PIN, which the token no longer takes.
    EXPECT_EQ(TSCA_SetPin(KESTRUNE_PIN_USER, "99999999"), 0xE00109C5u);
    ASSERT_EQ(TSCA_Logout(), TS_OK);

    EXPECT_EQ(TSCA_Login(KESTRUNE_PIN_USER, "24681357"), TS_OK);
    ASSERT_EQ(TSCA_Logout(), TS_OK);
    // The login with the new PIN has put the counter back to six, so this miss reports five left
    // again, although an earlier one was already counted.
    EXPECT_EQ(TSCA_Login(KESTRUNE_PIN_USER, kDefault), 0xE00109C5u);
}

TEST_F(PinsOnSoftToken, UnlockByPinZeroGivesPinOneBackTheDefaultPin) {
    ASSERT_EQ(TSCA_Login(KESTRUNE_PIN_USER, kDefault), TS_OK);
    ASSERT_EQ(TSCA_SetPin(KESTRUNE_PIN_USER, "777777"), TS_OK);
    ASSERT_EQ(TSCA_Logout(), TS_OK);

    // The first argument is PIN zero, not the PIN being unlocked. The miss comes back as 63C5,
    // five tries left, in the low half of the token's own code, which the TS_ macro for wrong PINs
    // does not recognise.
    const uint32_t refused = TSCA_UnLock("000000", 6);
    EXPECT_EQ(refused & 0xFFFFu, 0x63C5u) << "the token's own status, unmapped";
    EXPECT_FALSE(TS_IS_PIN_INCORRECT(refused));

    ASSERT_EQ(TSCA_UnLock(kDefault, 6), TS_OK);
    EXPECT_EQ(TSCA_Login(KESTRUNE_PIN_USER, kDefault), TS_OK);
}

TEST_F(PinsOnSoftToken, SixMissesBlockThePinUntilUnlock) {
    EXPECT_EQ(status(KESTRUNE_STATUS_USER_PIN), 1u);
    // Counts 5, 4, 3, 2, 1 for the first five misses; stopping at 1 also keeps the unsigned
    // counter from wrapping past zero. The sixth miss stands apart because two answers are allowed
    // for it.
    for (uint32_t left = 5; left >= 1; --left) {
        EXPECT_EQ(TSCA_Login(KESTRUNE_PIN_USER, "000000"), TS_E_PIN_INCORRECT | left);
    }
    const uint32_t sixth = TSCA_Login(KESTRUNE_PIN_USER, "000000");
    EXPECT_TRUE(sixth == 0xE00109C0u || sixth == TS_E_DEVICE_FAILED) << std::hex << sixth;
    EXPECT_EQ(status(KESTRUNE_STATUS_USER_PIN), 0u) << "blocked";
    EXPECT_EQ(status(KESTRUNE_STATUS_PIN_TRIES), 0u);
    EXPECT_NE(TSCA_Login(KESTRUNE_PIN_USER, kDefault), TS_OK) << "even the right PIN is refused now";

    ASSERT_EQ(TSCA_UnLock(kDefault, 6), TS_OK);
    EXPECT_EQ(status(KESTRUNE_STATUS_USER_PIN), 1u);
    EXPECT_EQ(status(KESTRUNE_STATUS_PIN_TRIES), 6u);
    EXPECT_EQ(TSCA_Login(KESTRUNE_PIN_USER, kDefault), TS_OK);
}

TEST_F(PinsOnSoftToken, PvkDataChangesPinOneWithoutALogin) {
    uint8_t current[] = {'1', '2', '3', '4', '5', '6', 0};
    uint8_t fresh[] = {'4', '3', '2', '1'};
    // sizeof gives 7 for the old PIN, zero byte included, and 4 for the new one, which has no
    // terminator: there the blob length ends the PIN.
    DataBlob oldPin{sizeof current, current}, newPin{sizeof fresh, fresh};
    ASSERT_EQ(TS_SetPVKEnabelData(0, &oldPin, &newPin, 0), TS_OK) << "the trailing zero byte is not sent";
    EXPECT_EQ(TSCA_Login(KESTRUNE_PIN_USER, "4321"), TS_OK);
    // The old blob still says 123456 while the token now holds 4321, so the same call is a miss
    // with five tries left.
    EXPECT_EQ(TS_SetPVKEnabelData(0, &oldPin, &newPin, 0), 0xE00109C5u);
}

TEST_F(PinsOnSoftToken, FormatAndUnlockUseTheConfiguredDefaultPin) {
    setenv("KESTRUNE_DEFAULT_PIN", "246810", 1);
    // SetUp formatted with the built-in default, so the token must be formatted again before the
    // setting shows.
    ASSERT_EQ(TSCA_Format(1, 1), TS_OK);
    EXPECT_EQ(TSCA_Login(KESTRUNE_PIN_ADMIN, "246810"), TS_OK);
    ASSERT_EQ(TSCA_Logout(), TS_OK);
    EXPECT_EQ(TSCA_Login(KESTRUNE_PIN_USER, kDefault), 0xE00109C5u);
    ASSERT_EQ(TSCA_UnLock("246810", 6), TS_OK);
    EXPECT_EQ(TSCA_Login(KESTRUNE_PIN_USER, "246810"), TS_OK);
}

TEST_F(PinsOnSoftToken, FreeSpaceIsReported) {
    EXPECT_GT(status(KESTRUNE_STATUS_FREE_SPACE), 0u);
}

}  // namespace
