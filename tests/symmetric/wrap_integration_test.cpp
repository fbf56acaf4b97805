// Symmetric keys wrapped under RSA public keys on the software token, and
// software key pairs used with the token's public-key operation.
#include <kestrune.h>

#include "soft_token_support.h"
#include "temp_store.h"
#include "common/openssl.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <memory>
#include <numeric>

namespace {

using namespace symmetric_testing;

// bytes must stay declared before blob, because members are initialised in that order and blob
// takes its pointer from bytes. A copied Record would still point into the source's buffer, so
// records are passed by reference.
struct Record {
    Bytes bytes = Bytes(24, 0);
    DataBlob blob{24, bytes.data()};
};

// Gives each test a freshly formatted token, a logged-in user, a 1024-bit key pair and a 24-byte
// key to wrap. A failed ASSERT in SetUp keeps the test body from running on a half-prepared token.
class Wrapping : public ::testing::Test {
protected:
    void SetUp() override {
        kestrune::testing::useFreshStore();
        ASSERT_TRUE(kestrune::testing::softTokenIsComplete());
        ASSERT_EQ(TSCA_Format(1, 1), TS_OK);
        ASSERT_EQ(TSCA_Login(KESTRUNE_PIN_USER, "123456"), TS_OK);
        ASSERT_EQ(TS_GenAsymmetricKey("wrapping", &public_.blob, &private_.blob, 1024, 0, AT_KEYEXCHANGE), TS_OK);
        key_.resize(24);
        // Fills the key with 0x51 to 0x68. All bytes differ, so a shifted or reordered result
        // cannot compare equal.
        std::iota(key_.begin(), key_.end(), uint8_t{0x51});
    }

    // Wraps key_ under `wrapping`, checks the blob, and unwraps it with the
    // token's private key.
    Bytes wrapAndUnwrap(const Record &wrapping) {
        // The checks here are EXPECTs because the ASSERT macros need a function that returns void.
        // Unwrapping always uses private_, so the record passed in has to hold the public half of
        // that same pair.
        DataBlob key{static_cast<uint32_t>(key_.size()), key_.data()};
        DataBlob query{0, nullptr};
        EXPECT_EQ(TS_ExportSymmetricKey(&key, &wrapping.blob, &query, CALG_3DES), TS_OK);
        // 12 header bytes plus 128 bytes of ciphertext, the size of a 1024-bit modulus.
        EXPECT_EQ(query.length, 140u);

        // Larger than needed, so the length has to come down from 160 to 140.
        Bytes blobBytes(160, 0xEE);
        DataBlob blob{160, blobBytes.data()};
        EXPECT_EQ(TS_ExportSymmetricKey(&key, &wrapping.blob, &blob, CALG_3DES), TS_OK);
        EXPECT_EQ(blob.length, 140u);
        EXPECT_EQ(Bytes(blobBytes.begin(), blobBytes.begin() + 12),
                  (Bytes{1, 2, 0, 0, 0x03, 0x66, 0, 0, 0x03, 0x66, 0, 0}));
        EXPECT_NE(Bytes(blobBytes.begin() + 12, blobBytes.begin() + 36), key_) << "the key is not in the clear";

        // Import does not unwrap: it gives the encrypted bytes back.
        Bytes imported(128, 0);
        DataBlob importedBlob{128, imported.data()};
        EXPECT_EQ(TS_ImportSymmetricKey(&blob, CALG_3DES, &importedBlob), TS_OK);
        EXPECT_EQ(imported, Bytes(blobBytes.begin() + 12, blobBytes.begin() + 140));

        Bytes out(128, 0);
        uint32_t outLength = 128;
        // Skips the 12-byte header and hands over only the 128 ciphertext bytes.
        EXPECT_EQ(TS_AsymmetricDecrypt(&private_.blob, 0, 0, out.data(), &outLength, blobBytes.data() + 12, 128,
                                       CALG_RSA_KEYX),
                  TS_OK);
        // Cuts the buffer to the length reported, so the caller's comparison covers the key's size
        // as well as its bytes.
        out.resize(outLength);
        return out;
    }

    Record public_, private_;
    Bytes key_;
};

TEST_F(Wrapping, KeyWrappedUnderATokenKeyIsUnwrappedByItsPrivateKey) {
    EXPECT_EQ(wrapAndUnwrap(public_), key_);
}

TEST_F(Wrapping, KeyWrappedUnderASoftwareKeyIsUnwrappedByTheTokensPrivateKey) {
    Bytes exported(148, 0);
    DataBlob exportedBlob{148, exported.data()};
    ASSERT_EQ(TS_ExportPublicKey(&public_.blob, &exportedBlob), TS_OK);
    Record soft;
    ASSERT_EQ(TS_ImportPublicKey(&exportedBlob, AT_KEYEXCHANGE, &soft.blob), TS_OK);
    // The wrap uses the imported copy and the unwrap the original private key, so equality shows
    // that export and import kept the public numbers intact.
    EXPECT_EQ(wrapAndUnwrap(soft), key_);
    EXPECT_EQ(TS_DestroyKey(&soft.blob), TS_OK);
}

// ---- Software key pairs with the token's public-key operation -----------------

using kestrune::common::EvpPkeyPtr;

// Builds an OpenSSL key from the big-endian numbers in the private structure, or returns null if
// OpenSSL refuses them. The numbers end at 260, 516 and 772, then every 128 bytes up to 1412, the
// structure's full size: the modulus, for example, is 132 + 128 = 260. The bytes between them are
// skipped, not checked.
EvpPkeyPtr privateKeyOf(const Bytes &privateStruct) {
    struct Number {
        const char *name;
        size_t offset, size;
    };
    const Number numbers[] = {
        {OSSL_PKEY_PARAM_RSA_N, 132, 128},          {OSSL_PKEY_PARAM_RSA_E, 512, 4},
        {OSSL_PKEY_PARAM_RSA_D, 644, 128},          {OSSL_PKEY_PARAM_RSA_FACTOR1, 836, 64},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, 964, 64},     {OSSL_PKEY_PARAM_RSA_EXPONENT1, 1092, 64},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, 1220, 64},  {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 1348, 64},
    };
    const kestrune::common::OsslParamBldPtr build(OSSL_PARAM_BLD_new());
    // The builder keeps only pointers to the pushed numbers, so these owners must live until
    // OSSL_PARAM_BLD_to_param has run.
    std::vector<kestrune::common::SecretBignumPtr> values;
    for (const Number &n : numbers) {
        values.emplace_back(BN_bin2bn(privateStruct.data() + n.offset, static_cast<int>(n.size), nullptr));
        OSSL_PARAM_BLD_push_BN(build.get(), n.name, values.back().get());
    }
    const kestrune::common::OsslParamPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    const kestrune::common::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        key = nullptr;
    return EvpPkeyPtr(key);
}

// Returns an empty result on any failure, which cannot equal the test's non-empty message.
// outLength goes in as the buffer's size and comes back as the length of the plain text without
// its padding.
Bytes decryptInSoftware(EVP_PKEY *key, const Bytes &ciphertext) {
    const kestrune::common::EvpPkeyCtxPtr owned(EVP_PKEY_CTX_new(key, nullptr));
    EVP_PKEY_CTX *ctx = owned.get();
    Bytes out(256);
    size_t outLength = out.size();
    const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_decrypt(ctx, out.data(), &outLength, ciphertext.data(), ciphertext.size()) == 1;
    if (!ok) return {};
    out.resize(outLength);
    return out;
}

TEST(SoftKeyPairOnToken, PublicStructureEncryptsForThePrivateNumbers) {
    kestrune::testing::useFreshStore();
    ASSERT_TRUE(kestrune::testing::softTokenIsComplete());
    Bytes publicStruct(516), privateStruct(1412);
    DataBlob publicBlob{516, publicStruct.data()}, privateBlob{1412, privateStruct.data()};
    // 516 and 1412 bytes are the structure sizes for a 1024-bit pair.
    ASSERT_EQ(TSCA_GetKeyPairDer(1024, &publicBlob, &privateBlob), TS_OK);

    const std::string text = "a session key, say";
    const Bytes message(text.begin(), text.end());
    Bytes ciphertext(128, 0);
    uint32_t length = 128;
    ASSERT_EQ(TS_AsymmetricEncrypt(&publicBlob, 0, 0, ciphertext.data(), &length, message.data(),
                                   static_cast<uint32_t>(message.size()), CALG_RSA_KEYX),
              TS_OK);
    ASSERT_EQ(length, 128u);

    // The public structure was used only by the library and the private one is used only by
    // OpenSSL, so getting the message back needs both to describe the same pair.
    const EvpPkeyPtr key = privateKeyOf(privateStruct);
    ASSERT_TRUE(key) << "OpenSSL accepts the private numbers as a key";
    EXPECT_EQ(decryptInSoftware(key.get(), ciphertext), message);
}

}  // namespace
