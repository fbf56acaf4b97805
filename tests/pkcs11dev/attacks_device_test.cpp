// Another application on the same token, in a process of its own and
// without the user's login, changes every public object it can reach: what
// the device signs with, encrypts to and numbers stays ours.
#include "softhsm_fixture.h"

#include "child_process.h"

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace p11test {
namespace {

constexpr uint32_t kSignPublic = 0x20002;
constexpr uint32_t kSignPrivate = 0x20003;
const std::string kC1Record = "kestrune-container:6331";  // "c1" in hex

class AttacksTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        format();
        ASSERT_EQ(loginUser(), KSV_OK);
        c1_ = createContainer("c1");
        c2_ = createContainer("c2");
        for (const uint32_t number : {c1_, c2_}) {
            const KSV_ObjectPath path = keyPath(number, kSignPrivate);
            ASSERT_EQ(KSV_GenKeyPair(handle_, &path, 1024, 0), KSV_OK);
        }
        c1Public_.resize(KSV_RSA_PUBLIC_KEY_SIZE);
        const KSV_ObjectPath path = keyPath(c1_, kSignPublic);
        ASSERT_EQ(KSV_ReadPub(handle_, &path, c1Public_.data()), KSV_OK);
    }

    // Runs the other application; its exit code.
    static int intrude(const std::vector<std::string> &args) {
        std::vector<std::string> argv{TOKEN_INTRUDER, kTokenLabel};
        argv.insert(argv.end(), args.begin(), args.end());
        return kestrune::testing::runToEnd(argv, {}, std::chrono::seconds(60));
    }

    // The CKA_ID of a container's signature pair, in hex.
    std::string pairId(uint32_t number) {
        const KSV_ObjectPath path = keyPath(number, kSignPrivate);
        char text[9];
        std::snprintf(text, sizeof text, "%02x%02x%02x%02x", path.idBytes[0], path.idBytes[1], path.idBytes[2],
                      path.idBytes[3]);
        return text;
    }

    uint32_t rsa(decltype(&KSV_PriEnc) operation, uint32_t number, uint32_t kind, const uint8_t *publicKey,
                 const Bytes &in, Bytes &out) {
        const KSV_ObjectPath path = keyPath(number, kind);
        out.assign(256, 0);
        uint32_t len = static_cast<uint32_t>(out.size());
        const uint32_t status = operation(handle_, publicKey ? nullptr : &path, publicKey, 0, in.data(),
                                          static_cast<uint32_t>(in.size()), out.data(), &len);
        out.resize(status == KSV_OK ? len : 0);
        return status;
    }

    uint32_t c1_ = 0;
    uint32_t c2_ = 0;
    Bytes c1Public_;
};

struct SteeringCase {
    const char *name;
    std::vector<std::string> (*attack)(AttacksTest &);
};

// Shown by its name, in the test's name as in its messages.
void PrintTo(const SteeringCase &steering, std::ostream *out) { *out << steering.name; }

class SteeringTest : public AttacksTest, public ::testing::WithParamInterface<SteeringCase> {
public:
    std::string id(uint32_t number) { return pairId(number); }
    uint32_t c1() const { return c1_; }
    uint32_t c2() const { return c2_; }
};

// A signature "for c1", as the library makes one under the user's login:
// the container by name, then its private key. It is made with c1's own key
// (checked with c1's public key as read before the attack) or refused.
TEST_P(SteeringTest, ASignatureForC1IsMadeWithC1sKey) {
    ASSERT_EQ(intrude(GetParam().attack(*this)), 0);
    uint32_t number = 0;
    const uint32_t found = KSV_GetConNum(handle_, &app_, bytes("c1"), 2, &number);
    if (found != KSV_OK) {
        EXPECT_EQ(found, KSV_E_STORE);
        return;
    }
    EXPECT_EQ(number, c1_);
    const Bytes message{0x30, 0x21, 0x30, 0x09, 1, 2, 3, 4, 5, 6, 7, 8};
    Bytes signature;
    const uint32_t signedStatus = rsa(KSV_PriEnc, number, kSignPrivate, nullptr, message, signature);
    if (signedStatus != KSV_OK) {
        EXPECT_EQ(signedStatus, KSV_E_STORE);
        return;
    }
    Bytes recovered;
    ASSERT_EQ(rsa(KSV_PubDec, number, kSignPublic, c1Public_.data(), signature, recovered), KSV_OK)
        << "signed with another key than c1's";
    EXPECT_EQ(recovered, message);
}

INSTANTIATE_TEST_SUITE_P(
    OtherApplication, SteeringTest,
    ::testing::Values(
        SteeringCase{"c1sRecordNamesContainer2",
                     [](AttacksTest &) { return std::vector<std::string>{"set-record", kC1Record, "2"}; }},
        SteeringCase{"aSecondRecordForC1",
                     [](AttacksTest &) { return std::vector<std::string>{"add-record", kC1Record, "2"}; }},
        SteeringCase{"aKeyPairOfItsOwnUnderC1sId",
                     [](AttacksTest &test) {
                         return std::vector<std::string>{"add-key-pair", static_cast<SteeringTest &>(test).id(static_cast<SteeringTest &>(test).c1())};
                     }}),
    [](const ::testing::TestParamInfo<SteeringCase> &info) { return std::string(info.param.name); });

TEST_F(AttacksTest, TwoRecordsForOneNameAreRefusedWithoutALoginToo) {
    ASSERT_EQ(intrude({"add-record", kC1Record, "2"}), 0);
    ASSERT_EQ(logout(), KSV_OK);
    uint32_t number = 0;
    EXPECT_EQ(KSV_GetConNum(handle_, &app_, bytes("c1"), 2, &number), KSV_E_STORE);
    // The next write by the user removes the other application's copy.
    ASSERT_EQ(loginUser(), KSV_OK);
    const KSV_ObjectPath path = keyPath(c1_, kSignPrivate);
    ASSERT_EQ(KSV_GenKeyPair(handle_, &path, 1024, 0), KSV_OK);
    EXPECT_EQ(KSV_GetConNum(handle_, &app_, bytes("c1"), 2, &number), KSV_OK);
    EXPECT_EQ(number, c1_);
}

TEST_F(AttacksTest, ACounterSetBackIssuesNoNumberAgain) {
    ASSERT_EQ(KSV_DestroyCon(handle_, &app_, c2_, 0), KSV_OK);
    ASSERT_EQ(intrude({"set-record", "kestrune-container-counter", "0"}), 0);
    const uint32_t next = createContainer("c3");
    EXPECT_GT(next, c2_) << "the number of a destroyed container was issued again";
}

TEST_F(AttacksTest, APublicKeyPutInPlaceOfC1sIsNotEncryptedTo) {
    ASSERT_EQ(intrude({"copy-public-key", pairId(c2_), pairId(c1_)}), 0);
    Bytes read(KSV_RSA_PUBLIC_KEY_SIZE);
    const KSV_ObjectPath publicPath = keyPath(c1_, kSignPublic);
    const uint32_t readStatus = KSV_ReadPub(handle_, &publicPath, read.data());
    if (readStatus == KSV_OK) EXPECT_EQ(read, c1Public_);
    else EXPECT_EQ(readStatus, KSV_E_STORE);

    const Bytes secret{'k', 'e', 'y', 1, 2, 3};
    Bytes sealed;
    const uint32_t sealStatus = rsa(KSV_PubEnc, c1_, kSignPublic, nullptr, secret, sealed);
    if (sealStatus != KSV_OK) {
        EXPECT_EQ(sealStatus, KSV_E_STORE);
        return;
    }
    Bytes opened;
    ASSERT_EQ(rsa(KSV_PriDec, c1_, kSignPrivate, nullptr, sealed, opened), KSV_OK) << "encrypted to another key";
    EXPECT_EQ(opened, secret);
}

// A token the device wrote before it kept private copies: found and used
// without a login as before, given the copies at the user's next login, and
// from then on not steered either.
TEST_F(AttacksTest, AnOlderTokenKeepsWorkingAndIsProtectedFromItsNextLogin) {
    ASSERT_EQ(intrude({"drop-private-copies", kPin}), 0);
    restart();
    uint32_t number = 0;
    ASSERT_EQ(KSV_GetConNum(handle_, &app_, bytes("c1"), 2, &number), KSV_OK);
    EXPECT_EQ(number, c1_);
    Bytes read(KSV_RSA_PUBLIC_KEY_SIZE);
    const KSV_ObjectPath publicPath = keyPath(c1_, kSignPublic);
    ASSERT_EQ(KSV_ReadPub(handle_, &publicPath, read.data()), KSV_OK);
    EXPECT_EQ(read, c1Public_);

    ASSERT_EQ(loginUser(), KSV_OK);
    ASSERT_EQ(intrude({"set-record", kC1Record, "2"}), 0);
    ASSERT_EQ(intrude({"copy-public-key", pairId(c2_), pairId(c1_)}), 0);
    ASSERT_EQ(KSV_GetConNum(handle_, &app_, bytes("c1"), 2, &number), KSV_OK);
    EXPECT_EQ(number, c1_);
    ASSERT_EQ(KSV_ReadPub(handle_, &publicPath, read.data()), KSV_OK);
    EXPECT_EQ(read, c1Public_);
    EXPECT_EQ(createContainer("c3"), c2_ + 1);
}

}  // namespace
}  // namespace p11test
