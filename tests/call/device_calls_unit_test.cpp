// The call kit's device calls: what each use of a device status makes of it,
// that a device status cannot be compared with a number, and that the typed
// calls and withConnection fill in the handle and the application's path and
// connect, run and disconnect in that order.
#include "call/call.h"
#include "fake_device.h"

#include <gtest/gtest.h>

#include <concepts>
#include <cstring>
#include <utility>
#include <vector>

namespace {

namespace call = kestrune::call;
using call::DeviceStatus;
using kestrune::testing::FakeDevice;
using Ops = std::vector<std::string>;

// A requires expression turns a comparison that does not compile into false instead of a build
// error, which is what lets the assertions below state that something must not compile.
template <typename A, typename B>
concept ComparableForEquality = requires(const A &a, const B &b) { a == b; };
// Since C++20 a != b can also be formed from operator==, so this is false only if neither operator
// accepts the pair.
template <typename A, typename B>
concept ComparableForInequality = requires(const A &a, const B &b) { a != b; };
template <typename A, typename B>
concept Ordered = requires(const A &a, const B &b) { a < b; };

// A device status is not a library status: none of these may compile.
static_assert(!std::equality_comparable_with<DeviceStatus, uint32_t>);
// The standard concept above also demands a common reference type and can be false while a plain a
// == b compiles, so the bare expression is checked as well.
static_assert(!ComparableForEquality<DeviceStatus, uint32_t>);
static_assert(!ComparableForEquality<uint32_t, DeviceStatus>);
static_assert(!ComparableForEquality<DeviceStatus, int>);
static_assert(!ComparableForInequality<DeviceStatus, uint32_t>);
// Not even two device statuses compare with each other; a test has to go through raw(), passOn()
// or one of the mappings.
static_assert(!ComparableForEquality<DeviceStatus, DeviceStatus>);
static_assert(!Ordered<DeviceStatus, uint32_t>);
static_assert(!std::convertible_to<DeviceStatus, uint32_t>);
static_assert(!std::convertible_to<DeviceStatus, bool>);
// A number becomes a status only where the code says so, as in DeviceStatus{c.device} below.
static_assert(!std::convertible_to<uint32_t, DeviceStatus>);
// Every device call of an export body answers with one.
static_assert(std::same_as<decltype(std::declval<call::Connection &>().connect()), DeviceStatus>);
// The call stands inside decltype and is never run, so the null arguments do no harm and no
// connection is needed. The const reference also requires login to be callable on a const
// connection.
static_assert(std::same_as<decltype(std::declval<const call::Connection &>().login(0, nullptr, 0)), DeviceStatus>);
static_assert(
    std::same_as<decltype(std::declval<const call::Connection &>().priEnc(nullptr, nullptr, 0, nullptr, 0, nullptr,
                                                                           nullptr)),
                 DeviceStatus>);

// Each row gives one device code and what the uses make of it. KSV_E_PIN_BLOCKED, for example,
// becomes the caller's code through orFail, TS_E_DEVICE_FAILED through pinMapped, and stays
// KSV_E_PIN_BLOCKED through pinMappedElsePassOn. The last two differ only for failures that are
// not a wrong PIN.
TEST(DeviceStatus, EachUseSaysWhatTheStatusBecomes) {
    struct Case {
        uint32_t device;
        bool ok;
        uint32_t orCryptoFailed;
        uint32_t pinMapped;
        uint32_t pinMappedElsePassOn;
    } cases[] = {
        {KSV_OK, true, TS_OK, TS_OK, TS_OK},
        {KSV_E_PIN_INCORRECT | 3, false, TS_E_CRYPTO_FAILED, TS_E_PIN_INCORRECT | 3, TS_E_PIN_INCORRECT | 3},
        // Only the low 16 bits make a PIN refusal.
        {0x000063C0u, false, TS_E_CRYPTO_FAILED, TS_E_PIN_INCORRECT, TS_E_PIN_INCORRECT},
        {KSV_E_PIN_BLOCKED, false, TS_E_CRYPTO_FAILED, TS_E_DEVICE_FAILED, KSV_E_PIN_BLOCKED},
        {KSV_E_NO_CONTAINER, false, TS_E_CRYPTO_FAILED, TS_E_DEVICE_FAILED, KSV_E_NO_CONTAINER},
        {KSV_E_NOT_LOADED, false, TS_E_CRYPTO_FAILED, TS_E_DEVICE_FAILED, KSV_E_NOT_LOADED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        const DeviceStatus status{c.device};
        EXPECT_EQ(status.ok(), c.ok);
        EXPECT_EQ(status.failed(), !c.ok);
        EXPECT_EQ(status.passOn(), c.device);
        EXPECT_EQ(status.raw(), c.device);
        EXPECT_EQ(status.orFail(TS_E_CRYPTO_FAILED), c.orCryptoFailed);
        // A second failure code shows that orFail returns its argument and not one fixed value.
        EXPECT_EQ(status.orFail(TS_E_DEVICE_FAILED), c.ok ? TS_OK : TS_E_DEVICE_FAILED);
        EXPECT_EQ(status.pinMapped(), c.pinMapped);
        EXPECT_EQ(status.pinMappedElsePassOn(), c.pinMappedElsePassOn);
        EXPECT_EQ(status.noContainer(), c.device == KSV_E_NO_CONTAINER);
        // No row holds KSV_E_FILE_NOT_FOUND, so the positive case follows after the loop.
        EXPECT_FALSE(status.fileNotFound());
    }
    EXPECT_TRUE(DeviceStatus{KSV_E_FILE_NOT_FOUND}.fileNotFound());
}

TEST(WithConnection, AFailedConnectIsPassedOnAndTheBodyNeverRuns) {
    FakeDevice device;
    device.failOn("KSV_Connect", KSV_E_NOT_LOADED);
    bool ran = false;
    EXPECT_EQ(call::withConnection([&](call::Connection &) {
                  ran = true;
                  return TS_OK;
              }),
              KSV_E_NOT_LOADED);
    EXPECT_FALSE(ran);
    // With no connection opened there is nothing to close; a stray disconnect would appear here as
    // a second entry.
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect"}));
}

// The fake device counts open connections and records its calls, so the test can look both from
// inside the body and after it.
TEST(WithConnection, RunsTheBodyOnTheOpenConnectionAndDisconnectsAfterIt) {
    FakeDevice device;
    uint8_t buffer[4] = {};
    const uint32_t status = call::withConnection([&](call::Connection &connection) {
        EXPECT_EQ(device.openConnections(), 1);
        // On success orFail gives TS_OK, and the added bits make the body's answer 0x70. Being
        // nonzero, it cannot be mistaken for the success of the disconnect that follows.
        return connection.genRandom(buffer, sizeof buffer).orFail(TS_E_DEVICE_FAILED) | 0x70u;
    });
    EXPECT_EQ(status, 0x70u) << "the body's own status is the answer";
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_GenRandom", "KSV_Disconnect"}));
    const uint64_t handle = device.callsOf("KSV_GenRandom")[0].args[0];
    // The disconnect must carry the same handle that the body's call used.
    EXPECT_EQ(device.callsOf("KSV_Disconnect")[0].args, (std::vector<uint64_t>{handle, 0}));
    EXPECT_EQ(device.openConnections(), 0);
}

TEST(TypedCalls, FillInTheHandleAndTheApplicationsPath) {
    FakeDevice device;
    const KSV_ObjectPath app = call::appPath();
    // The fake records buffers as bytes, so the path is copied out in its memory form for
    // comparison.
    const std::vector<uint8_t> appBytes(reinterpret_cast<const uint8_t *>(&app),
                                        reinterpret_cast<const uint8_t *>(&app) + sizeof app);
    const uint8_t pin[] = {'1', '2', '3', '4', '5', '6'};
    // The fake must hold the same PIN, or the login would be refused and the assertion below would
    // end the test.
    device.pins[KSV_PIN_USER].assign(pin, pin + sizeof pin);
    ASSERT_EQ(call::withConnection([&](call::Connection &connection) {
                  return connection.login(KSV_PIN_USER, pin, sizeof pin).passOn();
              }),
              TS_OK);
    const auto login = device.callsOf("KSV_Login");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0].args[0], device.callsOf("KSV_Disconnect")[0].args[0]) << "the connection's own handle";
    EXPECT_EQ(login[0].args[2], uint64_t{KSV_PIN_USER});
    EXPECT_EQ(login[0].args[4], uint64_t{sizeof pin});
    // An assertion, because the next line reads the first element.
    ASSERT_FALSE(login[0].data.empty());
    EXPECT_EQ(login[0].data[0], appBytes) << "the application's path comes first";
}

// A device table of three operations: KSV_CreateApp writes a path of its own
// and answers as the test says.
uint32_t gCreateAppStatus = KSV_OK;
uint32_t KSV_CALL connectOne(uint32_t, uint32_t *handle) {
    *handle = 1;
    return KSV_OK;
}
uint32_t KSV_CALL disconnectAny(uint32_t, uint32_t) { return KSV_OK; }
// Writes the path before answering, even when the answer is a failure. The caller therefore has to
// look at the status to know whether the path counts.
uint32_t KSV_CALL createAppElsewhere(uint32_t, const uint8_t *, uint32_t, const uint8_t *, uint32_t,
                                     KSV_ObjectPath *app, uint32_t) {
    *app = KSV_ObjectPath{{0x00, 0x07}, 3};
    return gCreateAppStatus;
}

// Runs the same call twice, failing first, so that the path can still be compared with the one
// saved before either call.
TEST(TypedCalls, OnlyASuccessfulCreateAppMovesTheApplicationsPath) {
    kestrune::device::DeviceTable table = kestrune::device::unloadedTable();
    table.connect = connectOne;
    table.disconnect = disconnectAny;
    table.createApp = createAppElsewhere;
    // The table is a local variable installed by address, so it has to be uninstalled before this
    // test returns. The checks below are EXPECTs, which do not leave the test early.
    kestrune::device::installTable(&table);
    const KSV_ObjectPath before = call::appPath();
    const auto createApp = [] {
        return call::withConnection([](call::Connection &connection) {
            return connection.createApp(nullptr, 0, nullptr, 0, 0).passOn();
        });
    };

    gCreateAppStatus = KSV_E_NO_ROOM;
    EXPECT_EQ(createApp(), KSV_E_NO_ROOM);
    const KSV_ObjectPath unchanged = call::appPath();
    EXPECT_EQ(std::memcmp(&before, &unchanged, sizeof before), 0) << "a failed one leaves it";

    gCreateAppStatus = KSV_OK;
    EXPECT_EQ(createApp(), TS_OK);
    const KSV_ObjectPath after = call::appPath();
    EXPECT_EQ(after.idBytes[1], 0x07);
    EXPECT_EQ(after.level, 3u);

    // The application's path outlives a connection, so the saved one is put back for the tests
    // that run later in this process.
    call::setAppPath(before);
    kestrune::device::installTable(nullptr);
}

}  // namespace
