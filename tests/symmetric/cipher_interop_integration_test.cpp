// The token's ciphers against OpenSSL: what the token computes for a key, the
// zero IV and some data equals what `openssl enc` and EVP compute, and
// decryption gives the data back.
#include <kestrune.h>

#include "soft_token_support.h"
#include "temp_store.h"
#include "common/openssl.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <ostream>
#include <string>

namespace {

using namespace symmetric_testing;

// The two lengths differ when the token accepts a longer key than the cipher uses. The Camellia
// row passes 24 bytes, 0x11 to 0x28 from keyOf(), and OpenSSL is given only the first 16, 0x11 to
// 0x20.
struct Row {
    uint32_t algId;
    size_t keyLength;         // what the caller passes
    size_t cipherKeyLength;   // what the cipher uses
    const char *encName;      // openssl enc's cipher option
    const char *evpName;
};

// The order matters: GeneratedKeysWorkWithTheCiphers takes index 3 as the 24-byte triple DES row.
const Row kRows[] = {
    {KESTRUNE_CALG_TOKEN_BLOCK, 16, 16, "aes-128-ecb", "AES-128-ECB"},
    {KESTRUNE_CALG_TOKEN_BLOCK, 32, 32, "aes-256-ecb", "AES-256-ECB"},
    {CALG_3DES, 16, 16, "des-ede", "DES-EDE-ECB"},
    {CALG_3DES, 24, 24, "des-ede3", "DES-EDE3-ECB"},
    {KESTRUNE_CALG_TOKEN_BLOCK2, 24, 16, "camellia-128-ecb", "CAMELLIA-128-ECB"},
    {CALG_RC4, 16, 16, "rc4", "RC4"},
};

// A row's name, like "aes_128_ecb_key16": the case's name and its shown
// parameter alike.
std::string rowName(const Row &row) {
    std::string name = std::string(row.encName) + "_key" + std::to_string(row.keyLength);
    // GoogleTest allows only letters, digits and underscores in parameter names, so the dashes of
    // the OpenSSL names are replaced.
    for (char &c : name) {
        if (c == '-') c = '_';
    }
    return name;
}
// GoogleTest finds this by argument-dependent lookup; without it a failing row would be shown as
// raw bytes.
void PrintTo(const Row &row, std::ostream *out) { *out << rowName(row); }

// Counting bytes make every position differ, so a wrong offset or length changes the ciphertext.
// They also keep the 8-byte parts of a triple DES key distinct, so that it does not collapse to
// single DES.
Bytes keyOf(size_t size) {
    Bytes key(size);
    std::iota(key.begin(), key.end(), uint8_t{0x11});
    return key;
}

// EVP with padding off, for the token's update step.
Bytes evpNoPadding(const Row &row, const Bytes &key, const Bytes &input) {
    // A library context of its own keeps the providers loaded here out of the process's default
    // context.
    const kestrune::common::OsslLibCtxPtr libOwner(OSSL_LIB_CTX_new());
    OSSL_LIB_CTX *lib = libOwner.get();
    // RC4 comes from the legacy provider. Loading a provider explicitly stops OpenSSL from loading
    // the default one by itself, so both are loaded.
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(lib, "legacy");
    OSSL_PROVIDER *base = OSSL_PROVIDER_load(lib, "default");
    Bytes out(input.size() + 32);
    int total = 0;
    kestrune::common::EvpCipherPtr cipherOwner(EVP_CIPHER_fetch(lib, row.evpName, nullptr));
    kestrune::common::EvpCipherCtxPtr ctxOwner(EVP_CIPHER_CTX_new());
    EVP_CIPHER *cipher = cipherOwner.get();
    EVP_CIPHER_CTX *ctx = ctxOwner.get();
    int n = 0;
    // The cipher is set first and the key only in a second init, because the key length has to be
    // fixed before the key is read. The chain stops at the first failure, and the function then
    // returns an empty result.
    const bool ok = cipher && ctx && EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
                    EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_EncryptUpdate(ctx, out.data(), &n, input.data(), static_cast<int>(input.size())) == 1;
    total = n;
    // With padding off, the final step adds no bytes after whole blocks: 32 bytes in give a total
    // of 32.
    if (ok && EVP_EncryptFinal_ex(ctx, out.data() + total, &n) == 1) total += n;
    // Released by hand, since their destructors would otherwise run at return, after the providers
    // were unloaded.
    ctxOwner.reset();
    cipherOwner.reset();
    // The providers go before their library context does.
    if (legacy) OSSL_PROVIDER_unload(legacy);
    if (base) OSSL_PROVIDER_unload(base);
    if (!ok) return {};
    out.resize(static_cast<size_t>(total));
    return out;
}

// The output is empty unless the status is TS_OK.
struct TokenResult {
    uint32_t status;
    Bytes output;
};

// Runs one token call in either direction. `final` 1 is the step that pads or strips padding, and
// 0 is the update step that leaves the length alone. The key is copied because the blob needs a
// pointer to writable bytes.
TokenResult onToken(bool encrypt, const Row &row, const Bytes &keyBytes, uint32_t final, const Bytes &input) {
    Bytes key = keyBytes;
    DataBlob keyBlob{static_cast<uint32_t>(key.size()), key.data()};
    // The spare 64 bytes leave room for padding. `length` goes in as the capacity and comes back
    // as the number of bytes written.
    TokenResult result{0, Bytes(input.size() + 64, 0)};
    auto length = static_cast<uint32_t>(result.output.size());
    const auto cipher = encrypt ? TS_SymmetricEncrypt : TS_SymmetryDecrypt;
    result.status = cipher(&keyBlob, nullptr, final, input.data(), static_cast<uint32_t>(input.size()),
                           result.output.data(), &length, row.algId, 0);
    result.output.resize(result.status == TS_OK ? length : 0);
    return result;
}

class CipherInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // The store must be chosen before anything connects to the device, so this comes before
        // the completeness check. The same folder also holds the files exchanged with the openssl
        // program.
        folder_ = kestrune::testing::useFreshStore();
        ASSERT_TRUE(kestrune::testing::softTokenIsComplete());
    }
    std::string folder_;
};

// One test per row and step, so that a device that lacks one cipher can
// leave out that row alone.
class CipherRow : public CipherInterop, public ::testing::WithParamInterface<Row> {};

TEST_P(CipherRow, FinalStepEqualsOpensslEncAndDecryptsBack) {
    const Row &row = GetParam();
    // 37 is a multiple of neither block size, so padding is exercised: AES and Camellia give 48
    // bytes, triple DES gives 40, and RC4 stays at 37.
    const std::string text = "Thirty-seven bytes of plain text here";
    const Bytes plain(text.begin(), text.end());
    const Bytes key = keyOf(row.keyLength);
    const Bytes cipherKey(key.begin(), key.begin() + static_cast<long>(row.cipherKeyLength));
    const std::string providers = row.algId == CALG_RC4 ? "-provider legacy -provider default" : "";
    const Bytes expected = opensslEnc(folder_, row.encName, cipherKey, plain, providers);
    // opensslEnc() returns nothing when the program fails; stopping here keeps that apart from a
    // real mismatch.
    ASSERT_FALSE(expected.empty()) << "openssl enc failed";

    const TokenResult encrypted = onToken(true, row, key, 1, plain);
    ASSERT_EQ(encrypted.status, TS_OK);
    EXPECT_EQ(hex(encrypted.output), hex(expected));

    const TokenResult decrypted = onToken(false, row, key, 1, encrypted.output);
    ASSERT_EQ(decrypted.status, TS_OK);
    EXPECT_EQ(decrypted.output, plain);
}

TEST_P(CipherRow, UpdateStepEqualsEvpWithoutPaddingAndNothingCarriesOver) {
    const Row &row = GetParam();
    // 32 bytes are whole blocks for both sizes, two of 16 or four of 8, as a step without padding
    // requires.
    Bytes plain(32);
    std::iota(plain.begin(), plain.end(), uint8_t{0x80});
    const Bytes key = keyOf(row.keyLength);
    const Bytes cipherKey(key.begin(), key.begin() + static_cast<long>(row.cipherKeyLength));
    const Bytes expected = evpNoPadding(row, cipherKey, plain);
    // A failed evpNoPadding() returns an empty result and is caught here, before the token is
    // blamed.
    ASSERT_EQ(expected.size(), plain.size());

    const TokenResult first = onToken(true, row, key, 0, plain);
    ASSERT_EQ(first.status, TS_OK);
    EXPECT_EQ(hex(first.output), hex(expected));
    // Every call starts afresh: even the stream cipher gives the same
    // bytes again instead of continuing its key stream.
    const TokenResult second = onToken(true, row, key, 0, plain);
    ASSERT_EQ(second.status, TS_OK);
    EXPECT_EQ(second.output, first.output);

    const TokenResult back = onToken(false, row, key, 0, first.output);
    ASSERT_EQ(back.status, TS_OK);
    EXPECT_EQ(back.output, plain);
}

// Each of the six rows runs through both CipherRow tests, which makes twelve, with names ending
// like "/rc4_key16".
INSTANTIATE_TEST_SUITE_P(Ciphers, CipherRow, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return rowName(info.param); });

TEST_F(CipherInterop, GeneratedKeysWorkWithTheCiphers) {
    // The key starts as zeros so that the check after generation can tell that bytes were really
    // written into it.
    Bytes key(24, 0);
    DataBlob keyBlob{24, key.data()};
    ASSERT_EQ(TS_GenSymmetricKey(0, &keyBlob, 24), TS_OK);
    EXPECT_NE(key, Bytes(24, 0));
    const Row &tripleDes = kRows[3];
    const Bytes plain = {'d', 'a', 't', 'a'};
    const TokenResult encrypted = onToken(true, tripleDes, key, 1, plain);
    ASSERT_EQ(encrypted.status, TS_OK);
    // This row uses all 24 key bytes, so the generated key goes to openssl uncut. The 4 bytes of
    // input are padded to one 8-byte block.
    EXPECT_EQ(hex(encrypted.output), hex(opensslEnc(folder_, tripleDes.encName, key, plain)));
}

}  // namespace
