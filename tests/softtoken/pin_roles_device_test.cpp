// What each PIN's login authorises: the administrator PIN administers PINs,
// the user PIN uses and changes the user's objects.
#include "token_fixture.h"

#include <functional>

namespace softtoken_test {
namespace {

// Builds a user's key pair, ciphertext and data object under the user PIN, logs out, and then
// checks which calls a login under each PIN opens. The members filled in SetUp give the refused
// calls well-formed arguments, so that a refusal speaks about the login rather than about bad
// input. SetUp has to log out at the end, because a user login still in force would let those
// calls through.
class PinRolesTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        format();
        // The user's objects: a container with a signature pair and a data object.
        ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
        ASSERT_EQ(createContainer("user", number_), KSV_OK);
        ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, number_, KSV_KIND_SIGNATURE_PRIVATE, &private_), KSV_OK);
        ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, number_, KSV_KIND_SIGNATURE_PUBLIC, &public_), KSV_OK);
        ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_OK);
        // The pair has to exist before its public half can be read. The copy is later handed to
        // KSV_WritePub, so that call gets a genuine key.
        ASSERT_EQ(KSV_ReadPub(handle_, &public_, publicKey_), KSV_OK);
        ASSERT_EQ(writeData(dataPath(1), bytesOf("user's")), KSV_OK);
        uint32_t len = sizeof ciphertext_;
        ASSERT_EQ(KSV_PubEnc(handle_, &public_, nullptr, 0, kMessage, sizeof kMessage, ciphertext_, &len), KSV_OK);
        ASSERT_EQ(KSV_Logout(handle_, &app_, KSV_PIN_USER), KSV_OK);
    }

    // Reports the status alone and drops the signature, since the tests ask whether the private
    // key may be used. A 1024-bit key gives 1024 / 8 = 128 bytes, the size of the buffer.
    uint32_t sign() {
        uint8_t signature[128];
        uint32_t len = sizeof signature;
        return KSV_PriEnc(handle_, &private_, nullptr, 0, kMessage, sizeof kMessage, signature, &len);
    }

    static constexpr uint8_t kMessage[20] = {1, 2, 3, 4};
    uint32_t number_ = 0;
    KSV_ObjectPath private_{};
    KSV_ObjectPath public_{};
    uint8_t publicKey_[KSV_RSA_PUBLIC_KEY_SIZE] = {};
    uint8_t ciphertext_[128] = {};
};

TEST_F(PinRolesTest, AnAdministratorLoginNeitherUsesNorChangesTheUsersObjects) {
    ASSERT_EQ(login(KSV_PIN_ADMIN, kPin), KSV_OK);
    // No exchange pair has been generated, yet its path can be asked for under the administrator
    // login. It gives KSV_GenKeyPair a free place, so the signature pair is not at stake.
    const KSV_ObjectPath otherPrivate = [&] {
        KSV_ObjectPath path{};
        EXPECT_EQ(KSV_GetConObjPath(handle_, &app_, number_, KSV_KIND_EXCHANGE_PRIVATE, &path), KSV_OK);
        return path;
    }();
    const uint8_t chunk[4] = {9, 9, 9, 9};
    const KSV_ObjectPath data = dataPath(1);
    const struct {
        const char *operation;
        std::function<uint32_t()> call;
    } refused[] = {
        {"KSV_PriEnc", [&] { return sign(); }},
        {"KSV_PriDec",
         [&] {
             uint8_t plain[128];
             uint32_t len = sizeof plain;
             return KSV_PriDec(handle_, &private_, nullptr, 0, ciphertext_, sizeof ciphertext_, plain, &len);
         }},
        {"KSV_GenKeyPair", [&] { return KSV_GenKeyPair(handle_, &otherPrivate, 1024, 0); }},
        {"KSV_WritePub", [&] { return KSV_WritePub(handle_, &public_, publicKey_); }},
        {"KSV_DelPubKey", [&] { return KSV_DelPubKey(handle_, &public_); }},
        {"KSV_DelPriKey", [&] { return KSV_DelPriKey(handle_, &private_); }},
        {"KSV_CreateCon",
         [&] {
             uint32_t number = 0;
             return createContainer("admin's", number);
         }},
        {"KSV_DestroyCon", [&] { return KSV_DestroyCon(handle_, &app_, number_, 0); }},
        {"KSV_WriteData", [&] { return writeData(dataPath(2), bytesOf("admin's")); }},
        {"KSV_WriteDataEx", [&] { return KSV_WriteDataEx(handle_, &data, 0, chunk, sizeof chunk); }},
        {"KSV_DelData", [&] { return KSV_DelData(handle_, &data, 0); }},
    };
    // The calls run one after another on the same objects, so a deletion that went through would
    // also disturb the entries after it and the checks below.
    for (const auto &r : refused) EXPECT_EQ(r.call(), KSV_E_NOT_LOGGED_IN) << r.operation;
    // Nothing changed, and the administrator's login still holds for what
    // it does authorise.
    EXPECT_EQ(readData(dataPath(1)), bytesOf("user's"));
    uint8_t readBack[KSV_RSA_PUBLIC_KEY_SIZE] = {};
    EXPECT_EQ(KSV_ReadPub(handle_, &public_, readBack), KSV_OK);
    EXPECT_EQ(KSV_ChangePIN(handle_, &app_, KSV_PIN_ADMIN, reinterpret_cast<const uint8_t *>(kPin.data()), 6,
                            reinterpret_cast<const uint8_t *>("135790"), 6),
              KSV_OK);
    // With the user's PIN as well, the same process uses the keys again.
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    // Signing also shows that the refused KSV_DelPriKey and KSV_DestroyCon left the private key in
    // place.
    EXPECT_EQ(sign(), KSV_OK);
}

TEST_F(PinRolesTest, AReloadByTheAdministratorDoesNotLogTheUserIn) {
    // As an unlock does it: the administrator's PIN reloads the user's PIN.
    ASSERT_EQ(login(KSV_PIN_ADMIN, kPin), KSV_OK);
    ASSERT_EQ(KSV_ReloadPIN(handle_, &app_, reinterpret_cast<const uint8_t *>(kPin.data()), 6,
                            reinterpret_cast<const uint8_t *>(kPin.data()), 6),
              KSV_OK);
    // Both PINs given to the reload were kPin, so the user PIN keeps its value and the refusal
    // comes from the login state alone.
    EXPECT_EQ(sign(), KSV_E_NOT_LOGGED_IN);
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    EXPECT_EQ(sign(), KSV_OK);
}

}  // namespace
}  // namespace softtoken_test
