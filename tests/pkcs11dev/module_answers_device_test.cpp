// The device in front of a module that misbehaves in one chosen way (the
// fake module of the fuzz target, scripted): counts and lengths beyond what
// was asked for or what the buffer holds, and function lists the device
// cannot drive, are refused with a status, never followed.
#include "fake_pkcs11.h"
#include "linked_module.h"
#include "softhsm_fixture.h"

#include <cstdlib>
#include <string>

namespace p11test {
namespace {

using kestrune::fuzz::P11Call;
using kestrune::fuzz::ScriptedAnswers;
constexpr CK_ATTRIBUTE_TYPE kAny = ScriptedAnswers::kAnyAttribute;

class FakeModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KSV_PKCS11_MODULE", "/fake/module.so", 1);
        ::unsetenv("KSV_PKCS11_TOKEN");
        ::unsetenv("KSV_PKCS11_SO_PIN_FILE");
        kestrune::fuzz::setFakeAnswers(&answers_);
        startAfresh();
    }
    void TearDown() override {
        (void)KSV_Finalize();
        kestrune::fuzz::setFakeAnswers(nullptr);
        ksvp11::useLinkedModule(nullptr);
    }
    // A fresh token and the module loaded again at the next connect.
    void startAfresh() {
        (void)KSV_Finalize();
        kestrune::fuzz::resetFakeToken();
        ksvp11::useLinkedModule(kestrune::fuzz::fakeGetFunctionList);
    }
    uint32_t connect() {
        EXPECT_EQ(KSV_Initialize(0), KSV_OK);
        return KSV_Connect(KSV_CONNECT_FLAGS, &handle_);
    }
    // The application, a user login, a container and its signature pair.
    void makeKeyPair() {
        ASSERT_EQ(connect(), KSV_OK);
        ASSERT_EQ(KSV_CreateApp(handle_, bytes("Tarnsley"), 8, bytes(kPin), length(kPin), &app_, 0), KSV_OK);
        ASSERT_EQ(KSV_Login(handle_, &app_, KSV_PIN_USER, bytes(kPin), length(kPin)), KSV_OK);
        uint32_t container = 0;
        ASSERT_EQ(KSV_CreateCon(handle_, &app_, bytes("c1"), 2, &container), KSV_OK);
        ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, container, KSV_KIND_SIGNATURE_PRIVATE, &private_), KSV_OK);
        ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, container, KSV_KIND_SIGNATURE_PUBLIC, &public_), KSV_OK);
        ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, KSV_RSA_BITS, 0), KSV_OK);
    }
    uint32_t sign(uint32_t &outLen) {
        uint8_t digest[20] = {1, 2, 3};
        outLen = sizeof signature_;
        return KSV_PriEnc(handle_, &private_, nullptr, 0, digest, sizeof digest, signature_, &outLen);
    }

    ScriptedAnswers answers_;
    uint32_t handle_ = 0;
    KSV_ObjectPath app_{};
    KSV_ObjectPath private_{};
    KSV_ObjectPath public_{};
    uint8_t signature_[KSV_RSA_MODULUS_FIELD_SIZE] = {};
};

TEST_F(FakeModuleTest, AFunctionListTheDeviceCannotDriveIsRefusedAtLoad) {
    struct Case {
        const char *said;
        void (*edit)(CK_FUNCTION_LIST &);
    };
    const Case cases[] = {
        {"no C_Sign", [](CK_FUNCTION_LIST &list) { list.C_Sign = nullptr; }},
        {"no C_FindObjects", [](CK_FUNCTION_LIST &list) { list.C_FindObjects = nullptr; }},
        {"no C_Initialize", [](CK_FUNCTION_LIST &list) { list.C_Initialize = nullptr; }},
        {"no C_GetAttributeValue", [](CK_FUNCTION_LIST &list) { list.C_GetAttributeValue = nullptr; }},
        {"PKCS#11 1.0", [](CK_FUNCTION_LIST &list) { list.version = {1, 0}; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        startAfresh();
        answers_.editList = c.edit;
        testing::internal::CaptureStderr();
        EXPECT_EQ(connect(), KSV_E_NO_MODULE);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
    // The fake's list leaves out entries the device never calls (C_GetInfo,
    // C_Digest...): a list with every entry used loads.
    startAfresh();
    answers_.editList = nullptr;
    EXPECT_EQ(connect(), KSV_OK);
}

TEST_F(FakeModuleTest, MoreHandlesThanAskedForAreRefused) {
    ASSERT_EQ(connect(), KSV_OK);
    const KSV_ObjectPath app = applicationPath();
    for (const CK_ULONG count : {CK_ULONG{17}, CK_ULONG{1} << 20}) {
        SCOPED_TRACE(count);
        answers_.lengths = {{P11Call::FindObjects, kAny, count}};
        EXPECT_EQ(KSV_Login(handle_, &app, KSV_PIN_USER, bytes(kPin), length(kPin)), KSV_E_CRYPTO);
    }
    // The refused search was ended: the next one runs.
    answers_.lengths.clear();
    EXPECT_EQ(KSV_Login(handle_, &app, KSV_PIN_USER, bytes(kPin), length(kPin)), KSV_E_NO_APPLICATION);
}

TEST_F(FakeModuleTest, AModulusLongerThanItsBufferIsRefused) {
    makeKeyPair();
    for (const CK_ULONG modulusLength : {CK_ULONG{513}, CK_ULONG{1} << 20, CK_UNAVAILABLE_INFORMATION}) {
        SCOPED_TRACE(modulusLength);
        answers_.lengths = {{P11Call::GetAttributeValue, CKA_MODULUS, modulusLength}};
        uint8_t publicKey[KSV_RSA_PUBLIC_KEY_SIZE];
        EXPECT_EQ(KSV_ReadPub(handle_, &public_, publicKey), KSV_E_CRYPTO);
        uint32_t outLen = 0;
        EXPECT_EQ(sign(outLen), KSV_E_CRYPTO);
    }
    answers_.lengths.clear();
    uint32_t outLen = 0;
    EXPECT_EQ(sign(outLen), KSV_OK);
    EXPECT_EQ(outLen, KSV_RSA_BITS / 8);
}

TEST_F(FakeModuleTest, LengthsBeyondTheRoomGivenAreRefused) {
    makeKeyPair();
    struct Case {
        const char *what;
        ScriptedAnswers::Length rule;
    };
    const Case cases[] = {
        // First: a modulus refused is not kept for the next signature.
        {"a private modulus of 8 bytes", {P11Call::GetAttributeValue, CKA_MODULUS, 8}},
        {"a signature longer than its buffer", {P11Call::Sign, kAny, KSV_RSA_BITS / 8 + 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        answers_.lengths = {c.rule};
        uint32_t outLen = 0;
        EXPECT_EQ(sign(outLen), KSV_E_CRYPTO);
    }
    // A slot list longer than the list given to be filled (the length
    // query before it told one slot).
    answers_.lengths = {{P11Call::GetSlotList, kAny, 2, 1}};
    startAfresh();
    EXPECT_EQ(connect(), KSV_E_CRYPTO);
}

}  // namespace
}  // namespace p11test
