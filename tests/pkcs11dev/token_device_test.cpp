// Format, the application, PIN roles and statuses, parameters and random
// bytes on SoftHSM2.
#include "softhsm_fixture.h"

#include <cstring>

namespace p11test {
namespace {

using TokenTest = DeviceTest;

// SoftHSM2 keeps no try counter; after a wrong PIN it raises
// CKF_USER_PIN_COUNT_LOW (or the SO one), which reads as 2 tries left.
constexpr uint32_t kRefused = KSV_E_PIN_INCORRECT | 2u;

// Two formats run here: the first shows the application appearing, the second has a file and a
// container to wipe. The test needs both, because wiping an empty token would prove nothing.
TEST_F(TokenTest, FormatCreatesTheApplicationAndWipesTheToken) {
    // A token that was never formatted by us has no application.
    uint32_t number = 0;
    EXPECT_EQ(KSV_GetConNum(handle_, &app_, bytes("c"), 1, &number), KSV_E_NO_APPLICATION);
    format();
    EXPECT_EQ(app_.level, 2u);
    EXPECT_EQ(app_.idBytes[1], 0x03);
    KSV_ObjectPath again{};
    // The path goes into a separate variable, so this refused call cannot disturb app_, which the
    // rest of the test still uses.
    EXPECT_EQ(KSV_CreateApp(handle_, bytes("Tarnsley"), 8, bytes(kPin), length(kPin), &again, 0), KSV_E_EXISTS);

    ASSERT_EQ(loginUser(), KSV_OK);
    const KSV_ObjectPath file = dataPath(1);
    ASSERT_EQ(KSV_WriteData(handle_, &file, bytes("certificate"), 11, 0, 1), KSV_OK);
    createContainer("old");
    format();
    uint32_t len = 0;
    // With a null buffer this is only a size query, and even that must report the missing file.
    EXPECT_EQ(KSV_ReadData(handle_, &file, nullptr, &len), KSV_E_FILE_NOT_FOUND);
    // The answer is KSV_E_NO_CONTAINER, not the KSV_E_NO_APPLICATION seen at the start: the second
    // format made the application anew but left it empty.
    EXPECT_EQ(KSV_GetConNum(handle_, &app_, bytes("old"), 3, &number), KSV_E_NO_CONTAINER);
    // The format ended the login.
    EXPECT_EQ(KSV_CreateCon(handle_, &app_, bytes("new"), 3, &number), KSV_E_NOT_LOGGED_IN);
}

TEST_F(TokenTest, ContainerNumbersGoOnAcrossAFormat) {
    format();
    ASSERT_EQ(loginUser(), KSV_OK);
    EXPECT_EQ(createContainer("a"), 1u);
    EXPECT_EQ(createContainer("b"), 2u);
    format();
    ASSERT_EQ(loginUser(), KSV_OK);
    // The name "a" had number 1 before the format, yet gets 3 now. Numbers 1 and 2 are not handed
    // out again, so an old number cannot come to mean a new container.
    EXPECT_EQ(createContainer("a"), 3u);
}

TEST_F(TokenTest, UserLoginHoldsForLaterConnectionsOfTheProcess) {
    format();
    ASSERT_EQ(loginUser(), KSV_OK);
    ASSERT_EQ(KSV_Disconnect(handle_, 0), KSV_OK);
    ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle_), KSV_OK);
    // Creating a container needs the user's login, so success on the new handle shows that the
    // login outlived the disconnect.
    EXPECT_EQ(createContainer("kept"), 1u);
    ASSERT_EQ(logout(), KSV_OK);
    uint32_t number = 0;
    EXPECT_EQ(KSV_CreateCon(handle_, &app_, bytes("x"), 1, &number), KSV_E_NOT_LOGGED_IN);
    // A new process is not logged in.
    ASSERT_EQ(loginUser(), KSV_OK);
    // The login just before this matters: without it, the earlier logout alone would explain the
    // refusal that follows.
    restart();
    EXPECT_EQ(KSV_CreateCon(handle_, &app_, bytes("x"), 1, &number), KSV_E_NOT_LOGGED_IN);
}

TEST_F(TokenTest, AdministratorLoginAuthorisesNoneOfTheUsersWork) {
    format();
    ASSERT_EQ(loginAdmin(), KSV_OK);
    uint32_t number = 0;
    EXPECT_EQ(KSV_CreateCon(handle_, &app_, bytes("x"), 1, &number), KSV_E_NOT_LOGGED_IN);
    const KSV_ObjectPath file = dataPath(2);
    EXPECT_EQ(KSV_WriteData(handle_, &file, bytes("x"), 1, 0, 1), KSV_E_NOT_LOGGED_IN);
    // A user login replaces it.
    ASSERT_EQ(loginUser(), KSV_OK);
    // Number 1 also shows that the refused creation above used up no number.
    EXPECT_EQ(createContainer("x"), 1u);
}

TEST_F(TokenTest, WrongPinsAnswerWhatTheTokenTells) {
    format();
    EXPECT_EQ(loginUser("654321"), kRefused);
    EXPECT_EQ(loginAdmin("654321"), kRefused);
    EXPECT_EQ(KSV_ChangePIN(handle_, &app_, KSV_PIN_USER, bytes("000000"), 6, bytes("111111"), 6),
              kRefused);
    EXPECT_EQ(KSV_ChangePIN(handle_, &app_, KSV_PIN_ADMIN, bytes("000000"), 6, bytes("111111"), 6),
              kRefused);
    // A wrong administrator PIN is what fails here. It is the fifth refusal in a row and still
    // reads as 2 tries left.
    EXPECT_EQ(KSV_ReloadPIN(handle_, &app_, bytes("000000"), 6, bytes("111111"), 6), kRefused);
    // Arguments are refused before the token sees them.
    EXPECT_EQ(KSV_Login(handle_, &app_, 2, bytes(kPin), length(kPin)), KSV_E_BAD_ARGUMENT);
    // The PIN itself is right, so only the zero length can cause the refusal.
    EXPECT_EQ(KSV_Login(handle_, &app_, KSV_PIN_USER, bytes(kPin), 0), KSV_E_BAD_ARGUMENT);
    KSV_ObjectPath other = app_;
    // One changed identifier byte makes the path name no application. The PIN is correct, so the
    // answer must come from the path lookup.
    other.idBytes[15] = 1;
    EXPECT_EQ(KSV_Login(handle_, &other, KSV_PIN_USER, bytes(kPin), length(kPin)), KSV_E_FILE_NOT_FOUND);
}

TEST_F(TokenTest, PinChangesAndTheReloadTakeEffect) {
    format();
    // No login comes first: the old PIN passed in the call authorises the change.
    ASSERT_EQ(KSV_ChangePIN(handle_, &app_, KSV_PIN_USER, bytes(kPin), length(kPin), bytes("user-2"), 6), KSV_OK);
    EXPECT_EQ(loginUser(kPin), kRefused);
    EXPECT_EQ(loginUser("user-2"), KSV_OK);
    ASSERT_EQ(KSV_ChangePIN(handle_, &app_, KSV_PIN_ADMIN, bytes(kPin), length(kPin), bytes("admin-2"), 7), KSV_OK);
    EXPECT_EQ(loginAdmin(kPin), kRefused);
    EXPECT_EQ(loginAdmin("admin-2"), KSV_OK);
    // The reload, authorised by the administrator PIN; a user login goes on.
    ASSERT_EQ(loginUser("user-2"), KSV_OK);
    ASSERT_EQ(KSV_ReloadPIN(handle_, &app_, bytes("admin-2"), 7, bytes("user-3"), 6), KSV_OK);
    // This must come before the next loginUser calls, since a fresh login would hide whether the
    // reload had ended the old one.
    EXPECT_EQ(createContainer("after-reload"), 1u);
    EXPECT_EQ(loginUser("user-2"), kRefused);
    EXPECT_EQ(loginUser("user-3"), KSV_OK);
}

TEST_F(TokenTest, ParametersComeFromTheTokenInformation) {
    format();
    // Filled with ones, so the cleared bit checked below must have been written by the call.
    uint8_t flags[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t len = sizeof flags;
    ASSERT_EQ(KSV_GetAppParam(handle_, &app_, KSV_APP_PARAM_FLAGS, flags, &len), KSV_OK);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(flags[1] & 0x04, 0);  // user PIN not blocked
    uint8_t tries = 0;
    // The length is both the room offered and the size returned, so it is set again before each
    // query.
    len = 1;
    ASSERT_EQ(KSV_GetAppParam(handle_, &app_, KSV_APP_PARAM_USER_TRIES, &tries, &len), KSV_OK);
    // No wrong PIN has been given since the format, so the low-count reading of 2 does not apply.
    EXPECT_EQ(tries, 0xF);
    len = 0;
    EXPECT_EQ(KSV_GetAppParam(handle_, &app_, 99, nullptr, &len), KSV_E_UNSUPPORTED);
    // SoftHSM2 does not count its room (CK_UNAVAILABLE_INFORMATION): no number is made up.
    EXPECT_EQ(KSV_GetDevParam(handle_, KSV_DEV_PARAM_FREE_SPACE, nullptr, &len), KSV_E_UNSUPPORTED);
}

// Neither format() nor a login is called here: these calls need no application and no user.
TEST_F(TokenTest, RandomBytesAndSecretKeysComeFromTheToken) {
    uint8_t first[64] = {};
    uint8_t second[64] = {};
    ASSERT_EQ(KSV_GenRandom(handle_, first, sizeof first), KSV_OK);
    ASSERT_EQ(KSV_GenRandom(handle_, second, sizeof second), KSV_OK);
    EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
    EXPECT_EQ(KSV_GenRandom(handle_, nullptr, 4), KSV_E_BAD_ARGUMENT);
    EXPECT_EQ(KSV_GenRandom(handle_ + 100, first, 4), KSV_E_BAD_HANDLE);

    for (const uint32_t capacity : {16u, 24u, 100u}) {
        uint8_t record[KSV_SECRET_KEY_SIZE];
        // The non-zero fill makes stale bytes visible, so the zero padding checked below must
        // really be written.
        std::memset(record, 0xEE, sizeof record);
        ASSERT_EQ(KSV_GenSecKey(handle_, capacity, 0, record), KSV_OK);
        // Key bytes are capped at 48: 16 and 24 stay as they are, 100 becomes 48.
        const uint32_t expected = capacity < 48 ? capacity : 48;
        // The length follows the 48 key bytes, lowest byte first: for 24 the four bytes are 24, 0,
        // 0, 0.
        EXPECT_EQ(record[48] | record[49] << 8 | record[50] << 16 | record[51] << 24, static_cast<int>(expected));
        // For 16 this checks bytes 16 to 47; for 100 the key fills the field and the loop does not
        // run.
        for (uint32_t i = expected; i < 48; ++i) EXPECT_EQ(record[i], 0) << "byte " << i;
    }
}

}  // namespace
}  // namespace p11test
