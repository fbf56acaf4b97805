#include "token_crypto.h"

#include <ksv_api.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace ksvsoft {
namespace {

struct BnFree {
    void operator()(BIGNUM *bn) const { BN_clear_free(bn); }
};
struct BnCtxFree {
    void operator()(BN_CTX *ctx) const { BN_CTX_free(ctx); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD *bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
    void operator()(OSSL_PARAM *params) const { OSSL_PARAM_free(params); }
};
struct CipherFree {
    void operator()(EVP_CIPHER *cipher) const { EVP_CIPHER_free(cipher); }
};
using BnHandle = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxHandle = std::unique_ptr<BN_CTX, BnCtxFree>;
using PkeyCtxHandle = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using ParamBldHandle = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ParamHandle = std::unique_ptr<OSSL_PARAM, ParamFree>;
using CipherHandle = std::unique_ptr<EVP_CIPHER, CipherFree>;

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr uint32_t kMinRsaBits = 512;
constexpr uint32_t kMaxRsaBits = 2048;

// Offsets of the device private key form.
constexpr size_t kPrivModulus = 8;
constexpr size_t kPrivExponentD = 264;
constexpr size_t kPrivPrimeP = 520;
constexpr size_t kPrivPrimeQ = 648;
constexpr size_t kPrivDmodP = 776;
constexpr size_t kPrivDmodQ = 904;
constexpr size_t kPrivCoefficient = 1032;

// The token's own library context. It has no destructor on purpose: an exit
// handler would free it under threads that are still signing while the
// process exits. Unloading the token frees it (releaseLibraryContext), once
// no operation is inside the token any more; at exit the process takes it.
struct Context {
    Context() {
        lib = OSSL_LIB_CTX_new();
        if (lib) {
            defaultProvider = OSSL_PROVIDER_load(lib, "default");
            // Without the legacy provider only RC4 is missing.
            legacyProvider = OSSL_PROVIDER_load(lib, "legacy");
        }
        built.store(true);
    }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    void release() {
        if (!built.exchange(false)) return;
        if (legacyProvider) OSSL_PROVIDER_unload(legacyProvider);
        if (defaultProvider) OSSL_PROVIDER_unload(defaultProvider);
        OSSL_LIB_CTX_free(lib);
        legacyProvider = defaultProvider = nullptr;
        lib = nullptr;
    }

    OSSL_LIB_CTX *lib = nullptr;
    OSSL_PROVIDER *defaultProvider = nullptr;
    OSSL_PROVIDER *legacyProvider = nullptr;
    std::atomic<bool> built{false};
};
static_assert(std::is_trivially_destructible_v<Context>);

Context &context() {
    static Context ctx;
    return ctx;
}

uint32_t readU32le(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void writeU32le(uint8_t *p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

BnHandle bnFrom(const uint8_t *bytes, size_t size) { return BnHandle(BN_bin2bn(bytes, static_cast<int>(size), nullptr)); }

// Writes `bn` big-endian from the start of a field of `width` bytes, padded
// to `size` bytes (a number shorter than its size keeps its leading zeros).
bool bnToField(const BIGNUM *bn, uint8_t *field, size_t size) {
    return bn && BN_bn2binpad(bn, field, static_cast<int>(size)) == static_cast<int>(size);
}

BnHandle keyNumber(EVP_PKEY *key, const char *name) {
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
    return BnHandle(bn);
}

uint32_t validBits(uint32_t bits) {
    return bits >= kMinRsaBits && bits <= kMaxRsaBits && bits % 16 == 0 ? KSV_OK : KSV_E_BAD_DATA;
}

uint32_t keyFromNumbers(const BIGNUM *n, const BIGNUM *e, const BIGNUM *d, const BIGNUM *p, const BIGNUM *q,
                        const BIGNUM *dp, const BIGNUM *dq, const BIGNUM *qinv, PkeyHandle &out) {
    ParamBldHandle bld(OSSL_PARAM_BLD_new());
    if (!bld) return KSV_E_NO_MEMORY;
    bool ok = OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) == 1;
    if (ok && d) {
        ok = OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d) == 1 &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p) == 1 &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q) == 1 &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp) == 1 &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq) == 1 &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv) == 1;
    }
    if (!ok) return KSV_E_CRYPTO;
    ParamHandle params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return KSV_E_NO_MEMORY;
    PkeyCtxHandle ctx(EVP_PKEY_CTX_new_from_name(libraryContext(), "RSA", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return KSV_E_CRYPTO;
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return KSV_E_BAD_DATA;
    out.reset(key);
    return KSV_OK;
}

}  // namespace

void SecretBytes::wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

void SecretBytes::resize(size_t size) {
    if (size <= bytes_.size()) {
        if (size < bytes_.size()) OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
        bytes_.resize(size);
        return;
    }
    // Growing may move the bytes: copy into a new buffer and wipe the old.
    Bytes grown(size);
    if (!bytes_.empty()) std::memcpy(grown.data(), bytes_.data(), bytes_.size());
    wipe();
    bytes_ = std::move(grown);
}

OSSL_LIB_CTX *libraryContext() { return context().lib; }

void releaseLibraryContext() { context().release(); }

bool randomBytes(uint8_t *out, size_t size) {
    if (size == 0) return true;
    return RAND_bytes_ex(libraryContext(), out, size, 0) == 1;
}

Bytes randomBytes(size_t size) {
    Bytes bytes(size);
    if (!randomBytes(bytes.data(), size)) bytes.clear();
    return bytes;
}

uint64_t randomStamp() {
    uint8_t bytes[8] = {};
    if (!randomBytes(bytes, sizeof bytes)) return 0;
    uint64_t stamp = 0;
    std::memcpy(&stamp, bytes, sizeof stamp);
    return stamp & 0x7FFFFFFFFFFFFFFFull;  // fits SQLite's signed integers
}

bool derivePinKeys(const uint8_t *pin, uint32_t pinLen, const Bytes &salt, uint32_t iterations, PinKeys &out) {
    // One PBKDF2 block is the slow part; the verifier and the wrapping key
    // are drawn from it with HMAC, so that neither costs a defender more than
    // it costs someone testing guesses against the verifier.
    SecretBytes master(32);
    static const uint8_t kEmpty = 0;
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pinLen ? pin : &kEmpty), static_cast<int>(pinLen),
                          salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(master.size()), master.data()) != 1)
        return false;
    const auto expand = [&](const char *label, SecretBytes &key) {
        key = SecretBytes(32);
        size_t len = 0;
        return EVP_Q_mac(libraryContext(), "HMAC", nullptr, "SHA256", nullptr, master.data(), master.size(),
                         reinterpret_cast<const unsigned char *>(label), std::strlen(label), key.data(), key.size(),
                         &len) != nullptr &&
               len == key.size();
    };
    return expand("ksv-soft pin verifier", out.verifier) && expand("ksv-soft pin wrapping key", out.wrappingKey);
}

bool sameBytes(const uint8_t *a, const uint8_t *b, size_t size) { return CRYPTO_memcmp(a, b, size) == 0; }

bool seal(const SecretBytes &key, const uint8_t *plain, size_t plainLen, const Bytes &aad, Bytes &out) {
    if (key.size() != kTokenKeySize) return false;
    CipherHandle cipher(EVP_CIPHER_fetch(libraryContext(), "AES-256-GCM", nullptr));
    CipherCtxHandle ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx) return false;
    Bytes sealed(kNonceSize + plainLen + kTagSize);
    if (!randomBytes(sealed.data(), kNonceSize)) return false;
    int len = 0;
    if (EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), sealed.data(), nullptr) != 1) return false;
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    if (EVP_EncryptUpdate(ctx.get(), sealed.data() + kNonceSize, &len, plain, static_cast<int>(plainLen)) != 1)
        return false;
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), sealed.data() + kNonceSize + len, &tail) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, sealed.data() + kNonceSize + plainLen) != 1)
        return false;
    out = std::move(sealed);
    return true;
}

bool unseal(const SecretBytes &key, const Bytes &sealed, const Bytes &aad, SecretBytes &out) {
    if (key.size() != kTokenKeySize || sealed.size() < kNonceSize + kTagSize) return false;
    CipherHandle cipher(EVP_CIPHER_fetch(libraryContext(), "AES-256-GCM", nullptr));
    CipherCtxHandle ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx) return false;
    const size_t plainLen = sealed.size() - kNonceSize - kTagSize;
    SecretBytes plain(plainLen);
    int len = 0;
    if (EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.data(), sealed.data(), nullptr) != 1) return false;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data() + kNonceSize, static_cast<int>(plainLen)) != 1)
        return false;
    Bytes tag(sealed.end() - kTagSize, sealed.end());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) return false;
    int tail = 0;
    uint8_t scratch[16];
    if (EVP_DecryptFinal_ex(ctx.get(), scratch, &tail) != 1) return false;
    out = std::move(plain);
    return true;
}

uint32_t generateRsaKey(uint32_t bits, PkeyHandle &out) {
    PkeyCtxHandle ctx(EVP_PKEY_CTX_new_from_name(libraryContext(), "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return KSV_E_CRYPTO;
    BnHandle e(BN_new());
    if (!e || BN_set_word(e.get(), RSA_F4) != 1) return KSV_E_NO_MEMORY;
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1)
        return KSV_E_CRYPTO;
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) != 1) return KSV_E_CRYPTO;
    out.reset(key);
    return KSV_OK;
}

uint32_t publicKeyFromDevice(const uint8_t *devicePublic, PkeyHandle &out) {
    const uint32_t bits = readU32le(devicePublic);
    if (validBits(bits) != KSV_OK) return KSV_E_BAD_DATA;
    BnHandle e = bnFrom(devicePublic + 4, 4);
    BnHandle n = bnFrom(devicePublic + 8, bits / 8);
    if (!e || !n) return KSV_E_NO_MEMORY;
    if (BN_is_zero(e.get()) || !BN_is_odd(e.get()) || BN_num_bits(n.get()) != static_cast<int>(bits) ||
        !BN_is_odd(n.get()))
        return KSV_E_BAD_DATA;
    return keyFromNumbers(n.get(), e.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, out);
}

uint32_t privateKeyFromDevice(const uint8_t *devicePrivate, PkeyHandle &out) {
    const uint32_t bits = readU32le(devicePrivate);
    if (validBits(bits) != KSV_OK) return KSV_E_BAD_DATA;
    const size_t full = bits / 8;
    const size_t half = bits / 16;
    BnHandle e = bnFrom(devicePrivate + 4, 4);
    BnHandle n = bnFrom(devicePrivate + kPrivModulus, full);
    BnHandle d = bnFrom(devicePrivate + kPrivExponentD, full);
    BnHandle p = bnFrom(devicePrivate + kPrivPrimeP, half);
    BnHandle q = bnFrom(devicePrivate + kPrivPrimeQ, half);
    BnHandle dp = bnFrom(devicePrivate + kPrivDmodP, half);
    BnHandle dq = bnFrom(devicePrivate + kPrivDmodQ, half);
    BnHandle qinv = bnFrom(devicePrivate + kPrivCoefficient, half);
    if (!e || !n || !d || !p || !q || !dp || !dq || !qinv) return KSV_E_NO_MEMORY;
    if (BN_is_zero(n.get()) || BN_is_zero(d.get()) || BN_is_zero(p.get()) || BN_is_zero(q.get()))
        return KSV_E_BAD_DATA;
    return keyFromNumbers(n.get(), e.get(), d.get(), p.get(), q.get(), dp.get(), dq.get(), qinv.get(), out);
}

uint32_t devicePublicFromKey(EVP_PKEY *key, uint8_t *devicePublic) {
    BnHandle n = keyNumber(key, OSSL_PKEY_PARAM_RSA_N);
    BnHandle e = keyNumber(key, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e) return KSV_E_CRYPTO;
    const uint32_t bits = static_cast<uint32_t>(BN_num_bits(n.get()));
    if (validBits(bits) != KSV_OK) return KSV_E_BAD_DATA;
    std::memset(devicePublic, 0, KSV_RSA_PUBLIC_KEY_SIZE);
    writeU32le(devicePublic, bits);
    if (!bnToField(e.get(), devicePublic + 4, 4) || !bnToField(n.get(), devicePublic + 8, bits / 8))
        return KSV_E_CRYPTO;
    return KSV_OK;
}

uint32_t devicePrivateFromKey(EVP_PKEY *key, SecretBytes &devicePrivate) {
    BnHandle n = keyNumber(key, OSSL_PKEY_PARAM_RSA_N);
    BnHandle e = keyNumber(key, OSSL_PKEY_PARAM_RSA_E);
    BnHandle d = keyNumber(key, OSSL_PKEY_PARAM_RSA_D);
    BnHandle p = keyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
    BnHandle q = keyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
    BnHandle dp = keyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    BnHandle dq = keyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    BnHandle qinv = keyNumber(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    if (!n || !e || !d || !p || !q || !dp || !dq || !qinv) return KSV_E_CRYPTO;
    const uint32_t bits = static_cast<uint32_t>(BN_num_bits(n.get()));
    if (validBits(bits) != KSV_OK) return KSV_E_BAD_DATA;
    SecretBytes form(KSV_RSA_PRIVATE_KEY_SIZE);
    uint8_t *out = form.data();
    writeU32le(out, bits);
    const size_t full = bits / 8;
    const size_t half = bits / 16;
    if (!bnToField(e.get(), out + 4, 4) || !bnToField(n.get(), out + kPrivModulus, full) ||
        !bnToField(d.get(), out + kPrivExponentD, full) || !bnToField(p.get(), out + kPrivPrimeP, half) ||
        !bnToField(q.get(), out + kPrivPrimeQ, half) || !bnToField(dp.get(), out + kPrivDmodP, half) ||
        !bnToField(dq.get(), out + kPrivDmodQ, half) || !bnToField(qinv.get(), out + kPrivCoefficient, half))
        return KSV_E_CRYPTO;
    devicePrivate = std::move(form);
    return KSV_OK;
}

uint32_t completeImportedPrivate(const uint8_t *imported, const uint8_t *expectedModulus, SecretBytes &complete) {
    const uint32_t bits = readU32le(imported);
    if (validBits(bits) != KSV_OK) return KSV_E_BAD_DATA;
    const size_t full = bits / 8;
    const size_t half = bits / 16;
    BnHandle p = bnFrom(imported + kPrivPrimeP, half);
    BnHandle q = bnFrom(imported + kPrivPrimeQ, half);
    BnHandle n(BN_new());
    BnCtxHandle bnCtx(BN_CTX_new());
    if (!p || !q || !n || !bnCtx) return KSV_E_NO_MEMORY;
    if (BN_is_zero(p.get()) || BN_is_zero(q.get()) || BN_mul(n.get(), p.get(), q.get(), bnCtx.get()) != 1)
        return KSV_E_BAD_DATA;
    if (BN_num_bits(n.get()) != static_cast<int>(bits)) return KSV_E_BAD_DATA;
    SecretBytes form(imported, KSV_RSA_PRIVATE_KEY_SIZE);
    uint8_t *out = form.data();
    std::memset(out + 4, 0, 4);
    out[5] = 0x01;
    out[7] = 0x01;  // 65537, big-endian
    std::memset(out + kPrivModulus, 0, 256);
    if (!bnToField(n.get(), out + kPrivModulus, full)) return KSV_E_CRYPTO;
    if (expectedModulus && !sameBytes(expectedModulus, out + kPrivModulus, 256)) return KSV_E_BAD_DATA;
    // The numbers must make a working key: a sign and verify round trip.
    PkeyHandle key;
    if (const uint32_t status = privateKeyFromDevice(out, key); status != KSV_OK) return status;
    PkeyCtxHandle check(EVP_PKEY_CTX_new_from_pkey(libraryContext(), key.get(), nullptr));
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return KSV_E_BAD_DATA;
    complete = std::move(form);
    return KSV_OK;
}

uint32_t rsaModulusBytes(EVP_PKEY *key) { return static_cast<uint32_t>(EVP_PKEY_get_size(key)); }

uint32_t rsaOperation(RsaOperation operation, EVP_PKEY *key, const uint8_t *in, uint32_t inLen, SecretBytes &out) {
    const uint32_t modulusBytes = rsaModulusBytes(key);
    const bool encrypting = operation == RsaOperation::PublicEncrypt || operation == RsaOperation::PrivateEncrypt;
    if (encrypting ? inLen > modulusBytes - 11 : inLen != modulusBytes) return KSV_E_BAD_DATA;
    PkeyCtxHandle ctx(EVP_PKEY_CTX_new_from_pkey(libraryContext(), key, nullptr));
    if (!ctx) return KSV_E_NO_MEMORY;
    int rc = 0;
    switch (operation) {
    case RsaOperation::PublicEncrypt: rc = EVP_PKEY_encrypt_init(ctx.get()); break;
    case RsaOperation::PublicDecrypt: rc = EVP_PKEY_verify_recover_init(ctx.get()); break;
    case RsaOperation::PrivateEncrypt: rc = EVP_PKEY_sign_init(ctx.get()); break;
    case RsaOperation::PrivateDecrypt: rc = EVP_PKEY_decrypt_init(ctx.get()); break;
    }
    if (rc != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return KSV_E_CRYPTO;
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
    if (operation == RsaOperation::PrivateDecrypt) {
        // A token reports bad padding; it does not hand back a random message.
        unsigned int reject = 0;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &reject),
                               OSSL_PARAM_construct_end()};
        if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) return KSV_E_CRYPTO;
    }
#endif
    SecretBytes result(modulusBytes);
    size_t resultLen = result.size();
    switch (operation) {
    case RsaOperation::PublicEncrypt: rc = EVP_PKEY_encrypt(ctx.get(), result.data(), &resultLen, in, inLen); break;
    case RsaOperation::PublicDecrypt:
        rc = EVP_PKEY_verify_recover(ctx.get(), result.data(), &resultLen, in, inLen);
        break;
    case RsaOperation::PrivateEncrypt: rc = EVP_PKEY_sign(ctx.get(), result.data(), &resultLen, in, inLen); break;
    case RsaOperation::PrivateDecrypt: rc = EVP_PKEY_decrypt(ctx.get(), result.data(), &resultLen, in, inLen); break;
    }
    if (rc != 1) return encrypting ? KSV_E_CRYPTO : KSV_E_BAD_DATA;
    result.resize(resultLen);
    out = std::move(result);
    return KSV_OK;
}

uint32_t makeCipher(uint32_t selector, const uint8_t *key, uint32_t keyLen, uint32_t direction,
                    CipherCtxHandle &out, uint32_t &blockSize) {
    const char *name = nullptr;
    switch (selector) {
    case KSV_CIPHER_3DES_2KEY:
        if (keyLen != 16) return KSV_E_BAD_DATA;
        name = "DES-EDE-ECB";
        break;
    case KSV_CIPHER_3DES_3KEY:
        if (keyLen != 24) return KSV_E_BAD_DATA;
        name = "DES-EDE3-ECB";
        break;
    case KSV_CIPHER_AES:
        if (keyLen == 16) name = "AES-128-ECB";
        else if (keyLen == 24) name = "AES-192-ECB";
        else if (keyLen == 32) name = "AES-256-ECB";
        else return KSV_E_BAD_DATA;
        break;
    case KSV_CIPHER_BLOCK2:
        if (keyLen != 16) return KSV_E_BAD_DATA;
        name = "CAMELLIA-128-ECB";
        break;
    case KSV_CIPHER_RC4:
        if (keyLen == 0) return KSV_E_BAD_DATA;
        name = "RC4";
        break;
    default:
        return KSV_E_UNSUPPORTED;
    }
    CipherHandle cipher(EVP_CIPHER_fetch(libraryContext(), name, nullptr));
    if (!cipher) return KSV_E_UNSUPPORTED;
    CipherCtxHandle ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return KSV_E_NO_MEMORY;
    const int encrypt = direction == KSV_DIRECTION_ENCRYPT ? 1 : 0;
    if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, encrypt, nullptr) != 1) return KSV_E_CRYPTO;
    if (selector == KSV_CIPHER_RC4 && EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(keyLen)) != 1)
        return KSV_E_BAD_DATA;
    if (EVP_CipherInit_ex2(ctx.get(), nullptr, key, nullptr, encrypt, nullptr) != 1) return KSV_E_CRYPTO;
    // Padding is the token's own business: the final step adds or strips it.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    blockSize = static_cast<uint32_t>(EVP_CIPHER_CTX_get_block_size(ctx.get()));
    out = std::move(ctx);
    return KSV_OK;
}

}  // namespace ksvsoft
