// A token that the module cannot read for a moment, as SoftHSM2's is while
// another process rewrites its record: connects and logins wait it out for
// a short while, and a token that stays unreadable is reported, not waited for.
// A module that initialised at such a moment and so sees no user PIN on a
// token whose application exists is initialised again for the login.
#include "softhsm_fixture.h"

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace p11test {
namespace {

using ArmFault = void (*)(const char *fault, int count);

struct PassingFault {
    const char *fault;
    int count;
};

// A formatted token, then the device restarted over the busy module.
class BusyTokenTest : public DeviceTest {
protected:
    // Not DeviceTest's SetUp: the device keeps the first module it loads
    // for the process, and that must be the busy one.
    void SetUp() override {
        token_ = makeToken();
        ASSERT_NE(token_, nullptr);
        folder_ = token_->folder();
        module_ = ::dlopen(BUSY_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << ::dlerror();
        arm_ = reinterpret_cast<ArmFault>(::dlsym(module_, "busy_module_arm"));
        ASSERT_NE(arm_, nullptr);
        ::setenv("KSV_PKCS11_MODULE", BUSY_MODULE, 1);
        ASSERT_EQ(KSV_Initialize(0), KSV_OK);
        ASSERT_EQ(connect(), KSV_OK);
        app_ = applicationPath();
        ASSERT_NO_FATAL_FAILURE(format());
        ASSERT_EQ(KSV_Disconnect(handle_, 0), KSV_OK);
        handle_ = 0;
        ASSERT_EQ(KSV_Finalize(), KSV_OK);
        ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    }
    void TearDown() override {
        if (arm_) {
            for (const char *fault : {"hidden", "token-info", "login", "no-user-pin", "closed-session"}) arm_(fault, 0);
        }
        DeviceTest::TearDown();
        if (module_) ::dlclose(module_);
    }
    uint32_t connect() { return KSV_Connect(KSV_CONNECT_FLAGS, &handle_); }

    // A connect, a login and a container under the fault, then what a fresh
    // process sees of them.
    void runRow(const PassingFault row) {
        const std::string name = std::string(row.fault) + " x" + std::to_string(row.count);
        SCOPED_TRACE(name);
        arm_(row.fault, row.count);
        ASSERT_EQ(connect(), KSV_OK);
        ASSERT_EQ(loginUser(), KSV_OK);
        uint32_t made = 0;
        ASSERT_EQ(KSV_CreateCon(handle_, &app_, bytes(name.c_str()), length(name.c_str()), &made), KSV_OK);
        // What a fresh process sees: the next row finds the slot again.
        ASSERT_EQ(KSV_Disconnect(handle_, 0), KSV_OK);
        handle_ = 0;
        ASSERT_EQ(KSV_Finalize(), KSV_OK);
        ASSERT_EQ(KSV_Initialize(0), KSV_OK);
        ASSERT_EQ(connect(), KSV_OK);
        uint32_t found = 0;
        EXPECT_EQ(KSV_GetConNum(handle_, &app_, bytes(name.c_str()), length(name.c_str()), &found), KSV_OK);
        EXPECT_EQ(found, made);
    }

    void *module_ = nullptr;
    ArmFault arm_ = nullptr;
};

TEST_F(BusyTokenTest, AMomentarilyUnreadableTokenIsStillFoundAndLoggedInto) {
    for (const PassingFault row : {PassingFault{"hidden", 1}, PassingFault{"hidden", 3},
                                   PassingFault{"token-info", 3}, PassingFault{"login", 3},
                                   PassingFault{"no-user-pin", 1}, PassingFault{"no-user-pin", 3}}) {
        runRow(row);
        // A row that failed half-way leaves a fresh start for the next.
        if (handle_) (void)KSV_Disconnect(handle_, 0);
        handle_ = 0;
        (void)KSV_Finalize();
        for (const char *fault : {"hidden", "token-info", "login", "no-user-pin"}) arm_(fault, 0);
        ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    }
}

// Waiting has an end: a token that stays out of the lists is "no token",
// a login that stays refused is the module's own answer.
TEST_F(BusyTokenTest, ATokenThatStaysUnreadableIsReported) {
    arm_("hidden", 1 << 30);
    EXPECT_EQ(connect(), KSV_E_NO_TOKEN);
    arm_("hidden", 0);
    ASSERT_EQ(KSV_Finalize(), KSV_OK);
    ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    ASSERT_EQ(connect(), KSV_OK);
    arm_("login", 1 << 30);
    EXPECT_EQ(loginUser(), KSV_E_PKCS11 | CKR_GENERAL_ERROR);
    arm_("login", 0);
    // A token that truly has no user PIN says so.
    arm_("no-user-pin", 1 << 30);
    ASSERT_EQ(KSV_Finalize(), KSV_OK);
    ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    ASSERT_EQ(connect(), KSV_OK);
    EXPECT_EQ(loginUser(), KSV_E_NO_APPLICATION);
}

// A signature whose session the module closed is made once more on a new
// session, and refused when that one is closed too; the next goes on.
TEST_F(BusyTokenTest, ASignatureWhoseSessionWasClosedIsMadeOnANewOne) {
    ASSERT_EQ(connect(), KSV_OK);
    ASSERT_EQ(loginUser(), KSV_OK);
    const KSV_ObjectPath key = keyPath(createContainer("closed"), KSV_KIND_SIGNATURE_PRIVATE);
    ASSERT_EQ(KSV_GenKeyPair(handle_, &key, 1024, 0), KSV_OK);
    const uint8_t in[20] = {7};
    const auto sign = [&](Bytes &out) {
        out.assign(128, 0);
        uint32_t len = 128;
        return KSV_PriEnc(handle_, &key, nullptr, 0, in, sizeof in, out.data(), &len);
    };
    Bytes expected;
    ASSERT_EQ(sign(expected), KSV_OK);
    Bytes again;
    arm_("closed-session", 1);
    EXPECT_EQ(sign(again), KSV_OK);
    EXPECT_EQ(again, expected);
    arm_("closed-session", 2);
    EXPECT_EQ(sign(again), KSV_E_PKCS11 | CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(sign(again), KSV_OK);
    EXPECT_EQ(again, expected);
}

}  // namespace
}  // namespace p11test
