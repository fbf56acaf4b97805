// Format, login, logout, PIN change and unlock on FakeDevice: check order,
// the device calls made (and not made), statuses and the PIN cache.
#include <kestrune.h>

#include "admin/admin.h"
#include "admin/internal.h"
#include "fake_device.h"
#include "call/call.h"
#include "exports/exports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kestrune::testing::Call;
using kestrune::testing::FakeDevice;
namespace admin = kestrune::admin;

using Bytes = std::vector<uint8_t>;
using Ops = std::vector<std::string>;

Bytes bytesOf(const std::string &text) { return {text.begin(), text.end()}; }
std::string textOf(const Bytes &bytes) { return {bytes.begin(), bytes.end()}; }

// Builds the text from pointer and length, since the cached bytes need not end in a zero; an empty
// cache gives an empty string.
std::string cachedPin() {
    const admin::PinBuffer pin = admin::pin_cache::copy();
    return {reinterpret_cast<const char *>(pin.data()), pin.length()};
}

// The application path as raw bytes, the form in which the fake's call log keeps a path argument,
// so the two compare with ==. The vector copies the bytes out of the local path before the lambda
// returns.
const Bytes kAppPath = [] {
    const KSV_ObjectPath app = kestrune::call::appPath();
    const auto *p = reinterpret_cast<const uint8_t *>(&app);
    return Bytes(p, p + sizeof app);
}();

// A failure that differs from TS_E_DEVICE_FAILED, so a test can tell a status passed through from
// one that was folded.
constexpr uint32_t kConnectFailure = 0xE0100077u;

// A token formatted with "123456" for both PINs, an empty PIN cache and the
// built-in default PIN.
class Pins : public ::testing::Test {
protected:
    // The PIN cache and the environment outlive a test, so both are reset before as well as after
    // it. Index 0 of device.pins is the admin PIN, index 1 the user PIN.
    void SetUp() override {
        unsetenv(admin::kDefaultPinSetting);
        admin::clearPinCache();
        device.pins[0] = device.pins[1] = bytesOf("123456");
    }
    void TearDown() override {
        unsetenv(admin::kDefaultPinSetting);
        admin::clearPinCache();
        EXPECT_EQ(device.openConnections(), 0) << "every connection is closed again";
    }

    // Logs in with `pin` and forgets the calls that took.
    void loginWith(const char *pin) {
        // A failed ASSERT leaves only this helper; the calling test runs on. Clearing the log lets
        // a test use index 0 for its own first call.
        ASSERT_EQ(TSCA_Login(KSV_PIN_USER, pin), TS_OK);
        device.clearLog();
    }

    FakeDevice device;
};

// ---- TSCA_Format ----------------------------------------------------------

TEST_F(Pins, FormatRefusesAZeroArgumentBeforeConnecting) {
    for (const auto &[first, second] : {std::pair{0u, 1u}, {1u, 0u}, {0u, 0u}}) {
        SCOPED_TRACE(testing::Message() << first << ", " << second);
        EXPECT_EQ(TSCA_Format(first, second), TS_E_INVALID_PARAM);
    }
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(Pins, FormatInitialisesTheTokenThenCreatesTheApplicationWithTheDefaultPin) {
    for (const auto &[first, second] : {std::pair{1u, 1u}, {7u, 0xFFFFFFFFu}}) {
        SCOPED_TRACE(testing::Message() << first << ", " << second);
        device.clearLog();
        ASSERT_EQ(TSCA_Format(first, second), TS_OK);
        EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_InitDev", "KSV_CreateApp", "KSV_Disconnect"}));
        EXPECT_EQ(device.calls[0].args[0], KSV_CONNECT_FLAGS);

        // args is indexed by parameter position, data by the order of the byte arguments.
        // Positions 1, 4 and 7 are the three texts, so the numbers skip them and the texts are
        // compared through data.
        const Call init = device.callsOf("KSV_InitDev")[0];
        // handle, (text, 6, 0), (text, 6, 6), (text, 6, 6), 1
        const std::vector<uint64_t> numbers = {init.args[2], init.args[3], init.args[5], init.args[6],
                                               init.args[8], init.args[9], init.args[10]};
        EXPECT_EQ(numbers, (std::vector<uint64_t>{6, 0, 6, 6, 6, 6, 1}));
        EXPECT_EQ(init.data, (std::vector<Bytes>{bytesOf("123456"), bytesOf("123456"), bytesOf("123456")}));

        const Call app = device.callsOf("KSV_CreateApp")[0];
        EXPECT_EQ(textOf(app.data[0]), "Tarnsley");
        EXPECT_EQ(app.args[2], 8u);
        EXPECT_EQ(textOf(app.data[1]), "123456");
        EXPECT_EQ(app.args[4], 6u);
        EXPECT_EQ(app.data[2], kAppPath);
        EXPECT_EQ(app.args[6], 2u);
    }
}

TEST_F(Pins, FormatFoldsDeviceFailuresAndSkipsCreateAppAfterAFailedInit) {
    // The last argument limits the failure to one call: the second format gets past KSV_InitDev
    // and can reach the failure set for KSV_CreateApp. Both failures still end in a disconnect.
    device.failOn("KSV_InitDev", 0xE0100005u, 1);
    EXPECT_EQ(TSCA_Format(1, 1), TS_E_DEVICE_FAILED);
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_InitDev", "KSV_Disconnect"}));

    device.clearLog();
    device.failOn("KSV_CreateApp", 0xE0100005u, 1);
    EXPECT_EQ(TSCA_Format(1, 1), TS_E_DEVICE_FAILED);
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_InitDev", "KSV_CreateApp", "KSV_Disconnect"}));
}

TEST_F(Pins, FormatLeavesThePinCacheAlone) {
    loginWith("123456");
    ASSERT_EQ(TSCA_Format(1, 1), TS_OK);
    EXPECT_EQ(cachedPin(), "123456");
}

TEST_F(Pins, DefaultPinComesFromTheSetting) {
    setenv(admin::kDefaultPinSetting, "654321", 1);
    ASSERT_EQ(TSCA_Format(1, 1), TS_OK);
    EXPECT_EQ(textOf(device.callsOf("KSV_CreateApp")[0].data[1]), "654321");
    // The format above gave PIN zero the configured value, so the unlock must present 654321. In
    // the reload, data[0] is the path, data[1] the presented PIN and data[2] the PIN that is put
    // in place.
    ASSERT_EQ(TSCA_UnLock("654321", 6), TS_OK);
    EXPECT_EQ(textOf(device.callsOf("KSV_ReloadPIN")[0].data[2]), "654321");
}

TEST_F(Pins, AMalformedDefaultPinIsRefusedBeforeConnecting) {
    // Five and seven digits both fail, so the length must be exactly six, and a letter or a space
    // among six characters fails too. The last case is four full-width digits, twelve bytes in
    // UTF-8, which do not count as digits here.
    for (const char *setting : {"", "12345", "1234567", "12a456", "12 456", "１２３４"}) {
        SCOPED_TRACE(setting);
        setenv(admin::kDefaultPinSetting, setting, 1);
        EXPECT_EQ(TSCA_Format(1, 1), TS_E_INVALID_PARAM);
        EXPECT_EQ(TSCA_UnLock("123456", 6), TS_E_INVALID_PARAM);
    }
    EXPECT_TRUE(device.calls.empty());
}

// ---- Connect failures -----------------------------------------------------

TEST_F(Pins, AFailedConnectIsPassedBackAndNothingElseIsCalled) {
    // Without a cached PIN, TSCA_SetPin would stop before connecting and would not meet the
    // failure.
    loginWith("123456");
    device.failOn("KSV_Connect", kConnectFailure);
    const uint8_t pin[] = {'1', '2'};
    DataBlob oldPin{2, const_cast<uint8_t *>(pin)}, newPin{2, const_cast<uint8_t *>(pin)};
    EXPECT_EQ(TSCA_Format(1, 1), kConnectFailure);
    EXPECT_EQ(TSCA_Login(0, "123456"), kConnectFailure);
    EXPECT_EQ(TSCA_Logout(), kConnectFailure);
    EXPECT_EQ(TSCA_SetPin(1, "654321"), kConnectFailure);
    EXPECT_EQ(TSCA_UnLock("123456", 6), kConnectFailure);
    EXPECT_EQ(TS_SetPVKEnabelData(0, &oldPin, &newPin, 0), kConnectFailure);
    // With parentheses this is six copies of the name, one for each call above. No KSV_Disconnect
    // follows a connect that failed, since there is no connection to close.
    EXPECT_EQ(device.ops(), Ops(6, "KSV_Connect"));
    EXPECT_EQ(cachedPin(), "123456");
}

// ---- TSCA_Login -----------------------------------------------------------

TEST_F(Pins, LoginChecksPinThenSelectorThenLengthBeforeConnecting) {
    EXPECT_EQ(TSCA_Login(1, nullptr), TS_E_INVALID_PARAM);
    EXPECT_EQ(TSCA_Login(2, nullptr), TS_E_INVALID_PARAM);
    EXPECT_EQ(TSCA_Login(2, "123456"), TS_E_INVALID_PARAM);
    EXPECT_EQ(TSCA_Login(0xFFFFFFFFu, "123456"), TS_E_INVALID_PARAM);
    // Selector and length are both wrong here; TS_E_INVALID_PARAM shows that the selector is
    // judged first, since the length alone gives TS_E_BAD_LENGTH on the next line.
    EXPECT_EQ(TSCA_Login(2, "12345678901234567"), TS_E_INVALID_PARAM);
    EXPECT_EQ(TSCA_Login(1, "12345678901234567"), TS_E_BAD_LENGTH) << "17 bytes do not fit the cache";
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(Pins, LoginPresentsThePinUnderItsSelectorAndCachesIt) {
    for (uint32_t selector : {KSV_PIN_ADMIN, KSV_PIN_USER}) {
        SCOPED_TRACE(selector);
        device.clearLog();
        ASSERT_EQ(TSCA_Login(selector, "123456"), TS_OK);
        EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_Login", "KSV_Disconnect"}));
        const Call login = device.callsOf("KSV_Login")[0];
        EXPECT_EQ(login.args[2], selector);
        EXPECT_EQ(login.args[4], 6u) << "the length stops at the terminator";
        EXPECT_EQ(login.data, (std::vector<Bytes>{kAppPath, bytesOf("123456")}));
        EXPECT_EQ(cachedPin(), "123456");
    }
}

// Sixteen bytes is the longest PIN a login takes. It leaves no room for a terminator in the cache,
// so the PIN change must go by the cached length, and all 16 bytes have to reach KSV_ChangePIN as
// the current PIN.
TEST_F(Pins, ASixteenBytePinFillsTheCacheExactly) {
    const std::string pin = "0123456789abcdef";
    device.pins[1] = bytesOf(pin);
    ASSERT_EQ(TSCA_Login(1, pin.c_str()), TS_OK);
    EXPECT_EQ(cachedPin(), pin);
    ASSERT_EQ(TSCA_SetPin(1, "123456"), TS_OK);
    EXPECT_EQ(textOf(device.callsOf("KSV_ChangePIN")[0].data[1]), pin);
}

TEST_F(Pins, AFailedLoginMapsTheStatusAndKeepsTheEarlierPin) {
    // A low half of 63Cx becomes 0xE00109Cx and keeps the digit x: 0xE01063C2 gives 0xE00109C2,
    // and a high half of 0000 or FFFF changes nothing. 63D3 and 6983 fall outside the pattern and
    // fold into TS_E_DEVICE_FAILED.
    struct Case {
        uint32_t device;
        uint32_t expected;
    } cases[] = {
        {0xE01063C2u, 0xE00109C2u},        {0x000063C3u, 0xE00109C3u}, {0xFFFF63C0u, 0xE00109C0u},
        {0xE01063D3u, TS_E_DEVICE_FAILED}, {0xE0106983u, TS_E_DEVICE_FAILED}, {0xE0100005u, TS_E_DEVICE_FAILED},
    };
    loginWith("123456");
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.device);
        device.login = [&](uint32_t, const KSV_ObjectPath *, uint32_t, const uint8_t *, uint32_t) { return c.device; };
        EXPECT_EQ(TSCA_Login(1, "999999"), c.expected);
        EXPECT_EQ(cachedPin(), "123456");
    }
    device.login = nullptr;
    device.clearLog();
    ASSERT_EQ(TSCA_SetPin(1, "654321"), TS_OK);
    EXPECT_EQ(textOf(device.callsOf("KSV_ChangePIN")[0].data[1]), "123456") << "the earlier login's PIN is presented";
}

TEST_F(Pins, ALaterLoginReplacesTheCachedPin) {
    loginWith("123456");
    // The fake's PIN is changed directly, without a library call, so the cache still holds 123456
    // until the second login.
    device.pins[1] = bytesOf("87654321");
    loginWith("87654321");
    EXPECT_EQ(cachedPin(), "87654321");
}

TEST_F(Pins, ProcessAttachEmptiesTheCache) {
    loginWith("123456");
    kestrune::exports::onProcessAttach();
    kestrune::exports::onProcessDetach();
    EXPECT_EQ(TSCA_SetPin(1, "654321"), TS_E_NOT_LOGGED_IN);
}

// ---- TSCA_Logout ----------------------------------------------------------

TEST_F(Pins, LogoutAlwaysNamesPinOneAndClearsTheCache) {
    // Logging in as admin shows that logout does not follow the login's selector: it still sends
    // 1.
    ASSERT_EQ(TSCA_Login(KSV_PIN_ADMIN, "123456"), TS_OK);
    device.clearLog();
    ASSERT_EQ(TSCA_Logout(), TS_OK);
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_Logout", "KSV_Disconnect"}));
    const Call logout = device.callsOf("KSV_Logout")[0];
    EXPECT_EQ(logout.args[2], 1u);
    EXPECT_EQ(logout.data[0], kAppPath);
    EXPECT_EQ(cachedPin(), "");
    EXPECT_EQ(TSCA_SetPin(1, "654321"), TS_E_NOT_LOGGED_IN);
}

TEST_F(Pins, AFailedLogoutKeepsTheCache) {
    loginWith("123456");
    // The device's own not-logged-in code folds into TS_E_DEVICE_FAILED, while TS_E_NOT_LOGGED_IN
    // reports an empty cache. The cache is cleared only after a successful logout, so the PIN
    // change at the end still works.
    device.failOn("KSV_Logout", KSV_E_NOT_LOGGED_IN, 1);
    EXPECT_EQ(TSCA_Logout(), TS_E_DEVICE_FAILED);
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_Logout", "KSV_Disconnect"}));
    EXPECT_EQ(cachedPin(), "123456");
    EXPECT_EQ(TSCA_SetPin(1, "654321"), TS_OK);
}

// ---- TSCA_SetPin ----------------------------------------------------------

TEST_F(Pins, SetPinWithoutALoginIsRefusedBeforeAnyOtherCheck) {
    // Selector 7 and the null PIN are both wrong as well, yet the missing login is what gets
    // reported.
    EXPECT_EQ(TSCA_SetPin(7, nullptr), TS_E_NOT_LOGGED_IN);
    EXPECT_EQ(TSCA_SetPin(1, "654321"), TS_E_NOT_LOGGED_IN);
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(Pins, SetPinChecksSelectorThenNewPinBeforeConnecting) {
    loginWith("123456");
    EXPECT_EQ(TSCA_SetPin(2, nullptr), TS_E_INVALID_PARAM);
    EXPECT_EQ(TSCA_SetPin(2, "654321"), TS_E_INVALID_PARAM);
    EXPECT_EQ(TSCA_SetPin(1, nullptr), TS_E_INVALID_PARAM);
    // A PIN that TSCA_Login could never present again is not set.
    EXPECT_EQ(TSCA_SetPin(1, "12345678901234567"), TS_E_BAD_LENGTH);
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(Pins, SetPinPresentsTheLoginPinEveryTime) {
    // Logged in under PIN 1, changing PIN 0: the cached PIN is still the one
    // presented as the current PIN.
    loginWith("123456");
    // This works because the fixture gives both PINs the value 123456, so the cached user PIN also
    // matches the admin PIN. The change then makes the admin PIN 11112222, and the next call,
    // still presenting 123456, is a miss with five tries left.
    ASSERT_EQ(TSCA_SetPin(KSV_PIN_ADMIN, "11112222"), TS_OK);
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_ChangePIN", "KSV_Disconnect"}));
    // The first change took, so the token refuses the same current PIN now.
    EXPECT_EQ(TSCA_SetPin(KSV_PIN_ADMIN, "33334444"), 0xE00109C5u);

    const auto changes = device.callsOf("KSV_ChangePIN");
    ASSERT_EQ(changes.size(), 2u);
    for (const Call &change : changes) {
        EXPECT_EQ(change.args[2], KSV_PIN_ADMIN);
        EXPECT_EQ(change.data[0], kAppPath);
        EXPECT_EQ(textOf(change.data[1]), "123456");
        EXPECT_EQ(change.args[4], 6u);
    }
    EXPECT_EQ(textOf(changes[0].data[2]), "11112222");
    EXPECT_EQ(changes[0].args[6], 8u);
    EXPECT_EQ(cachedPin(), "123456") << "the cache keeps the login's PIN, not the new one";
    EXPECT_EQ(device.openConnections(), 0);
}

TEST_F(Pins, SetPinMapsRefusedPinsAndFoldsOtherFailures) {
    loginWith("123456");
    struct Case {
        uint32_t device;
        uint32_t expected;
    } cases[] = {
        {0xE01063C1u, 0xE00109C1u},
        {0xE01063D1u, TS_E_DEVICE_FAILED},
        {KSV_E_PIN_BLOCKED, TS_E_DEVICE_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.device);
        device.failOn("KSV_ChangePIN", c.device, 1);
        EXPECT_EQ(TSCA_SetPin(1, "654321"), c.expected);
        EXPECT_EQ(cachedPin(), "123456");
    }
}

// ---- TSCA_UnLock ----------------------------------------------------------

TEST_F(Pins, UnlockChecksItsPinBeforeConnecting) {
    // The pointer is judged before the length: null with length 0 still gives
    // TS_E_BUFFER_TOO_SMALL. A real pointer with length 0 is answered as a wrong PIN with no tries
    // left, without asking the token, so the token's counter does not move.
    EXPECT_EQ(TSCA_UnLock(nullptr, 6), TS_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(TSCA_UnLock(nullptr, 0), TS_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(TSCA_UnLock("123456", 0), 0xE00109C0u);
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(Pins, UnlockReloadsWithTheDefaultPinAndPassesTheDeviceStatusOn) {
    loginWith("123456");
    ASSERT_EQ(TSCA_UnLock("123456", 6), TS_OK);
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_ReloadPIN", "KSV_Disconnect"}));
    const Call reload = device.callsOf("KSV_ReloadPIN")[0];
    EXPECT_EQ(reload.data, (std::vector<Bytes>{kAppPath, bytesOf("123456"), bytesOf("123456")}));
    EXPECT_EQ(reload.args[3], 6u);
    EXPECT_EQ(reload.args[5], 6u);

    // The token's own status comes back: a refused PIN is not mapped here.
    EXPECT_EQ(TSCA_UnLock("1234", 4), 0xE01063C5u);
    // Unlike in the login and the PIN change, a failure here is not folded into
    // TS_E_DEVICE_FAILED.
    device.failOn("KSV_ReloadPIN", 0xE0100005u, 1);
    EXPECT_EQ(TSCA_UnLock("123456", 6), 0xE0100005u);
    EXPECT_EQ(cachedPin(), "123456");
}

// ---- TS_SetPVKEnabelData --------------------------------------------------

TEST_F(Pins, PvkDataChecksPointersThenLengthsBeforeConnecting) {
    uint8_t pin[16] = {'1', '2', '3', '4', '5', '6'};
    // The limit applies to the blob's length, not to the PIN inside: the 16-byte blob holds six
    // digits and ten zero bytes, and is refused although the PIN itself would be short enough. The
    // next test shows that 15 bytes pass.
    DataBlob good{6, pin}, noData{6, nullptr}, tooLong{16, pin};
    EXPECT_EQ(TS_SetPVKEnabelData(0, nullptr, nullptr, 0), TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_SetPVKEnabelData(0, &good, nullptr, 0), TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_SetPVKEnabelData(0, &noData, &good, 0), TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_SetPVKEnabelData(0, &good, &noData, 0), TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_SetPVKEnabelData(0, &tooLong, &noData, 0), TS_E_INVALID_PARAM) << "pointers come first";
    EXPECT_EQ(TS_SetPVKEnabelData(0, &tooLong, &good, 0), TS_E_BAD_LENGTH);
    EXPECT_EQ(TS_SetPVKEnabelData(0, &good, &tooLong, 0), TS_E_BAD_LENGTH);
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(Pins, PvkDataSendsEachPinUpToItsFirstZeroByte) {
    std::string fifteen = "123456789012345";
    device.pins[1] = bytesOf(fifteen);
    uint8_t fourAndZero[5] = {'4', '3', '2', '1', 0};
    DataBlob oldPin{15, reinterpret_cast<uint8_t *>(fifteen.data())}, newPin{5, fourAndZero};
    ASSERT_EQ(TS_SetPVKEnabelData(9, &oldPin, &newPin, 9), TS_OK);
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_ChangePIN", "KSV_Disconnect"}));
    const Call change = device.callsOf("KSV_ChangePIN")[0];
    EXPECT_EQ(change.args[2], KSV_PIN_USER);
    EXPECT_EQ(change.data, (std::vector<Bytes>{kAppPath, bytesOf(fifteen), bytesOf("4321")}));
    EXPECT_EQ(change.args[4], 15u);
    // The new blob is 5 bytes long, but its zero byte ends the PIN after 4; the old one has no
    // zero byte, so its blob length of 15 ends it.
    EXPECT_EQ(change.args[6], 4u);
    EXPECT_EQ(device.pins[1], bytesOf("4321"));
}

TEST_F(Pins, PvkDataMapsOnlyRefusedPinsAndNeverUsesTheCache) {
    uint8_t wrong[6] = {'9', '9', '9', '9', '9', '9'}, fresh[6] = {'6', '5', '4', '3', '2', '1'};
    DataBlob oldPin{6, wrong}, newPin{6, fresh};
    // The current PIN comes from the old blob, so no login is needed; 999999 is a miss and leaves
    // five tries.
    EXPECT_EQ(TS_SetPVKEnabelData(0, &oldPin, &newPin, 0), 0xE00109C5u) << "works without a login";
    EXPECT_EQ(cachedPin(), "");

    loginWith("123456");
    // TSCA_SetPin folds this same code into TS_E_DEVICE_FAILED, so the two ways to change a PIN
    // report a blocked one differently.
    device.failOn("KSV_ChangePIN", KSV_E_PIN_BLOCKED, 1);
    EXPECT_EQ(TS_SetPVKEnabelData(0, &oldPin, &newPin, 0), KSV_E_PIN_BLOCKED) << "passed through, not folded";
    EXPECT_EQ(cachedPin(), "123456");
}

// ---- The PVK stubs --------------------------------------------------------

TEST(PvkStubs, AnswerZeroWithNoDevice) {
    // No FakeDevice: every device slot answers KSV_E_NOT_LOADED.
    EXPECT_EQ(TS_EnablePVK(1, 2, 3), TS_OK);
    // TS_OK here shows that the answer does not depend on the device, whose slots would report an
    // error.
    EXPECT_EQ(TS_DisabelPVK(1), TS_OK);
    EXPECT_EQ(TS_IsPVKEnabeled(), TS_OK);
}

}  // namespace
