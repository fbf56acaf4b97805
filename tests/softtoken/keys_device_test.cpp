// RSA key objects and operations of the software token, checked against
// OpenSSL's own RSA.
#include "token_fixture.h"
#include "openssl_reference.h"
#include "common/endian.h"
#include "common/openssl.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace softtoken_test {
namespace {

using Pkey = kestrune::common::EvpPkeyPtr;
using Ctx = kestrune::common::EvpPkeyCtxPtr;
using Bn = kestrune::common::BignumPtr;

// Makes the key pair outside the token, so its numbers are known to the test and can be imported.
// The size has to stay at 1024: importForms writes a 128-byte modulus and d and 64-byte CRT
// values, and put fails on a number that does not fit. The returned handle owns the key.
Pkey generateOpenSslKey() {
    EVP_PKEY *key = EVP_RSA_gen(1024);
    return Pkey(key);
}

// Fetches one number of the key by its OpenSSL parameter name. Because bn starts null, OpenSSL
// allocates a fresh BIGNUM, and the returned handle owns it. A missing parameter is recorded as a
// failure but does not stop the caller.
Bn number(EVP_PKEY *key, const char *name) {
    BIGNUM *bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    return Bn(bn);
}

// OpenSSL's public key for a device public key: modulus and exponent.
Pkey openSslPublic(const uint8_t *devicePublic) {
    // The modulus is big-endian and starts at byte 8, after 4 bytes of bit length and 4 of
    // exponent.
    Bn n(BN_bin2bn(devicePublic + 8, 128, nullptr));
    // The exponent is big-endian too, unlike the bit length before it: bytes 00 01 00 01 read as
    // 65537.
    Bn e(BN_bin2bn(devicePublic + 4, 4, nullptr));
    const kestrune::common::OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
    // The builder keeps only a pointer to each BIGNUM until OSSL_PARAM_BLD_to_param copies the
    // values, so n and e must outlive that call.
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    const kestrune::common::OsslParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    // Stays null if the import below fails, so a device key that OpenSSL cannot take comes back as
    // an empty handle, which the caller has to test for.
    EVP_PKEY *key = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get());
    return Pkey(key);
}

// Writes one number big-endian into a field of fixed size. BN_bn2binpad fills with zeros on the
// left, so a d that happens to need only 127 bytes gets one leading zero byte instead of shifting,
// and it returns -1 if the number is too long. The assertion leaves only this helper, not the
// importForms call around it.
void put(EVP_PKEY *key, const char *name, uint8_t *field, int size) {
    Bn bn = number(key, name);
    ASSERT_EQ(BN_bn2binpad(bn.get(), field, size), size) << name;
}

// The device forms the library writes on import: the public key, and the
// private key with d and the CRT values but no modulus.
void importForms(EVP_PKEY *key, uint8_t *devicePublic, uint8_t *devicePrivate) {
    // Clearing first matters because the fields below do not cover the structures. The slots are
    // twice as wide as a 1024-bit key needs: d starts at 264 and p at 520, 256 bytes apart, yet d
    // fills only 128. The unused halves, and the private form's modulus, stay zero.
    std::memset(devicePublic, 0, KSV_RSA_PUBLIC_KEY_SIZE);
    std::memset(devicePrivate, 0, KSV_RSA_PRIVATE_KEY_SIZE);
    devicePublic[1] = 0x04;  // 1024, LE
    // Bytes 4 to 7 become 00 01 00 01, the exponent 65537 in big-endian order.
    devicePublic[5] = 0x01;
    devicePublic[7] = 0x01;
    put(key, OSSL_PKEY_PARAM_RSA_N, devicePublic + 8, 128);
    devicePrivate[1] = 0x04;
    put(key, OSSL_PKEY_PARAM_RSA_D, devicePrivate + 264, 128);
    put(key, OSSL_PKEY_PARAM_RSA_FACTOR1, devicePrivate + 520, 64);
    put(key, OSSL_PKEY_PARAM_RSA_FACTOR2, devicePrivate + 648, 64);
    put(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, devicePrivate + 776, 64);
    put(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, devicePrivate + 904, 64);
    put(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, devicePrivate + 1032, 64);
}

// Does the public-key half of an exchange with OpenSSL alone. With encryptWithPublic it encrypts
// the input; otherwise it treats the input as a signature and recovers the signed bytes. No digest
// is set on the context, so the recovered bytes are the bare payload with the padding removed,
// ready to compare with what was signed.
Bytes openSslOperation(EVP_PKEY *key, bool encryptWithPublic, const Bytes &in) {
    Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (encryptWithPublic) {
        EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    } else {
        EXPECT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
    }
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    Bytes out(128);
    // Goes in as the room available and comes back as the length written: 128 for a ciphertext, 35
    // for a recovered kDigest.
    size_t len = out.size();
    const int rc = encryptWithPublic ? EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size())
                                     : EVP_PKEY_verify_recover(ctx.get(), out.data(), &len, in.data(), in.size());
    EXPECT_EQ(rc, 1);
    out.resize(len);
    return out;
}

// Starts each test on a formatted token with the user logged in and one container that holds no
// key yet. The two paths only name the halves of the container's signature pair, so a test has to
// generate or import a key before using them.
class KeyTest : public TokenTest {
protected:
    void SetUp() override {
        // The base set-up has to run first, since the steps below work through the connection it
        // prepares.
        TokenTest::SetUp();
        format();
        ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
        ASSERT_EQ(createContainer("keys", number_), KSV_OK);
        ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, number_, KSV_KIND_SIGNATURE_PRIVATE, &private_), KSV_OK);
        ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, number_, KSV_KIND_SIGNATURE_PUBLIC, &public_), KSV_OK);
    }

    // Runs any of the four RSA operations, which share one signature. The key is named either by
    // path or by a public key structure, and callers pass null for the other. 128 bytes hold any
    // result of a 1024-bit key.
    Bytes call(decltype(&KSV_PriEnc) operation, const KSV_ObjectPath *path, const uint8_t *publicKey, const Bytes &in,
               uint32_t &status) {
        Bytes out(128);
        uint32_t len = static_cast<uint32_t>(out.size());
        status = operation(handle_, path, publicKey, 0, in.data(), static_cast<uint32_t>(in.size()), out.data(), &len);
        // A refused operation yields an empty result, so leftover buffer bytes can never pass for
        // an answer; tests that expect a refusal look at status alone.
        out.resize(status == KSV_OK ? len : 0);
        return out;
    }

    uint32_t number_ = 0;
    KSV_ObjectPath private_{};
    KSV_ObjectPath public_{};
};

const Bytes kDigest = bytesOf("0123456789abcdefghij0123456789abcde");  // 35 bytes, as a DigestInfo

// Crosses the two implementations in both directions: OpenSSL recovers what the token signed, and
// the token decrypts what OpenSSL encrypted. Agreement inside the token alone would not show that
// its padding and byte order are the standard ones.
TEST_F(KeyTest, AGeneratedSignatureVerifiesWithOpenSslAndOpenSslCiphertextDecrypts) {
    ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_OK);
    uint8_t devicePublic[KSV_RSA_PUBLIC_KEY_SIZE];
    ASSERT_EQ(KSV_ReadPub(handle_, &public_, devicePublic), KSV_OK);
    EXPECT_EQ(kestrune::common::loadU32(devicePublic + KSV_RSA_PUBLIC_BITS_OFFSET), 1024u);
    EXPECT_EQ(Bytes(devicePublic + 4, devicePublic + 8), (Bytes{0, 1, 0, 1}));
    // The top bit of the modulus is set, so the key really has 1024 bits and not a few less.
    EXPECT_NE(devicePublic[8] & 0x80, 0);
    // The modulus ends at byte 136 (8 + 128); the rest of its 256-byte slot must be zero.
    EXPECT_EQ(Bytes(devicePublic + 136, devicePublic + 264), Bytes(128, 0));
    Pkey openSsl = openSslPublic(devicePublic);
    ASSERT_TRUE(openSsl);

    uint32_t status = 0;
    const Bytes signature = call(KSV_PriEnc, &private_, nullptr, kDigest, status);
    ASSERT_EQ(status, KSV_OK);
    ASSERT_EQ(signature.size(), 128u);
    EXPECT_EQ(openSslOperation(openSsl.get(), false, signature), kDigest);

    const Bytes secret = bytesOf("session key bytes");
    const Bytes ciphertext = openSslOperation(openSsl.get(), true, secret);
    EXPECT_EQ(call(KSV_PriDec, &private_, nullptr, ciphertext, status), secret);
    EXPECT_EQ(status, KSV_OK);

    // The token's public operations agree with its private ones, by path
    // and by a key structure.
    EXPECT_EQ(call(KSV_PubDec, &public_, nullptr, signature, status), kDigest);
    // With a null path the key comes from the structure just read, so no stored object is named.
    EXPECT_EQ(call(KSV_PubDec, nullptr, devicePublic, signature, status), kDigest);
    const Bytes sealed = call(KSV_PubEnc, nullptr, devicePublic, secret, status);
    ASSERT_EQ(status, KSV_OK);
    EXPECT_EQ(call(KSV_PriDec, &private_, nullptr, sealed, status), secret);
}

// Imports a key OpenSSL also holds, which allows a byte-for-byte comparison of signatures instead
// of a mere verification. The public half is written before the private one.
TEST_F(KeyTest, AnImportedKeyPairSignsExactlyAsOpenSslDoes) {
    Pkey key = generateOpenSslKey();
    uint8_t devicePublic[KSV_RSA_PUBLIC_KEY_SIZE];
    uint8_t devicePrivate[KSV_RSA_PRIVATE_KEY_SIZE];
    importForms(key.get(), devicePublic, devicePrivate);
    ASSERT_EQ(KSV_WritePub(handle_, &public_, devicePublic), KSV_OK);
    ASSERT_EQ(KSV_WritePri(handle_, &private_, devicePrivate), KSV_OK);

    uint32_t status = 0;
    // PKCS#1 v1.5 type 1 padding is deterministic.
    EXPECT_EQ(call(KSV_PriEnc, &private_, nullptr, kDigest, status), device_interface::referenceSign(key.get(), kDigest));
    EXPECT_EQ(status, KSV_OK);
    uint8_t readBack[KSV_RSA_PUBLIC_KEY_SIZE];
    ASSERT_EQ(KSV_ReadPub(handle_, &private_, readBack), KSV_OK);  // either half's path
    // Compares the whole structure, including the zero filling, not just the modulus.
    EXPECT_EQ(std::memcmp(readBack, devicePublic, sizeof readBack), 0);
    // The key survives a restart, sealed in the store.
    restart();
    // The restart ends the login, and the private key can be used again only after a new one.
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    EXPECT_EQ(call(KSV_PriEnc, &private_, nullptr, kDigest, status), device_interface::referenceSign(key.get(), kDigest));
}

TEST_F(KeyTest, APrivateKeyThatDoesNotMatchItsPublicHalfIsRefused) {
    Pkey first = generateOpenSslKey();
    Pkey second = generateOpenSslKey();
    uint8_t devicePublic[KSV_RSA_PUBLIC_KEY_SIZE];
    uint8_t devicePrivate[KSV_RSA_PRIVATE_KEY_SIZE];
    uint8_t otherPublic[KSV_RSA_PUBLIC_KEY_SIZE];
    uint8_t otherPrivate[KSV_RSA_PRIVATE_KEY_SIZE];
    importForms(first.get(), devicePublic, devicePrivate);
    importForms(second.get(), otherPublic, otherPrivate);
    ASSERT_EQ(KSV_WritePub(handle_, &public_, devicePublic), KSV_OK);
    // This private key is intact in itself; it is refused because the stored public half belongs
    // to the other pair.
    EXPECT_EQ(KSV_WritePri(handle_, &private_, otherPrivate), KSV_E_BAD_DATA);
    otherPrivate[600] ^= 1;  // p broken
    EXPECT_EQ(KSV_WritePri(handle_, &private_, otherPrivate), KSV_E_BAD_DATA);
    // Byte 300 lies within d, which spans 264 to 391. This form otherwise belongs to the stored
    // public half, so the flipped bit is the only reason for the refusal.
    devicePrivate[300] ^= 1;  // d broken
    EXPECT_EQ(KSV_WritePri(handle_, &private_, devicePrivate), KSV_E_BAD_DATA);
    uint8_t info[KSV_OBJECT_INFO_SIZE];
    ASSERT_EQ(KSV_GetObjInfo(handle_, &private_, info), KSV_OK);
    // The first info byte is zero while the object is absent: none of the refused writes left a
    // private key behind.
    EXPECT_EQ(info[0], 0);
}

TEST_F(KeyTest, LengthQueriesAndShortBuffersWriteNothing) {
    ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_OK);
    uint32_t len = 0;
    // A length query needs no output buffer; it reports the modulus size, 128, whatever the input
    // length.
    EXPECT_EQ(KSV_PriEnc(handle_, &private_, nullptr, KSV_RSA_LENGTH_ONLY, kDigest.data(), 35, nullptr, &len), KSV_OK);
    EXPECT_EQ(len, 128u);
    uint8_t out[128];
    // A marker value: any write to the buffer in the calls below would change the first byte.
    std::memset(out, 0xEE, sizeof out);
    len = 0;
    EXPECT_EQ(KSV_PubEnc(handle_, &public_, nullptr, KSV_RSA_LENGTH_ONLY, kDigest.data(), 35, out, &len), KSV_OK);
    EXPECT_EQ(len, 128u);
    EXPECT_EQ(out[0], 0xEE);
    // One byte short of a signature. The refusal must also leave len as the caller set it, not
    // replace it with the size needed.
    len = 127;
    EXPECT_EQ(KSV_PriEnc(handle_, &private_, nullptr, 0, kDigest.data(), 35, out, &len), KSV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(len, 127u);

    uint32_t status = 0;
    const Bytes signature = call(KSV_PriEnc, &private_, nullptr, kDigest, status);
    len = 0;
    // Without the length-only flag, a null buffer still asks for the length, and here the answer
    // is the exact 35 bytes recovered, not the 128 of the modulus.
    EXPECT_EQ(KSV_PubDec(handle_, &public_, nullptr, 0, signature.data(), 128, nullptr, &len), KSV_OK);
    EXPECT_EQ(len, 35u);
    // One byte less than the recovered payload, although far less than the 128-byte block: the
    // check is against the real length.
    len = 34;
    EXPECT_EQ(KSV_PubDec(handle_, &public_, nullptr, 0, signature.data(), 128, out, &len), KSV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(out[0], 0xEE);
}

TEST_F(KeyTest, BadLengthsAndPaddingAreBadData) {
    ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_OK);
    uint32_t status = 0;
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 128-byte block carries at most 117. 118 is
    // the first length to fail and 117 the last to pass.
    call(KSV_PriEnc, &private_, nullptr, Bytes(118, 1), status);
    EXPECT_EQ(status, KSV_E_BAD_DATA);
    call(KSV_PriEnc, &private_, nullptr, Bytes(117, 1), status);
    EXPECT_EQ(status, KSV_OK);
    // A ciphertext has to be exactly as long as the modulus, so 127 bytes are refused.
    call(KSV_PriDec, &private_, nullptr, Bytes(127, 1), status);
    EXPECT_EQ(status, KSV_E_BAD_DATA);
    // A signature block is not an encryption block.
    const Bytes signature = call(KSV_PriEnc, &private_, nullptr, kDigest, status);
    call(KSV_PriDec, &private_, nullptr, signature, status);
    EXPECT_EQ(status, KSV_E_BAD_DATA);
    EXPECT_EQ(KSV_GenKeyPair(handle_, &private_, 2048, 0), KSV_E_BAD_ARGUMENT);
}

TEST_F(KeyTest, DeletingEitherHalfByEitherPathRemovesThatHalf) {
    ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_OK);
    uint8_t info[KSV_OBJECT_INFO_SIZE];
    // Either path identifies the pair, and the function decides which half goes: here the private
    // path is given, yet the public half disappears.
    ASSERT_EQ(KSV_DelPubKey(handle_, &private_), KSV_OK);
    ASSERT_EQ(KSV_GetObjInfo(handle_, &public_, info), KSV_OK);
    EXPECT_EQ(info[0], 0);
    ASSERT_EQ(KSV_GetObjInfo(handle_, &private_, info), KSV_OK);
    EXPECT_NE(info[0], 0);
    // The pair still exists through its private half: nothing more to delete.
    EXPECT_EQ(KSV_DelPubKey(handle_, &public_), KSV_OK);
    // Removes the last remaining half, again through the other half's path, and with it the pair
    // itself.
    ASSERT_EQ(KSV_DelPriKey(handle_, &public_), KSV_OK);
    ASSERT_EQ(KSV_GetObjInfo(handle_, &private_, info), KSV_OK);
    EXPECT_EQ(info[0], 0);
    // A pair that is gone is not found.
    EXPECT_EQ(KSV_DelPubKey(handle_, &public_), KSV_E_FILE_NOT_FOUND);
    EXPECT_EQ(KSV_DelPriKey(handle_, &private_), KSV_E_FILE_NOT_FOUND);
    uint32_t status = 0;
    call(KSV_PriEnc, &private_, nullptr, kDigest, status);
    EXPECT_EQ(status, KSV_E_FILE_NOT_FOUND);
}

TEST_F(KeyTest, ARegeneratedKeyIsUsedNotTheOneBefore) {
    ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_OK);
    uint32_t status = 0;
    const Bytes before = call(KSV_PriEnc, &private_, nullptr, kDigest, status);
    ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_OK);
    const Bytes after = call(KSV_PriEnc, &private_, nullptr, kDigest, status);
    // Signing the same input twice with one key gives the same bytes, so a difference proves that
    // the key changed. The check below then shows that the public half was replaced along with it.
    EXPECT_NE(before, after);
    EXPECT_EQ(call(KSV_PubDec, &public_, nullptr, after, status), kDigest);
}

// Runs `body` in a forked child, another process on the same store (it
// inherits the connection, not the login); true if it answered 0.
template <typename Body>
bool inAnotherProcess(Body body) {
    const pid_t child = fork();
    // _exit ends the child on the spot, without returning into the rest of the test or running
    // exit handlers. Failures recorded in the child are lost with it; only the exit status reaches
    // the parent.
    if (child == 0) _exit(body());
    int wstatus = 0;
    // A failed fork, a failed wait and a child killed by a signal all count as false.
    return child > 0 && waitpid(child, &wstatus, 0) == child && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

TEST_F(KeyTest, ASignatureWithACachedKeySeesWhatAnotherProcessChanged) {
    ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_OK);
    uint32_t status = 0;
    const Bytes before = call(KSV_PriEnc, &private_, nullptr, kDigest, status);
    ASSERT_EQ(status, KSV_OK);
    ASSERT_EQ(call(KSV_PriEnc, &private_, nullptr, kDigest, status), before);  // from the cache

    // The child logs in for itself, then replaces the key while this process still holds the old
    // one in its cache. The signature after it must come from the new key, with no new login here.
    ASSERT_TRUE(inAnotherProcess([&] {
        return login(KSV_PIN_USER, kPin) == KSV_OK && KSV_GenKeyPair(handle_, &private_, 1024, 0) == KSV_OK ? 0 : 1;
    }));
    const Bytes after = call(KSV_PriEnc, &private_, nullptr, kDigest, status);
    ASSERT_EQ(status, KSV_OK);
    EXPECT_NE(after, before);
    EXPECT_EQ(call(KSV_PubDec, &public_, nullptr, after, status), kDigest);

    // Wrong PINs up to the retry limit, entered elsewhere, must end the login of this process as
    // well. The results are ignored in the child because the refusals below are the evidence.
    ASSERT_TRUE(inAnotherProcess([&] {
        for (uint32_t i = 0; i < kTries; ++i) (void)login(KSV_PIN_USER, "999999");
        return 0;
    }));
    // Both private operations are tried, so neither may go on working from the cached key.
    call(KSV_PriDec, &private_, nullptr, after, status);
    EXPECT_EQ(status, KSV_E_NOT_LOGGED_IN);
    call(KSV_PriEnc, &private_, nullptr, kDigest, status);
    EXPECT_EQ(status, KSV_E_NOT_LOGGED_IN);
}

TEST_F(KeyTest, ASignatureWithACachedKeyAfterAFormatInAnotherProcessIsRefused) {
    ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_OK);
    uint32_t status = 0;
    call(KSV_PriEnc, &private_, nullptr, kDigest, status);
    ASSERT_EQ(status, KSV_OK);
    ASSERT_TRUE(inAnotherProcess([&] {
        // The child answers 0 even if the format fails there; the refusal below is what shows that
        // it took effect.
        format();
        return 0;
    }));
    call(KSV_PriEnc, &private_, nullptr, kDigest, status);
    EXPECT_EQ(status, KSV_E_NOT_LOGGED_IN);
}

TEST_F(KeyTest, PathsOutsideTheKeyLayoutAreNoKeyObjects) {
    KSV_ObjectPath path = private_;
    // Changes one byte of an otherwise valid path, so the container still exists but the path
    // names no key object.
    path.idBytes[9] = 1;
    uint32_t status = 0;
    call(KSV_PriEnc, &path, nullptr, kDigest, status);
    EXPECT_EQ(status, KSV_E_FILE_NOT_FOUND);
    EXPECT_EQ(KSV_GenKeyPair(handle_, &path, 1024, 0), KSV_E_FILE_NOT_FOUND);
    // A key path in a container that does not exist.
    KSV_ObjectPath orphan = private_;
    // XOR with a non-zero value changes the byte whatever it was. The answer differs from the one
    // above because here the container itself is missing.
    orphan.idBytes[3] ^= 0x55;
    EXPECT_EQ(KSV_GenKeyPair(handle_, &orphan, 1024, 0), KSV_E_NO_CONTAINER);
}

bool contains(const Bytes &haystack, const uint8_t *needle, size_t size) {
    return std::search(haystack.begin(), haystack.end(), needle, needle + size) != haystack.end();
}

// Joins every file directly in the folder, not just the database, so anything the store keeps
// beside it is searched too.
Bytes folderBytes(const std::string &folder) {
    Bytes all;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream file(entry.path(), std::ios::binary);
        all.insert(all.end(), std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return all;
}

TEST_F(KeyTest, TheStoreHoldsNoPinAndNoPrivateKeyBytesInTheClear) {
    const std::string pin = "Zq8#unusual-PIN";
    // Changing the PIN puts two PINs through the store, the old and the new; both are searched for
    // below.
    ASSERT_EQ(KSV_ChangePIN(handle_, &app_, KSV_PIN_USER, reinterpret_cast<const uint8_t *>(kPin.data()), 6,
                            reinterpret_cast<const uint8_t *>(pin.data()), static_cast<uint32_t>(pin.size())),
              KSV_OK);
    Pkey key = generateOpenSslKey();
    uint8_t devicePublic[KSV_RSA_PUBLIC_KEY_SIZE];
    uint8_t devicePrivate[KSV_RSA_PRIVATE_KEY_SIZE];
    importForms(key.get(), devicePublic, devicePrivate);
    ASSERT_EQ(KSV_WritePub(handle_, &public_, devicePublic), KSV_OK);
    ASSERT_EQ(KSV_WritePri(handle_, &private_, devicePrivate), KSV_OK);
    // Replaced objects must not linger in freed pages either.
    ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_OK);
    uint8_t current[KSV_RSA_PUBLIC_KEY_SIZE];
    ASSERT_EQ(KSV_ReadPub(handle_, &public_, current), KSV_OK);
    // Closes the token before its files are read, so the search covers what it leaves at rest.
    ASSERT_EQ(KSV_Finalize(), KSV_OK);

    const Bytes stored = folderBytes(folder_);
    // An empty or missing store would let every absence check below pass without proving anything.
    ASSERT_GT(stored.size(), 4096u);
    EXPECT_FALSE(contains(stored, reinterpret_cast<const uint8_t *>(pin.data()), pin.size()));
    EXPECT_FALSE(contains(stored, reinterpret_cast<const uint8_t *>(kPin.data()), kPin.size()));
    EXPECT_TRUE(contains(stored, current + 8, 32));  // the public modulus is there: the search works
    // The offsets are those importForms writes to, so each search uses the first 16 bytes of a
    // real private number of the imported key.
    const std::pair<const char *, size_t> secrets[] = {{"d", 264}, {"p", 520}, {"q", 648}, {"dp", 776},
                                                      {"dq", 904}, {"qinv", 1032}};
    for (const auto &[name, offset] : secrets) EXPECT_FALSE(contains(stored, devicePrivate + offset, 16)) << name;
}

}  // namespace
}  // namespace softtoken_test
