// Containers and the RSA key lifecycle through libkestrune.so on the
// software token: what a caller sees across calls.
#include <kestrune.h>
#include <ksv_api.h>

#include "soft_token_complete.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

// A 24-byte record buffer that can be copied. The copy constructor aims the blob at the copy's own
// bytes and keeps the length; a default copy would share the original's storage and change with
// it. Assignment is deleted so that the pointer cannot be carried over that way. The array is
// declared before the blob because the blob's initializer takes its address.
struct Record {
    std::array<uint8_t, 24> bytes{};
    DataBlob blob{24, bytes.data()};
    Record() = default;
    Record(const Record &other) : bytes(other.bytes), blob{other.blob.length, bytes.data()} {}
    Record &operator=(const Record &) = delete;
    [[nodiscard]] KeyRecord record() const {
        KeyRecord value;
        std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    }
};

// The four outputs of a find, in the order the export takes them.
struct Found {
    // The lengths are capacities going in and results coming out, so a second find on the same
    // object starts with the lengths that the first one left.
    Record signPublic, signPrivate, exchangePublic, exchangePrivate;
    uint32_t find(const char *name) {
        return TS_FindContainerAndKeypair(name, &signPublic.blob, &signPrivate.blob, &exchangePublic.blob,
                                          &exchangePrivate.blob);
    }
};

class KeysOnSoftToken : public ::testing::Test {
protected:
    // The order matters: the store is replaced before anything opens it, formatting prepares the
    // token, and the login has to follow because creating a container is refused without one. A
    // failed assertion here keeps the test body from running.
    void SetUp() override {
        kestrune::testing::useFreshStore();
        ASSERT_TRUE(kestrune::testing::softTokenIsComplete());
        ASSERT_EQ(TSCA_Format(1, 1), TS_OK);
        ASSERT_EQ(TSCA_Login(KESTRUNE_PIN_USER, "123456"), TS_OK);
    }
};

TEST_F(KeysOnSoftToken, AGeneratedPairIsFoundAgainByName) {
    Record pub, pri;
    ASSERT_EQ(TS_GenAsymmetricKey("signer", &pub.blob, &pri.blob, 1024, 0, AT_SIGNATURE), TS_OK);
    Found found;
    ASSERT_EQ(found.find("signer"), TS_OK);
    EXPECT_EQ(found.signPublic.blob.length, 24u);
    EXPECT_EQ(found.signPrivate.blob.length, 24u);
    EXPECT_EQ(found.exchangePublic.blob.length, 0u);
    EXPECT_EQ(found.exchangePrivate.blob.length, 0u);
    // All 24 bytes are compared, so a find has to rebuild the record exactly as generation wrote
    // it, including the object id.
    EXPECT_EQ(found.signPublic.bytes, pub.bytes);
    EXPECT_EQ(found.signPrivate.bytes, pri.bytes);

    // A record found later works like the one generation gave.
    std::array<uint8_t, 148> blob{};
    DataBlob out{148, blob.data()};
    EXPECT_EQ(TS_ExportPublicKey(&found.signPublic.blob, &out), TS_OK);
    EXPECT_EQ(blob[0], 6);

    // The same query without buffers gives only the lengths, which tells a caller which pairs
    // exist: 24 for the signature key, 0 for the exchange key.
    DataBlob sizes[4] = {{0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}};
    ASSERT_EQ(TS_FindContainerAndKeypair("signer", &sizes[0], &sizes[1], &sizes[2], &sizes[3]), TS_OK);
    EXPECT_EQ(sizes[0].length, 24u);
    EXPECT_EQ(sizes[2].length, 0u);
}

TEST_F(KeysOnSoftToken, ABadKeySpecLeavesTheNewContainerEmpty) {
    Record pub, pri;
    // The container is created before the key spec is looked at, so this refusal leaves an empty
    // container behind, which the caller has to destroy.
    EXPECT_EQ(TS_GenAsymmetricKey("spec three", &pub.blob, &pri.blob, 1024, 0, 3), TS_E_INVALID_PARAM);
    Found found;
    ASSERT_EQ(found.find("spec three"), TS_OK);
    EXPECT_EQ(found.signPublic.blob.length, 0u);
    EXPECT_EQ(found.exchangePrivate.blob.length, 0u);
    EXPECT_NE(TS_CreateContainer("spec three"), TS_OK) << "it exists";
    EXPECT_EQ(TS_DestroyContainer("spec three"), TS_OK);
    EXPECT_EQ(found.find("spec three"), TS_E_CONTAINER_NOT_FOUND);
    EXPECT_EQ(TS_DestroyContainer("spec three"), TS_E_CONTAINER_NOT_FOUND);
}

TEST_F(KeysOnSoftToken, DestroyingEitherRecordRemovesThePair) {
    Record pub, pri;
    ASSERT_EQ(TS_GenAsymmetricKey("short-lived", &pub.blob, &pri.blob, 1024, 0, AT_KEYEXCHANGE), TS_OK);
    // A real copy is needed here: it keeps the public record as it was, whatever happens to the
    // pair.
    Record kept = pub;
    ASSERT_EQ(TS_DestroyKey(&pri.blob), TS_OK);
    EXPECT_EQ(pri.blob.length, 0u);
    Found found;
    ASSERT_EQ(found.find("short-lived"), TS_OK);
    EXPECT_EQ(found.exchangePublic.blob.length, 0u);
    EXPECT_EQ(found.exchangePrivate.blob.length, 0u);
    std::array<uint8_t, 148> blob{};
    DataBlob out{148, blob.data()};
    // The stale record is still well formed, so it passes the record check. The failure comes from
    // the token, which no longer has the key, hence TS_E_DEVICE_FAILED and not TS_E_INVALID_PARAM.
    EXPECT_EQ(TS_ExportPublicKey(&kept.blob, &out), TS_E_DEVICE_FAILED);
}

TEST_F(KeysOnSoftToken, ASoftwareKeyRoundTripsAndIsDestroyedOnce) {
    Record pub, pri;
    ASSERT_EQ(TS_GenAsymmetricKey("source", &pub.blob, &pri.blob, 1024, 0, AT_SIGNATURE), TS_OK);
    std::array<uint8_t, 148> exported{};
    DataBlob out{148, exported.data()};
    ASSERT_EQ(TS_ExportPublicKey(&pub.blob, &out), TS_OK);

    DataBlob in{148, exported.data()};
    Record soft;
    // The blob names the signature algorithm of its source key, so it is refused for the other key
    // spec even though the modulus itself would do.
    EXPECT_EQ(TS_ImportPublicKey(&in, AT_KEYEXCHANGE, &soft.blob), TS_E_INVALID_PARAM) << "a signature key's blob";
    ASSERT_EQ(TS_ImportPublicKey(&in, AT_SIGNATURE, &soft.blob), TS_OK);
    EXPECT_EQ(soft.record().onDevice, 0u);

    std::array<uint8_t, 148> again{};
    DataBlob out2{148, again.data()};
    ASSERT_EQ(TS_ExportPublicKey(&soft.blob, &out2), TS_OK);
    // The whole blob is compared, so the header has to survive as well as the modulus; this works
    // because both sides use exponent 65537.
    EXPECT_EQ(again, exported);

    EXPECT_EQ(TS_DestroyKey(&soft.blob), TS_OK);
    // The first destroy ended the record, so the second finds nothing valid to act on and does not
    // report success again.
    EXPECT_EQ(TS_DestroyKey(&soft.blob), TS_E_INVALID_PARAM);
    Found found;
    ASSERT_EQ(found.find("source"), TS_OK);
    EXPECT_EQ(found.signPublic.blob.length, 24u) << "a software key is not the token's";
}

TEST_F(KeysOnSoftToken, TheTokensRefusalsComeThrough) {
    ASSERT_EQ(TSCA_Logout(), TS_OK);
    Record pub, pri;
    // Without a login the call already fails at the container, and that step passes the token's
    // status on. The same status from the key generation step would come back as
    // TS_E_DEVICE_FAILED.
    const uint32_t created = TS_GenAsymmetricKey("no login", &pub.blob, &pri.blob, 1024, 0, AT_SIGNATURE);
    EXPECT_EQ(created, KSV_E_NOT_LOGGED_IN) << "a failed container creation is passed on unchanged";
    EXPECT_EQ(TS_CreateContainer("no login"), KSV_E_NOT_LOGGED_IN);
}

}  // namespace
