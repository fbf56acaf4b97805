// Secret keys and the ciphers of the software token, checked against
// OpenSSL's own ciphers.
#include "token_fixture.h"
#include "common/endian.h"
#include "common/openssl.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>

namespace softtoken_test {
namespace {

// Runs each cipher selector through the token's init, update and final calls and compares the
// bytes with a one-pass result from EVP. One table row supplies both sides with the selector, key
// length and reference cipher name, and the key bytes come from a patterned record that both sides
// read. The fixture formats the token before each test, and the operation's state lives in a
// buffer owned by the test, so it must outlive the steps. Later tests probe padding, refused
// calls, length queries and key generation.
struct Case {
    const char *name;
    uint32_t selector;
    uint32_t keyLen;
    const char *openSslName;
};

// Other tests pick rows by position, 0 for the two-key 3DES and 2 for AES-128, so new rows belong
// at the end. AES has one selector for three rows; only the key length tells them apart.
const Case kCases[] = {
    {"3des-2key", KSV_CIPHER_3DES_2KEY, 16, "DES-EDE-ECB"},
    {"3des-3key", KSV_CIPHER_3DES_3KEY, 24, "DES-EDE3-ECB"},
    {"aes-128", KSV_CIPHER_AES, 16, "AES-128-ECB"},
    {"aes-192", KSV_CIPHER_AES, 24, "AES-192-ECB"},
    {"aes-256", KSV_CIPHER_AES, 32, "AES-256-ECB"},
    {"block2", KSV_CIPHER_BLOCK2, 16, "CAMELLIA-128-ECB"},
    {"rc4", KSV_CIPHER_RC4, 13, "RC4"},
};

// OpenSSL's result for the whole input, with PKCS#7 padding for the block
// ciphers.
Bytes openSslEncrypt(const Case &c, const uint8_t *key, const Bytes &plain) {
    // RC4 sits in OpenSSL's legacy provider. Loading a provider explicitly stops the automatic
    // fallback to the default one, so both are loaded, into a separate context that leaves the
    // process-wide one unchanged. It is built once and kept until exit.
    static OSSL_LIB_CTX *lib = [] {
        OSSL_LIB_CTX *made = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(made, "default");
        OSSL_PROVIDER_load(made, "legacy");
        return made;
    }();
    const kestrune::common::EvpCipherPtr cipherOwner(EVP_CIPHER_fetch(lib, c.openSslName, nullptr));
    EVP_CIPHER *cipher = cipherOwner.get();
    EXPECT_NE(cipher, nullptr) << c.openSslName;
    const kestrune::common::EvpCipherCtxPtr ctxOwner(EVP_CIPHER_CTX_new());
    EVP_CIPHER_CTX *ctx = ctxOwner.get();
    EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr);
    // The length has to be set between choosing the cipher and giving the key: RC4 defaults to 16
    // bytes, and the 13-byte row would otherwise have 16 read from the record.
    EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(c.keyLen));
    EVP_EncryptInit_ex2(ctx, nullptr, key, nullptr, nullptr);
    Bytes out(plain.size() + 32);
    int len = 0;
    int tail = 0;
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
    out.resize(static_cast<size_t>(len) + static_cast<size_t>(tail));
    return out;
}

class CipherTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        format();
    }

    // The key record the library builds: key bytes, then the length.
    static void keyRecord(uint8_t *record, uint32_t keyLen) {
        std::memset(record, 0, KSV_SECRET_KEY_SIZE);
        // The cast keeps the low byte: i = 0 gives 0x14, and i = 14 gives 0x102, stored as 0x02.
        // keyLen must not exceed 48, or the pattern runs into the length field.
        for (uint32_t i = 0; i < keyLen; ++i) record[i] = static_cast<uint8_t>(0x11 * (i + 1) + 3);
        record[48] = static_cast<uint8_t>(keyLen);
    }

    // Returns the status unchecked so that tests can also expect a refusal. Later steps use the
    // caller's memory directly; whatever the call stores in the local pointer is dropped.
    uint32_t init(const Case &c, const uint8_t *record, uint32_t direction, uint8_t *memory) {
        void *context = memory;
        static const uint8_t kIv[16] = {};
        return KSV_CipherInit(handle_, c.selector, 0, record, c.selector == KSV_CIPHER_RC4 ? nullptr : kIv, 0,
                              direction, &context);
    }

    // One whole-block update step, then a final step over the rest.
    Bytes run(const Case &c, const uint8_t *record, uint32_t direction, const Bytes &in, size_t split) {
        // For a block cipher, split must be a multiple of the block size, and 0 is allowed. Both
        // length variables carry the room available in and the bytes written out, so the final
        // step gets what the update left over.
        uint8_t memory[KSV_CIPHER_CONTEXT_SIZE] = {};
        EXPECT_EQ(init(c, record, direction, memory), KSV_OK);
        Bytes out(in.size() + 32);
        uint32_t first = static_cast<uint32_t>(out.size());
        EXPECT_EQ(KSV_CipherUpdate(handle_, memory, in.data(), static_cast<uint32_t>(split), out.data(), &first),
                  KSV_OK);
        uint32_t second = static_cast<uint32_t>(out.size() - first);
        void *context = memory;
        EXPECT_EQ(KSV_CipherFinal(handle_, &context, in.data() + split, static_cast<uint32_t>(in.size() - split),
                                  out.data() + first, &second),
                  KSV_OK);
        out.resize(first + second);
        return out;
    }
};

TEST_F(CipherTest, EverySelectorMatchesOpenSslBothWays) {
    const Bytes plain = bytesOf("The quick brown fox jumps over the lazy dog, twice over.");
    for (const Case &c : kCases) {
        uint8_t record[KSV_SECRET_KEY_SIZE];
        keyRecord(record, c.keyLen);
        const Bytes expected = openSslEncrypt(c, record, plain);
        // The text is 56 bytes. Splitting at 32 suits 8-byte and 16-byte blocks and leaves 24 for
        // the final step, which pads to 64 in all. RC4 has no blocks, so the odd 21 checks that
        // its keystream continues across calls.
        const size_t split = c.selector == KSV_CIPHER_RC4 ? 21 : 32;
        const Bytes ciphertext = run(c, record, KSV_DIRECTION_ENCRYPT, plain, split);
        EXPECT_EQ(ciphertext, expected) << c.name;
        EXPECT_EQ(run(c, record, KSV_DIRECTION_DECRYPT, ciphertext, split), plain) << c.name;
    }
}

TEST_F(CipherTest, AFinalStepAloneOnBlockMultiplesAddsAWholePaddingBlock) {
    const Case &aes = kCases[2];
    uint8_t record[KSV_SECRET_KEY_SIZE];
    keyRecord(record, 16);
    const Bytes plain(32, 0x5A);
    // With a split of 0 the update gets no input and the final step all 32 bytes; a full block of
    // 16 padding bytes follows, hence 48.
    const Bytes ciphertext = run(aes, record, KSV_DIRECTION_ENCRYPT, plain, 0);
    EXPECT_EQ(ciphertext.size(), 48u);
    EXPECT_EQ(ciphertext, openSslEncrypt(aes, record, plain));
    EXPECT_EQ(run(aes, record, KSV_DIRECTION_DECRYPT, ciphertext, 0), plain);
}

TEST_F(CipherTest, UpdateTakesWholeBlocksAndFinalChecksPadding) {
    const Case &des = kCases[0];
    uint8_t record[KSV_SECRET_KEY_SIZE];
    keyRecord(record, 16);
    uint8_t memory[KSV_CIPHER_CONTEXT_SIZE] = {};
    ASSERT_EQ(init(des, record, KSV_DIRECTION_DECRYPT, memory), KSV_OK);
    uint8_t in[16] = {1, 2, 3};
    uint8_t out[16];
    uint32_t len = sizeof out;
    EXPECT_EQ(KSV_CipherUpdate(handle_, memory, in, 7, out, &len), KSV_E_BAD_DATA);
    // The length now states the room offered: 7 bytes cannot hold the 8-byte result. With a null
    // output the same call only reports the size needed.
    len = 7;
    EXPECT_EQ(KSV_CipherUpdate(handle_, memory, in, 8, out, &len), KSV_E_BUFFER_TOO_SMALL);
    len = 0;
    EXPECT_EQ(KSV_CipherUpdate(handle_, memory, in, 8, nullptr, &len), KSV_OK);
    EXPECT_EQ(len, 8u);
    // A block that decrypts to eight zero bytes: a last byte of 0 is never padding.
    void *context = memory;
    // run() works in its own context, so the decryption under test stays open. Its output is 16
    // bytes, the encrypted zeros and then a padding block; only the first 8 are copied, which
    // leaves the zeros where padding is expected.
    const Bytes zeros = run(des, record, KSV_DIRECTION_ENCRYPT, Bytes(8, 0), 8);
    uint8_t bad[8];
    std::memcpy(bad, zeros.data(), 8);
    len = sizeof out;
    EXPECT_EQ(KSV_CipherFinal(handle_, &context, bad, 8, out, &len), KSV_E_BAD_DATA);
    // The failed final step ended the operation.
    len = sizeof out;
    EXPECT_EQ(KSV_CipherUpdate(handle_, memory, in, 8, out, &len), KSV_E_BAD_HANDLE);
}

TEST_F(CipherTest, AShortBufferOrLengthQueryLeavesTheFinalStepToBeDone) {
    const Case &aes = kCases[2];
    uint8_t record[KSV_SECRET_KEY_SIZE];
    keyRecord(record, 16);
    uint8_t memory[KSV_CIPHER_CONTEXT_SIZE] = {};
    ASSERT_EQ(init(aes, record, KSV_DIRECTION_ENCRYPT, memory), KSV_OK);
    void *context = memory;
    const Bytes plain = bytesOf("twenty bytes of data");
    uint8_t out[32];
    // The marker shows whether a refused call wrote anything to the output.
    std::memset(out, 0xEE, sizeof out);
    uint32_t len = 0;
    EXPECT_EQ(KSV_CipherFinal(handle_, &context, plain.data(), 20, nullptr, &len), KSV_OK);
    // 20 bytes take 12 of padding to reach 32, so the 31 offered next is one byte short.
    EXPECT_EQ(len, 32u);
    len = 31;
    EXPECT_EQ(KSV_CipherFinal(handle_, &context, plain.data(), 20, out, &len), KSV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(out[0], 0xEE);
    len = 32;
    ASSERT_EQ(KSV_CipherFinal(handle_, &context, plain.data(), 20, out, &len), KSV_OK);
    // Equality here also shows that neither the query nor the refused call consumed input or
    // changed the cipher's state.
    EXPECT_EQ(Bytes(out, out + 32), openSslEncrypt(aes, record, plain));
    len = 32;
    EXPECT_EQ(KSV_CipherFinal(handle_, &context, plain.data(), 20, out, &len), KSV_E_BAD_HANDLE);
}

TEST_F(CipherTest, KeyLengthsAndSelectorsAreChecked) {
    uint8_t record[KSV_SECRET_KEY_SIZE];
    uint8_t memory[KSV_CIPHER_CONTEXT_SIZE] = {};
    const std::pair<Case, uint32_t> refused[] = {
        {{"3des-2key with 24", KSV_CIPHER_3DES_2KEY, 24, ""}, KSV_E_BAD_DATA},
        {{"3des-3key with 16", KSV_CIPHER_3DES_3KEY, 16, ""}, KSV_E_BAD_DATA},
        {{"aes with 20", KSV_CIPHER_AES, 20, ""}, KSV_E_BAD_DATA},
        {{"block2 with 24", KSV_CIPHER_BLOCK2, 24, ""}, KSV_E_BAD_DATA},
        {{"rc4 with 0", KSV_CIPHER_RC4, 0, ""}, KSV_E_BAD_DATA},
        {{"length 49", KSV_CIPHER_RC4, 49, ""}, KSV_E_BAD_DATA},
        {{"unknown selector", 0x20010, 16, ""}, KSV_E_UNSUPPORTED},
    };
    for (const auto &[c, status] : refused) {
        // The pattern stops at the 48 key bytes, and the claimed length is written separately, so
        // a record can say 49 without the helper overrunning its key area.
        keyRecord(record, c.keyLen > 48 ? 48 : c.keyLen);
        record[48] = static_cast<uint8_t>(c.keyLen);
        EXPECT_EQ(init(c, record, KSV_DIRECTION_ENCRYPT, memory), status) << c.name;
    }
    // A valid AES-128 record again, so the direction is the only thing left to refuse.
    keyRecord(record, 16);
    EXPECT_EQ(init(kCases[2], record, 7, memory), KSV_E_BAD_ARGUMENT);
}

TEST_F(CipherTest, GenSecKeyFillsUpToFortyEightBytes) {
    for (const uint32_t capacity : {1u, 16u, 24u, 48u, 100u}) {
        uint8_t record[KSV_SECRET_KEY_SIZE];
        // Filled with a non-zero marker, so the zeros expected after the key must have been
        // written by the call. A capacity of 100 is cut to 48, which leaves no tail to check.
        std::memset(record, 0xEE, sizeof record);
        ASSERT_EQ(KSV_GenSecKey(handle_, capacity, 0, record), KSV_OK);
        const uint32_t expected = capacity < 48 ? capacity : 48;
        EXPECT_EQ(kestrune::common::loadU32(record + KSV_SECRET_KEY_LENGTH_OFFSET), expected);
        for (uint32_t i = expected; i < 48; ++i) EXPECT_EQ(record[i], 0) << capacity;
    }
    uint8_t a[KSV_SECRET_KEY_SIZE];
    uint8_t b[KSV_SECRET_KEY_SIZE];
    ASSERT_EQ(KSV_GenSecKey(handle_, 16, 0, a), KSV_OK);
    ASSERT_EQ(KSV_GenSecKey(handle_, 16, 0, b), KSV_OK);
    // Two calls must draw different keys; 16 random bytes agree by chance once in 2^128.
    EXPECT_NE(std::memcmp(a, b, 16), 0);
    EXPECT_EQ(KSV_GenSecKey(handle_, 0, 0, a), KSV_E_BAD_ARGUMENT);
}

}  // namespace
}  // namespace softtoken_test
