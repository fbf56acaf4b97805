// RSA key objects and the RSA operations on SoftHSM2, held against OpenSSL
// on the same key.
#include "softhsm_fixture.h"
#include "openssl_reference.h"

#include <p11-kit/pkcs11.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <dlfcn.h>

#include <cstring>
#include <memory>

namespace p11test {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
    void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct BnFree {
    void operator()(BIGNUM *bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn number(EVP_PKEY *key, const char *name) {
    BIGNUM *bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
    return Bn(bn);
}

void putNumber(const BIGNUM *bn, uint8_t *field, size_t size) { ASSERT_EQ(BN_bn2binpad(bn, field, static_cast<int>(size)), static_cast<int>(size)); }

Bytes devicePublic(EVP_PKEY *key) {
    Bytes form(KSV_RSA_PUBLIC_KEY_SIZE);
    form[0] = 0x00;
    form[1] = 0x04;  // 1024, u32 LE
    putNumber(number(key, OSSL_PKEY_PARAM_RSA_E).get(), form.data() + KSV_RSA_PUBLIC_EXPONENT_OFFSET, 4);
    putNumber(number(key, OSSL_PKEY_PARAM_RSA_N).get(), form.data() + KSV_RSA_PUBLIC_MODULUS_OFFSET, 128);
    return form;
}

// The import form: modulus left zero, as the library writes it.
Bytes deviceImport(EVP_PKEY *key) {
    Bytes form(KSV_RSA_PRIVATE_KEY_SIZE);
    form[1] = 0x04;
    putNumber(number(key, OSSL_PKEY_PARAM_RSA_E).get(), form.data() + KSV_RSA_PRIVATE_EXPONENT_OFFSET, 4);
    putNumber(number(key, OSSL_PKEY_PARAM_RSA_D).get(), form.data() + KSV_RSA_PRIVATE_PRIVATE_EXPONENT_OFFSET, 128);
    putNumber(number(key, OSSL_PKEY_PARAM_RSA_FACTOR1).get(), form.data() + KSV_RSA_PRIVATE_PRIME1_OFFSET, 64);
    putNumber(number(key, OSSL_PKEY_PARAM_RSA_FACTOR2).get(), form.data() + KSV_RSA_PRIVATE_PRIME2_OFFSET, 64);
    putNumber(number(key, OSSL_PKEY_PARAM_RSA_EXPONENT1).get(), form.data() + KSV_RSA_PRIVATE_EXPONENT1_OFFSET, 64);
    putNumber(number(key, OSSL_PKEY_PARAM_RSA_EXPONENT2).get(), form.data() + KSV_RSA_PRIVATE_EXPONENT2_OFFSET, 64);
    putNumber(number(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1).get(), form.data() + KSV_RSA_PRIVATE_COEFFICIENT_OFFSET, 64);
    return form;
}

// A SHA-1 DigestInfo, what the library signs.
Bytes digestInfo() {
    Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    for (uint8_t i = 0; i < 20; ++i) info.push_back(static_cast<uint8_t>(i * 7 + 1));
    return info;
}

class KeysTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        format();
        ASSERT_EQ(loginUser(), KSV_OK);
        container_ = createContainer("keys");
        private_ = keyPath(container_, KSV_KIND_SIGNATURE_PRIVATE);
        public_ = keyPath(container_, KSV_KIND_SIGNATURE_PUBLIC);
    }

    uint32_t rsa(KSV_Rsa_fn op, const KSV_ObjectPath *path, const uint8_t *publicKey, const Bytes &in, Bytes &out) {
        out.assign(128, 0);
        uint32_t len = static_cast<uint32_t>(out.size());
        const uint32_t status = op(handle_, path, publicKey, 0, in.data(), static_cast<uint32_t>(in.size()),
                                   out.data(), &len);
        out.resize(status == KSV_OK ? len : 0);
        return status;
    }

    bool objectExists(const KSV_ObjectPath &path) {
        uint8_t info[KSV_OBJECT_INFO_SIZE] = {};
        EXPECT_EQ(KSV_GetObjInfo(handle_, &path, info), KSV_OK);
        return info[0] != 0;
    }

    // This process's own session on the module, and the private key of the
    // signature pair in it (the process's user login covers this session too).
    void findPrivateKeyInModule(CK_FUNCTION_LIST *&p11, CK_SESSION_HANDLE &session, CK_OBJECT_HANDLE &object) {
        void *module = dlopen(SOFTHSM_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        ASSERT_NE(module, nullptr);
        auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(module, "C_GetFunctionList"));
        ASSERT_EQ(getList(&p11), CKR_OK);
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        ASSERT_EQ(p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_BYTE id[4] = {private_.idBytes[0], private_.idBytes[1], private_.idBytes[2], private_.idBytes[3]};
        CK_ATTRIBUTE match[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id, sizeof id}};
        ASSERT_EQ(p11->C_FindObjectsInit(session, match, 2), CKR_OK);
        CK_ULONG found = 0;
        ASSERT_EQ(p11->C_FindObjects(session, &object, 1, &found), CKR_OK);
        ASSERT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
        ASSERT_EQ(found, 1u);
    }

    uint32_t container_ = 0;
    KSV_ObjectPath private_{};
    KSV_ObjectPath public_{};
};

TEST_F(KeysTest, ImportedKeysSignAndDecryptAsOpenSslDoes) {
    Pkey key(EVP_RSA_gen(1024));
    ASSERT_TRUE(key);
    const Bytes publicForm = devicePublic(key.get());
    const Bytes importForm = deviceImport(key.get());
    ASSERT_EQ(KSV_WritePub(handle_, &public_, publicForm.data()), KSV_OK);
    ASSERT_EQ(KSV_WritePri(handle_, &private_, importForm.data()), KSV_OK);
    Bytes readBack(KSV_RSA_PUBLIC_KEY_SIZE);
    ASSERT_EQ(KSV_ReadPub(handle_, &private_, readBack.data()), KSV_OK);
    EXPECT_EQ(readBack, publicForm);

    const Bytes message = digestInfo();
    Bytes signature;
    ASSERT_EQ(rsa(KSV_PriEnc, &private_, nullptr, message, signature), KSV_OK);
    EXPECT_EQ(signature, device_interface::referenceSign(key.get(), message));
    Bytes recovered;
    ASSERT_EQ(rsa(KSV_PubDec, &public_, nullptr, signature, recovered), KSV_OK);
    EXPECT_EQ(recovered, message);
    ASSERT_EQ(rsa(KSV_PubDec, nullptr, publicForm.data(), signature, recovered), KSV_OK);
    EXPECT_EQ(recovered, message);

    const Bytes secret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Bytes plain;
    ASSERT_EQ(rsa(KSV_PriDec, &private_, nullptr, device_interface::referenceEncrypt(key.get(), secret), plain), KSV_OK);
    EXPECT_EQ(plain, secret);
    Bytes encrypted;
    ASSERT_EQ(rsa(KSV_PubEnc, nullptr, publicForm.data(), secret, encrypted), KSV_OK);
    ASSERT_EQ(rsa(KSV_PriDec, &private_, nullptr, encrypted, plain), KSV_OK);
    EXPECT_EQ(plain, secret);
}

TEST_F(KeysTest, AnImportMustMatchItsPublicHalf) {
    Pkey key(EVP_RSA_gen(1024));
    Pkey other(EVP_RSA_gen(1024));
    ASSERT_EQ(KSV_WritePub(handle_, &public_, devicePublic(key.get()).data()), KSV_OK);
    EXPECT_EQ(KSV_WritePri(handle_, &private_, deviceImport(other.get()).data()), KSV_E_BAD_DATA);
    Bytes broken = deviceImport(key.get());
    broken[KSV_RSA_PRIVATE_PRIVATE_EXPONENT_OFFSET + 5] ^= 0x40;
    EXPECT_EQ(KSV_WritePri(handle_, &private_, broken.data()), KSV_E_BAD_DATA);
    EXPECT_FALSE(objectExists(private_));
    Bytes badPublic = devicePublic(key.get());
    badPublic[KSV_RSA_PUBLIC_MODULUS_OFFSET + 127] &= 0xFE;  // even modulus
    EXPECT_EQ(KSV_WritePub(handle_, &public_, badPublic.data()), KSV_E_BAD_DATA);
}

TEST_F(KeysTest, GeneratedPairsAreRsa1024AndTheirPrivateKeysStayOnTheToken) {
    ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_OK);
    Bytes publicForm(KSV_RSA_PUBLIC_KEY_SIZE);
    ASSERT_EQ(KSV_ReadPub(handle_, &public_, publicForm.data()), KSV_OK);
    EXPECT_EQ(publicForm[0] | publicForm[1] << 8, 1024);
    EXPECT_EQ(Bytes(publicForm.begin() + 4, publicForm.begin() + 8), (Bytes{0, 1, 0, 1}));
    EXPECT_GE(publicForm[KSV_RSA_PUBLIC_MODULUS_OFFSET], 0x80);

    const Bytes message = digestInfo();
    Bytes signature;
    ASSERT_EQ(rsa(KSV_PriEnc, &private_, nullptr, message, signature), KSV_OK);
    ASSERT_EQ(signature.size(), 128u);
    Bytes recovered;
    ASSERT_EQ(rsa(KSV_PubDec, nullptr, publicForm.data(), signature, recovered), KSV_OK);
    EXPECT_EQ(recovered, message);

    // What the module holds: a sensitive, never extractable private key whose
    // exponent no session can read.
    CK_FUNCTION_LIST *p11 = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    ASSERT_NO_FATAL_FAILURE(findPrivateKeyInModule(p11, session, object));
    CK_BBOOL sensitive = CK_FALSE, extractable = CK_TRUE, onToken = CK_FALSE;
    CK_ATTRIBUTE flags[] = {{CKA_SENSITIVE, &sensitive, 1}, {CKA_EXTRACTABLE, &extractable, 1}, {CKA_TOKEN, &onToken, 1}};
    ASSERT_EQ(p11->C_GetAttributeValue(session, object, flags, 3), CKR_OK);
    EXPECT_EQ(sensitive, CK_TRUE);
    EXPECT_EQ(extractable, CK_FALSE);
    EXPECT_EQ(onToken, CK_TRUE);
    uint8_t exponent[256];
    CK_ATTRIBUTE d = {CKA_PRIVATE_EXPONENT, exponent, sizeof exponent};
    EXPECT_EQ(p11->C_GetAttributeValue(session, object, &d, 1), CKR_ATTRIBUTE_SENSITIVE);
    p11->C_CloseSession(session);
}

TEST_F(KeysTest, PrivateOperationsCheckLoginKeyAndLengths) {
    ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_OK);
    const Bytes message = digestInfo();
    uint32_t len = 0;
    ASSERT_EQ(KSV_PriEnc(handle_, &private_, nullptr, KSV_RSA_LENGTH_ONLY, message.data(), 35, nullptr, &len), KSV_OK);
    EXPECT_EQ(len, 128u);
    uint8_t out[128];
    len = 127;
    EXPECT_EQ(KSV_PriEnc(handle_, &private_, nullptr, 0, message.data(), 35, out, &len), KSV_E_BUFFER_TOO_SMALL);
    const Bytes tooLong(118, 1);
    Bytes result;
    EXPECT_EQ(rsa(KSV_PriEnc, &private_, nullptr, tooLong, result), KSV_E_BAD_DATA);
    EXPECT_EQ(rsa(KSV_PriDec, &private_, nullptr, Bytes(127, 1), result), KSV_E_BAD_DATA);
    // No padding inside: SoftHSM2 answers CKR_GENERAL_ERROR, which is passed on with its CKR.
    EXPECT_EQ(rsa(KSV_PriDec, &private_, nullptr, Bytes(128, 0), result), KSV_E_PKCS11 | CKR_GENERAL_ERROR);
    const KSV_ObjectPath exchange = keyPath(container_, KSV_KIND_EXCHANGE_PRIVATE);
    EXPECT_EQ(rsa(KSV_PriEnc, &exchange, nullptr, message, result), KSV_E_FILE_NOT_FOUND);
    EXPECT_EQ(KSV_GenKeyPair(handle_, &private_, 2048, 0), KSV_E_BAD_ARGUMENT);
    KSV_ObjectPath noContainer = keyPath(container_, KSV_KIND_SIGNATURE_PRIVATE);
    noContainer.idBytes[3] = 99;
    EXPECT_EQ(KSV_GenKeyPair(handle_, &noContainer, 1024, 0), KSV_E_NO_CONTAINER);

    ASSERT_EQ(logout(), KSV_OK);
    EXPECT_EQ(rsa(KSV_PriEnc, &private_, nullptr, message, result), KSV_E_NOT_LOGGED_IN);
    EXPECT_EQ(rsa(KSV_PriDec, &private_, nullptr, Bytes(128, 1), result), KSV_E_NOT_LOGGED_IN);
    EXPECT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_E_NOT_LOGGED_IN);
    // Public halves and the existence of either need no login.
    Bytes publicForm(KSV_RSA_PUBLIC_KEY_SIZE);
    EXPECT_EQ(KSV_ReadPub(handle_, &public_, publicForm.data()), KSV_OK);
    EXPECT_TRUE(objectExists(private_));
    EXPECT_TRUE(objectExists(public_));
    EXPECT_FALSE(objectExists(exchange));
}

TEST_F(KeysTest, AKeyReplacedOrRemovedBehindTheDevicesBackIsFoundAfresh) {
    ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_OK);
    Bytes signature;
    ASSERT_EQ(rsa(KSV_PriEnc, &private_, nullptr, digestInfo(), signature), KSV_OK);
    // Another application (here: this test, straight through the module)
    // destroys the key the device has used.
    CK_FUNCTION_LIST *p11 = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    ASSERT_NO_FATAL_FAILURE(findPrivateKeyInModule(p11, session, object));
    ASSERT_EQ(p11->C_DestroyObject(session, object), CKR_OK);
    // And puts a new pair in its place: the device signs with that one.
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE id[4] = {private_.idBytes[0], private_.idBytes[1], private_.idBytes[2], private_.idBytes[3]};
    CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                     {CKA_TOKEN, &yes, 1}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_ID, id, sizeof id}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1},
                                      {CKA_SIGN, &yes, 1}};
    CK_OBJECT_HANDLE newPublic = 0;
    CK_OBJECT_HANDLE newPrivate = 0;
    ASSERT_EQ(p11->C_GenerateKeyPair(session, &mechanism, publicTemplate, 3, privateTemplate, 4, &newPublic,
                                     &newPrivate),
              CKR_OK);
    EXPECT_EQ(rsa(KSV_PriEnc, &private_, nullptr, digestInfo(), signature), KSV_OK);
    // Once it is gone for good, it is not found.
    ASSERT_EQ(p11->C_DestroyObject(session, newPrivate), CKR_OK);
    p11->C_CloseSession(session);
    EXPECT_EQ(rsa(KSV_PriEnc, &private_, nullptr, digestInfo(), signature), KSV_E_FILE_NOT_FOUND);
    EXPECT_EQ(rsa(KSV_PriDec, &private_, nullptr, Bytes(128, 1), signature), KSV_E_FILE_NOT_FOUND);
}

TEST_F(KeysTest, PairsAreDeletedHalfByHalfAndWithTheirContainer) {
    ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_OK);
    ASSERT_EQ(KSV_DelPubKey(handle_, &private_), KSV_OK);  // either half's path names the pair
    EXPECT_FALSE(objectExists(public_));
    EXPECT_TRUE(objectExists(private_));
    EXPECT_EQ(KSV_DelPubKey(handle_, &public_), KSV_OK);  // gone already, the other half remains
    ASSERT_EQ(KSV_DelPriKey(handle_, &public_), KSV_OK);
    EXPECT_FALSE(objectExists(private_));
    EXPECT_EQ(KSV_DelPriKey(handle_, &private_), KSV_E_FILE_NOT_FOUND);
    Bytes publicForm(KSV_RSA_PUBLIC_KEY_SIZE);
    EXPECT_EQ(KSV_ReadPub(handle_, &public_, publicForm.data()), KSV_E_FILE_NOT_FOUND);

    ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_OK);
    ASSERT_EQ(KSV_DestroyCon(handle_, &app_, container_, 0), KSV_OK);
    EXPECT_FALSE(objectExists(private_));
    EXPECT_FALSE(objectExists(public_));
}

TEST_F(KeysTest, ANewPairReplacesTheOld) {
    ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_OK);
    Bytes first(KSV_RSA_PUBLIC_KEY_SIZE);
    ASSERT_EQ(KSV_ReadPub(handle_, &public_, first.data()), KSV_OK);
    ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_OK);
    Bytes second(KSV_RSA_PUBLIC_KEY_SIZE);
    ASSERT_EQ(KSV_ReadPub(handle_, &public_, second.data()), KSV_OK);
    EXPECT_NE(first, second);
    // The private half is the new one's.
    Bytes signature;
    ASSERT_EQ(rsa(KSV_PriEnc, &private_, nullptr, digestInfo(), signature), KSV_OK);
    Bytes recovered;
    ASSERT_EQ(rsa(KSV_PubDec, nullptr, second.data(), signature, recovered), KSV_OK);
    EXPECT_EQ(recovered, digestInfo());
}

}  // namespace
}  // namespace p11test
