// The ciphers on SoftHSM2, held against OpenSSL's ECB with PKCS#7 padding.
#include "softhsm_fixture.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace p11test {
namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

Bytes opensslEncrypt(const char *name, const Bytes &key, const Bytes &plain) {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), EVP_get_cipherbyname(name), key.data(), nullptr, nullptr), 1);
    Bytes out(plain.size() + 32);
    int len = 0;
    int tail = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail), 1);
    out.resize(static_cast<size_t>(len) + static_cast<size_t>(tail));
    return out;
}

Bytes secretKey(const Bytes &key) {
    Bytes record(KSV_SECRET_KEY_SIZE);
    std::memcpy(record.data(), key.data(), key.size());
    record[KSV_SECRET_KEY_LENGTH_OFFSET] = static_cast<uint8_t>(key.size());
    return record;
}

class CiphersTest : public DeviceTest {
protected:
    // Whole blocks through an update step, the rest through the final step.
    uint32_t run(uint32_t selector, const Bytes &key, uint32_t direction, const Bytes &in, size_t updateBytes,
                 Bytes &out) {
        alignas(8) uint8_t memory[KSV_CIPHER_CONTEXT_SIZE] = {};
        void *context = memory;
        const Bytes record = secretKey(key);
        if (const uint32_t status = KSV_CipherInit(handle_, selector, 0, record.data(), nullptr, 0, direction, &context);
            status != KSV_OK)
            return status;
        out.assign(in.size() + 32, 0);
        uint32_t first = static_cast<uint32_t>(out.size());
        if (const uint32_t status =
                KSV_CipherUpdate(handle_, context, in.data(), static_cast<uint32_t>(updateBytes), out.data(), &first);
            status != KSV_OK)
            return status;
        uint32_t rest = 0;
        const uint8_t *tail = in.data() + updateBytes;
        const auto tailLen = static_cast<uint32_t>(in.size() - updateBytes);
        // A length query leaves the operation open for the real final step.
        if (const uint32_t status = KSV_CipherFinal(handle_, &context, tail, tailLen, nullptr, &rest); status != KSV_OK)
            return status;
        uint32_t written = static_cast<uint32_t>(out.size()) - first;
        if (const uint32_t status = KSV_CipherFinal(handle_, &context, tail, tailLen, out.data() + first, &written);
            status != KSV_OK)
            return status;
        EXPECT_EQ(written, rest);
        out.resize(first + written);
        return KSV_OK;
    }
};

TEST_F(CiphersTest, BlockCiphersMatchOpenSsl) {
    struct Case {
        uint32_t selector;
        size_t keyLength;
        const char *openssl;
    };
    const Case cases[] = {
        {KSV_CIPHER_AES, 16, "AES-128-ECB"},
        {KSV_CIPHER_AES, 24, "AES-192-ECB"},
        {KSV_CIPHER_AES, 32, "AES-256-ECB"},
        {KSV_CIPHER_3DES_2KEY, 16, "DES-EDE-ECB"},
        {KSV_CIPHER_3DES_3KEY, 24, "DES-EDE3-ECB"},
    };
    Bytes plain(37);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13 + 5);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.openssl);
        Bytes key(c.keyLength);
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i * 3);
        const Bytes expected = opensslEncrypt(c.openssl, key, plain);
        Bytes encrypted;
        ASSERT_EQ(run(c.selector, key, KSV_DIRECTION_ENCRYPT, plain, 32, encrypted), KSV_OK);
        EXPECT_EQ(encrypted, expected);
        Bytes decrypted;
        ASSERT_EQ(run(c.selector, key, KSV_DIRECTION_DECRYPT, encrypted, 32, decrypted), KSV_OK);
        EXPECT_EQ(decrypted, plain);
        // All in the final step, and an empty message.
        ASSERT_EQ(run(c.selector, key, KSV_DIRECTION_ENCRYPT, plain, 0, encrypted), KSV_OK);
        EXPECT_EQ(encrypted, expected);
        ASSERT_EQ(run(c.selector, key, KSV_DIRECTION_ENCRYPT, Bytes{}, 0, encrypted), KSV_OK);
        EXPECT_EQ(encrypted, opensslEncrypt(c.openssl, key, Bytes{}));
    }
}

TEST_F(CiphersTest, BadInputIsRefused) {
    const Bytes key(16, 0x11);
    Bytes out;
    // A wrong key length for the selector, blocks cut short, bad padding.
    EXPECT_EQ(run(KSV_CIPHER_AES, Bytes(20, 1), KSV_DIRECTION_ENCRYPT, Bytes(16, 0), 16, out), KSV_E_BAD_DATA);
    EXPECT_EQ(run(KSV_CIPHER_3DES_3KEY, key, KSV_DIRECTION_ENCRYPT, Bytes(16, 0), 16, out), KSV_E_BAD_DATA);
    EXPECT_EQ(run(KSV_CIPHER_AES, key, KSV_DIRECTION_ENCRYPT, Bytes(20, 0), 20, out), KSV_E_BAD_DATA);
    EXPECT_EQ(run(KSV_CIPHER_AES, key, KSV_DIRECTION_DECRYPT, Bytes(15, 0), 0, out), KSV_E_BAD_DATA);
    // The first block of a padded message: zeros, no padding.
    const Bytes padded = opensslEncrypt("AES-128-ECB", key, Bytes(16, 0));
    const Bytes notPadded(padded.begin(), padded.begin() + 16);
    EXPECT_EQ(run(KSV_CIPHER_AES, key, KSV_DIRECTION_DECRYPT, notPadded, 0, out), KSV_E_BAD_DATA);
    EXPECT_EQ(run(0x12345, key, KSV_DIRECTION_ENCRYPT, Bytes(16, 0), 16, out), KSV_E_UNSUPPORTED);

    alignas(8) uint8_t memory[KSV_CIPHER_CONTEXT_SIZE] = {};
    void *context = memory;
    uint32_t len = 16;
    uint8_t buffer[16];
    EXPECT_EQ(KSV_CipherUpdate(handle_, context, buffer, 16, buffer, &len), KSV_E_BAD_HANDLE);
    const Bytes record = secretKey(key);
    EXPECT_EQ(KSV_CipherInit(handle_, KSV_CIPHER_AES, 0, record.data(), nullptr, 0, 7, &context), KSV_E_BAD_ARGUMENT);
}

TEST_F(CiphersTest, SelectorsTheModuleLacksAreNotSupported) {
    // SoftHSM2 2.6 offers neither RC4 nor Camellia.
    Bytes out;
    EXPECT_EQ(run(KSV_CIPHER_RC4, Bytes(16, 1), KSV_DIRECTION_ENCRYPT, Bytes(5, 0), 5, out), KSV_E_UNSUPPORTED);
    EXPECT_EQ(run(KSV_CIPHER_BLOCK2, Bytes(16, 1), KSV_DIRECTION_ENCRYPT, Bytes(16, 0), 16, out), KSV_E_UNSUPPORTED);
}

}  // namespace
}  // namespace p11test
