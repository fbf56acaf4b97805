// Token life, PINs and login of the software token.
#include "token_fixture.h"
#include "common/endian.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace softtoken_test {
namespace {

// Follows a software token's PINs through login, change, reload, block and format, and checks that
// the try counters outlast the process while the login does not. The fixture formats a token
// before each of its tests; tests on the plain TokenTest begin unformatted. The usual pattern is
// to cause an event and then observe it through the status of the next login, the tries left, or a
// container creation, which needs a user login. handle_ and app_ are the shared state, and a test
// that reconnects has to refresh handle_ before using the helpers again.
class PinTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        format();
    }

    uint32_t changePin(uint32_t pinType, const std::string &oldPin, const std::string &newPin) {
        return KSV_ChangePIN(handle_, &app_, pinType, reinterpret_cast<const uint8_t *>(oldPin.data()),
                             static_cast<uint32_t>(oldPin.size()), reinterpret_cast<const uint8_t *>(newPin.data()),
                             static_cast<uint32_t>(newPin.size()));
    }
    uint32_t reload(const std::string &adminPin, const std::string &newPin) {
        return KSV_ReloadPIN(handle_, &app_, reinterpret_cast<const uint8_t *>(adminPin.data()),
                             static_cast<uint32_t>(adminPin.size()), reinterpret_cast<const uint8_t *>(newPin.data()),
                             static_cast<uint32_t>(newPin.size()));
    }
    uint32_t flags() {
        uint8_t word[4] = {};
        uint32_t len = 4;
        EXPECT_EQ(KSV_GetAppParam(handle_, &app_, KSV_APP_PARAM_FLAGS, word, &len), KSV_OK);
        return kestrune::common::loadU16(word);
    }
    // Needs a full counter on entry. left is lowered before the body runs, so with six tries the
    // expected statuses carry 5, 4, 3, 2, 1 and 0, the last one being the block. A failed ASSERT
    // leaves this helper but not the test that called it.
    void blockUserPin() {
        for (uint32_t left = kTries; left-- > 0;) ASSERT_EQ(login(KSV_PIN_USER, "000000"), KSV_E_PIN_INCORRECT | left);
    }
};

// A plain TEST, so no fixture has initialised the library. The null pointer gives
// KSV_E_BAD_ARGUMENT even here, which puts the argument check ahead of the initialisation check.
TEST(TokenLifeTest, ConnectNeedsInitializeAndHandlesAreChecked) {
    uint32_t handle = 0;
    EXPECT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle), KSV_E_NOT_INITIALIZED);
    EXPECT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, nullptr), KSV_E_BAD_ARGUMENT);
    uint8_t byte = 0;
    EXPECT_EQ(KSV_GenRandom(1, &byte, 1), KSV_E_NOT_INITIALIZED);
}

TEST_F(TokenTest, HandlesAreDistinctAndDieAtDisconnect) {
    uint32_t second = 0;
    ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &second), KSV_OK);
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, handle_);
    EXPECT_EQ(KSV_Disconnect(second, 0), KSV_OK);
    EXPECT_EQ(KSV_Disconnect(second, 0), KSV_E_BAD_HANDLE);
    uint8_t buf[8] = {};
    EXPECT_EQ(KSV_GenRandom(second, buf, sizeof buf), KSV_E_BAD_HANDLE);
    EXPECT_EQ(KSV_GenRandom(handle_, nullptr, 4), KSV_E_BAD_ARGUMENT);
    EXPECT_EQ(KSV_GenRandom(handle_, buf, sizeof buf), KSV_OK);
}

TEST_F(TokenTest, UnformattedTokenHasNoApplication) {
    // With no KSV_CreateApp to return a path, the test builds by hand the one that a created
    // application gets: identifier bytes 00 03 and level 2. The refusal is then about the absent
    // application and not about a wrong path.
    KSV_ObjectPath app{};
    app.idBytes[1] = 0x03;
    app.level = 2;
    app_ = app;
    EXPECT_EQ(login(KSV_PIN_USER, kPin), KSV_E_NO_APPLICATION);
    uint32_t len = 1;
    uint8_t byte = 0;
    EXPECT_EQ(KSV_GetAppParam(handle_, &app_, KSV_APP_PARAM_USER_TRIES, &byte, &len), KSV_E_NO_APPLICATION);
}

TEST_F(TokenTest, CreateAppWritesTheApplicationPathAndRefusesASecond) {
    // Fills the path with a non-zero pattern, so that any of the 16 identifier bytes that format()
    // left unwritten would show up in the memcmp, whose expected array is zero after 00 03.
    std::memset(&app_, 0xAB, sizeof app_);
    format();
    const uint8_t expected[16] = {0x00, 0x03};
    EXPECT_EQ(std::memcmp(app_.idBytes, expected, 16), 0);
    EXPECT_EQ(app_.level, 2u);
    KSV_ObjectPath again{};
    EXPECT_EQ(KSV_CreateApp(handle_, reinterpret_cast<const uint8_t *>("Tarnsley"), 8,
                            reinterpret_cast<const uint8_t *>(kPin.data()), 6, &again, 2),
              KSV_E_EXISTS);
    EXPECT_EQ(KSV_CreateApp(handle_, nullptr, 8, reinterpret_cast<const uint8_t *>(kPin.data()), 6, &again, 2),
              KSV_E_BAD_ARGUMENT);
}

TEST_F(PinTest, BothPinsStartAsTheFormatPinWithFullCounters) {
    EXPECT_EQ(userTriesLeft(), kTries);
    EXPECT_EQ(flags() & KSV_APP_FLAG_USER_PIN_BLOCKED, 0u);
    EXPECT_EQ(login(KSV_PIN_ADMIN, kPin), KSV_OK);
    EXPECT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
}

TEST_F(PinTest, ArgumentsAreCheckedBeforeAnyTry) {
    EXPECT_EQ(login(2, kPin), KSV_E_BAD_ARGUMENT);
    EXPECT_EQ(KSV_Login(handle_, &app_, KSV_PIN_USER, nullptr, 6), KSV_E_BAD_ARGUMENT);
    EXPECT_EQ(KSV_Login(handle_, nullptr, KSV_PIN_USER, reinterpret_cast<const uint8_t *>("123456"), 6),
              KSV_E_BAD_ARGUMENT);
    KSV_ObjectPath other = app_;
    other.idBytes[1] = 0x04;
    EXPECT_EQ(KSV_Login(handle_, &other, KSV_PIN_USER, reinterpret_cast<const uint8_t *>("123456"), 6),
              KSV_E_FILE_NOT_FOUND);
    EXPECT_EQ(KSV_Login(handle_ + 100, &app_, KSV_PIN_USER, reinterpret_cast<const uint8_t *>("123456"), 6),
              KSV_E_BAD_HANDLE);
    EXPECT_EQ(userTriesLeft(), kTries);
}

TEST_F(PinTest, WrongPinsCountDownToABlockThatEvenTheRightPinCannotPass) {
    // The tries left are ORed into the low bits of the status, so a full counter of 6 gives
    // KSV_E_PIN_INCORRECT | 5 after one miss.
    EXPECT_EQ(login(KSV_PIN_USER, "654321"), KSV_E_PIN_INCORRECT | 5);
    EXPECT_EQ(userTriesLeft(), 5u);
    // A right PIN gives the counter back.
    EXPECT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    EXPECT_EQ(userTriesLeft(), kTries);
    blockUserPin();
    EXPECT_EQ(userTriesLeft(), 0u);
    EXPECT_EQ(flags() & KSV_APP_FLAG_USER_PIN_BLOCKED, KSV_APP_FLAG_USER_PIN_BLOCKED);
    EXPECT_EQ(login(KSV_PIN_USER, kPin), KSV_E_PIN_BLOCKED);
    EXPECT_EQ(changePin(KSV_PIN_USER, kPin, "111111"), KSV_E_PIN_BLOCKED);
    // The administrator PIN has a counter of its own.
    EXPECT_EQ(login(KSV_PIN_ADMIN, kPin), KSV_OK);
}

TEST_F(PinTest, ABlockEndsTheLoginUnderThatPin) {
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    uint32_t number = 0;
    ASSERT_EQ(createContainer("first", number), KSV_OK);
    blockUserPin();
    // The container made before the block shows that a login was in force, so this status comes
    // from the block having ended it.
    EXPECT_EQ(createContainer("second", number), KSV_E_NOT_LOGGED_IN);
}

TEST_F(PinTest, WrongPinCountSurvivesARestartAndANewProcess) {
    EXPECT_EQ(login(KSV_PIN_USER, "999999"), KSV_E_PIN_INCORRECT | 5);
    restart();
    EXPECT_EQ(userTriesLeft(), 5u);
    EXPECT_EQ(login(KSV_PIN_USER, "999999"), KSV_E_PIN_INCORRECT | 4);

    // The store has to be closed before the fork, since an SQLite connection must not be carried
    // into a child process.
    ASSERT_EQ(KSV_Finalize(), KSV_OK);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint32_t handle = 0;
        // 10 means the child could not initialise or connect, 11 that the login gave another
        // status than expected, and 0 success. The child reports by exit code because a gtest
        // failure recorded in it would not reach the parent.
        int code = 10;
        if (KSV_Initialize(0) == KSV_OK && KSV_Connect(KSV_CONNECT_FLAGS, &handle) == KSV_OK) {
            const uint32_t status =
                KSV_Login(handle, &app_, KSV_PIN_USER, reinterpret_cast<const uint8_t *>("999999"), 6);
            code = status == (KSV_E_PIN_INCORRECT | 3) ? 0 : 11;
        }
        // _exit ends the child without running inherited exit handlers or the rest of the test a
        // second time.
        _exit(code);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle_), KSV_OK);
    // One miss each: 6 to 5 before the restart, 4 after it, 3 in the child, and 2 with the login
    // below.
    EXPECT_EQ(userTriesLeft(), 3u);
    EXPECT_EQ(login(KSV_PIN_USER, "999999"), KSV_E_PIN_INCORRECT | 2);
}

TEST_F(PinTest, BlockedPinStaysBlockedAcrossRestartsUntilAReload) {
    blockUserPin();
    restart();
    EXPECT_EQ(login(KSV_PIN_USER, kPin), KSV_E_PIN_BLOCKED);
    EXPECT_EQ(reload("000000", "222222"), KSV_E_PIN_INCORRECT | 5);  // counted on the administrator PIN
    EXPECT_EQ(login(KSV_PIN_USER, kPin), KSV_E_PIN_BLOCKED);
    ASSERT_EQ(reload(kPin, "222222"), KSV_OK);
    EXPECT_EQ(userTriesLeft(), kTries);
    EXPECT_EQ(flags() & KSV_APP_FLAG_USER_PIN_BLOCKED, 0u);
    restart();
    // The old PIN failing after a restart shows that the new one was stored, and the 5 shows that
    // the reload gave back a full counter.
    EXPECT_EQ(login(KSV_PIN_USER, kPin), KSV_E_PIN_INCORRECT | 5);
    EXPECT_EQ(login(KSV_PIN_USER, "222222"), KSV_OK);
}

TEST_F(PinTest, ChangePinNeedsTheOldPinAndKeepsKeysUsable) {
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    uint32_t number = 0;
    ASSERT_EQ(createContainer("c", number), KSV_OK);
    KSV_ObjectPath priv{};
    ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, number, KSV_KIND_SIGNATURE_PRIVATE, &priv), KSV_OK);
    ASSERT_EQ(KSV_GenKeyPair(handle_, &priv, 1024, 0), KSV_OK);

    // A wrong old PIN costs a try just as a wrong login does; the successful change on the next
    // line restores the counter.
    EXPECT_EQ(changePin(KSV_PIN_USER, "000000", "246810"), KSV_E_PIN_INCORRECT | 5);
    ASSERT_EQ(changePin(KSV_PIN_USER, kPin, "246810"), KSV_OK);
    EXPECT_EQ(userTriesLeft(), kTries);
    restart();
    EXPECT_EQ(login(KSV_PIN_USER, kPin), KSV_E_PIN_INCORRECT | 5);
    ASSERT_EQ(login(KSV_PIN_USER, "246810"), KSV_OK);
    // The private key is still readable under the new PIN.
    const uint8_t digest[20] = {1, 2, 3};
    uint8_t signature[128];
    uint32_t len = sizeof signature;
    EXPECT_EQ(KSV_PriEnc(handle_, &priv, nullptr, 0, digest, sizeof digest, signature, &len), KSV_OK);
    // And after a change of the administrator PIN, whose change is
    // independent: the user PIN still opens the key.
    ASSERT_EQ(changePin(KSV_PIN_ADMIN, kPin, "13579"), KSV_OK);
    restart();
    ASSERT_EQ(login(KSV_PIN_ADMIN, "13579"), KSV_OK);
    ASSERT_EQ(login(KSV_PIN_USER, "246810"), KSV_OK);
    // len is both capacity and result, so it is set again before the buffer is reused.
    len = sizeof signature;
    EXPECT_EQ(KSV_PriEnc(handle_, &priv, nullptr, 0, digest, sizeof digest, signature, &len), KSV_OK);
}

TEST_F(PinTest, LogoutAndFinalizeEndTheLogin) {
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    uint32_t number = 0;
    EXPECT_EQ(createContainer("a", number), KSV_OK);
    // A logout ends the login whichever PIN it names.
    EXPECT_EQ(KSV_Logout(handle_, &app_, KSV_PIN_USER), KSV_OK);
    EXPECT_EQ(createContainer("b", number), KSV_E_NOT_LOGGED_IN);
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    restart();
    EXPECT_EQ(createContainer("b", number), KSV_E_NOT_LOGGED_IN);
}

TEST_F(PinTest, TheLoginBelongsToTheProcessNotTheConnection) {
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    // Dropping the connection without KSV_Finalize leaves the library initialised, and the login
    // with it; a restart() would end both.
    ASSERT_EQ(KSV_Disconnect(handle_, 0), KSV_OK);
    ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle_), KSV_OK);
    uint32_t number = 0;
    EXPECT_EQ(createContainer("a", number), KSV_OK);
}

TEST_F(PinTest, AFormatWipesTheTokenAndEndsTheLogin) {
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    uint32_t number = 0;
    ASSERT_EQ(createContainer("a", number), KSV_OK);
    ASSERT_EQ(writeData(dataPath(1), bytesOf("file")), KSV_OK);
    // Spends a try first, so that the full counter after the format is known to be a reset one.
    EXPECT_EQ(login(KSV_PIN_USER, "bad"), KSV_E_PIN_INCORRECT | 5);
    format("777777");
    EXPECT_EQ(userTriesLeft(), kTries);
    EXPECT_EQ(createContainer("b", number), KSV_E_NOT_LOGGED_IN);
    // Looking up a container needs no login, so this status really reports that it is gone.
    EXPECT_EQ(KSV_GetConNum(handle_, &app_, reinterpret_cast<const uint8_t *>("a"), 1, &number), KSV_E_NO_CONTAINER);
    uint32_t status = 0;
    readData(dataPath(1), &status);
    EXPECT_EQ(status, KSV_E_FILE_NOT_FOUND);
    EXPECT_EQ(login(KSV_PIN_USER, kPin), KSV_E_PIN_INCORRECT | 5);
    EXPECT_EQ(login(KSV_PIN_USER, "777777"), KSV_OK);
}

TEST_F(PinTest, AppParameterFollowsTheOutputConvention) {
    uint32_t len = 0;
    EXPECT_EQ(KSV_GetAppParam(handle_, &app_, KSV_APP_PARAM_FLAGS, nullptr, &len), KSV_OK);
    EXPECT_EQ(len, 4u);
    uint8_t word[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // One byte short of the four needed: the call has to fail and leave the 0xEE in the first
    // byte.
    len = 3;
    EXPECT_EQ(KSV_GetAppParam(handle_, &app_, KSV_APP_PARAM_FLAGS, word, &len), KSV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(word[0], 0xEE);
    EXPECT_EQ(KSV_GetAppParam(handle_, &app_, KSV_APP_PARAM_FLAGS, word, nullptr), KSV_E_BAD_ARGUMENT);
    len = 4;
    EXPECT_EQ(KSV_GetAppParam(handle_, &app_, 99, word, &len), KSV_E_UNSUPPORTED);
    EXPECT_EQ(KSV_GetDevParam(handle_, 99, word, &len), KSV_E_UNSUPPORTED);
}

}  // namespace
}  // namespace softtoken_test
