#include "rsa_keys.h"

#include "common/openssl.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <cstring>

namespace ksvp11 {
namespace {

constexpr uint32_t kMinBits = 512;
constexpr uint32_t kMaxBits = KSV_RSA_MODULUS_FIELD_SIZE * 8;

// Numbers that may be private are cleared when freed; a parameter block's
// values are wiped before it goes back to the heap.
using BnHandle = kestrune::common::SecretBignumPtr;
using BnCtxHandle = kestrune::common::BnCtxPtr;
using PkeyCtxHandle = kestrune::common::EvpPkeyCtxPtr;
using ParamBldHandle = kestrune::common::OsslParamBldPtr;
using ParamHandle = kestrune::common::OsslParamPtr;

bool validBits(uint32_t bits) { return bits >= kMinBits && bits <= kMaxBits && bits % 16 == 0; }

BnHandle bnFrom(const uint8_t *bytes, size_t size) { return BnHandle(BN_bin2bn(bytes, static_cast<int>(size), nullptr)); }

BnHandle secretFrom(const uint8_t *bytes, size_t size) {
    BnHandle bn(BN_secure_new());
    if (!bn || BN_bin2bn(bytes, static_cast<int>(size), bn.get()) == nullptr) return nullptr;
    return bn;
}

Bytes bytesOf(const BIGNUM *bn) {
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    if (!out.empty()) BN_bn2bin(bn, out.data());
    if (out.empty()) out.push_back(0);
    return out;
}

SecretBytes secretOf(const uint8_t *bytes, size_t size) {
    const Bytes kept = trimmed(bytes, size);
    SecretBytes out(kept.data(), kept.size());
    return out;
}

// An EVP_PKEY from numbers; a private one when d is given.
uint32_t keyFromNumbers(const BIGNUM *n, const BIGNUM *e, const BIGNUM *const *privateNumbers, PkeyHandle &out) {
    ParamBldHandle bld(OSSL_PARAM_BLD_new());
    if (!bld) return KSV_E_NO_MEMORY;
    bool ok = OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) == 1;
    static const char *const kPrivateNames[] = {OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                                OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                                OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    if (privateNumbers) {
        for (size_t i = 0; ok && i < 6; ++i) ok = OSSL_PARAM_BLD_push_BN(bld.get(), kPrivateNames[i], privateNumbers[i]) == 1;
    }
    if (!ok) return KSV_E_CRYPTO;
    ParamHandle params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return KSV_E_NO_MEMORY;
    PkeyCtxHandle ctx(EVP_PKEY_CTX_new_from_name(nullptr, kestrune::common::kRsaKeyManager, nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return KSV_E_CRYPTO;
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, privateNumbers ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return KSV_E_BAD_DATA;
    out.reset(key);
    return KSV_OK;
}

}  // namespace

Bytes trimmed(const uint8_t *bytes, size_t size) {
    size_t start = 0;
    while (start + 1 < size && bytes[start] == 0) ++start;
    return Bytes(bytes + start, bytes + size);
}

uint32_t publicNumbersFromDevice(const uint8_t *devicePublic, PublicNumbers &out) {
    const uint32_t bits = loadU32(devicePublic + KSV_RSA_PUBLIC_BITS_OFFSET);
    if (!validBits(bits)) return KSV_E_BAD_DATA;
    BnHandle e = bnFrom(devicePublic + KSV_RSA_PUBLIC_EXPONENT_OFFSET, KSV_RSA_EXPONENT_FIELD_SIZE);
    BnHandle n = bnFrom(devicePublic + KSV_RSA_PUBLIC_MODULUS_OFFSET, bits / 8);
    if (!e || !n) return KSV_E_NO_MEMORY;
    if (BN_is_zero(e.get()) || !BN_is_odd(e.get()) || BN_num_bits(n.get()) != static_cast<int>(bits) ||
        !BN_is_odd(n.get()))
        return KSV_E_BAD_DATA;
    out.modulus = bytesOf(n.get());
    out.exponent = bytesOf(e.get());
    return KSV_OK;
}

uint32_t devicePublicFromNumbers(const PublicNumbers &numbers, uint8_t *devicePublic) {
    const Bytes n = trimmed(numbers.modulus.data(), numbers.modulus.size());
    const Bytes e = trimmed(numbers.exponent.data(), numbers.exponent.size());
    BnHandle bn = bnFrom(n.data(), n.size());
    if (!bn) return KSV_E_NO_MEMORY;
    const auto bits = static_cast<uint32_t>(BN_num_bits(bn.get()));
    if (!validBits(bits) || n.size() != bits / 8 || e.size() > KSV_RSA_EXPONENT_FIELD_SIZE) return KSV_E_BAD_DATA;
    std::memset(devicePublic, 0, KSV_RSA_PUBLIC_KEY_SIZE);
    storeU32(devicePublic + KSV_RSA_PUBLIC_BITS_OFFSET, bits);
    std::memcpy(devicePublic + KSV_RSA_PUBLIC_EXPONENT_OFFSET + KSV_RSA_EXPONENT_FIELD_SIZE - e.size(), e.data(),
                e.size());
    std::memcpy(devicePublic + KSV_RSA_PUBLIC_MODULUS_OFFSET, n.data(), n.size());
    return KSV_OK;
}

uint32_t privateNumbersFromImport(const uint8_t *imported, const Bytes *expectedModulus, PrivateNumbers &out) {
    const uint32_t bits = loadU32(imported + KSV_RSA_PRIVATE_BITS_OFFSET);
    if (!validBits(bits)) return KSV_E_BAD_DATA;
    const size_t full = bits / 8;
    const size_t half = bits / 16;
    BnHandle p = secretFrom(imported + KSV_RSA_PRIVATE_PRIME1_OFFSET, half);
    BnHandle q = secretFrom(imported + KSV_RSA_PRIVATE_PRIME2_OFFSET, half);
    BnHandle d = secretFrom(imported + KSV_RSA_PRIVATE_PRIVATE_EXPONENT_OFFSET, full);
    BnHandle dp = secretFrom(imported + KSV_RSA_PRIVATE_EXPONENT1_OFFSET, half);
    BnHandle dq = secretFrom(imported + KSV_RSA_PRIVATE_EXPONENT2_OFFSET, half);
    BnHandle qinv = secretFrom(imported + KSV_RSA_PRIVATE_COEFFICIENT_OFFSET, half);
    BnHandle n(BN_new());
    BnHandle e(BN_new());
    BnCtxHandle bnCtx(BN_CTX_secure_new());
    if (!p || !q || !d || !dp || !dq || !qinv || !n || !e || !bnCtx) return KSV_E_NO_MEMORY;
    if (BN_is_zero(p.get()) || BN_is_zero(q.get()) || BN_is_zero(d.get()) ||
        BN_mul(n.get(), p.get(), q.get(), bnCtx.get()) != 1 || BN_set_word(e.get(), RSA_F4) != 1)
        return KSV_E_BAD_DATA;
    if (BN_num_bits(n.get()) != static_cast<int>(bits)) return KSV_E_BAD_DATA;
    Bytes modulus = bytesOf(n.get());
    if (expectedModulus && trimmed(expectedModulus->data(), expectedModulus->size()) != modulus) return KSV_E_BAD_DATA;
    // The numbers must make a working key.
    const BIGNUM *privateNumbers[] = {d.get(), p.get(), q.get(), dp.get(), dq.get(), qinv.get()};
    PkeyHandle key;
    if (const uint32_t status = keyFromNumbers(n.get(), e.get(), privateNumbers, key); status != KSV_OK) return status;
    PkeyCtxHandle check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return KSV_E_BAD_DATA;
    out.modulus = std::move(modulus);
    out.exponent = bytesOf(e.get());
    out.d = secretOf(imported + KSV_RSA_PRIVATE_PRIVATE_EXPONENT_OFFSET, full);
    out.p = secretOf(imported + KSV_RSA_PRIVATE_PRIME1_OFFSET, half);
    out.q = secretOf(imported + KSV_RSA_PRIVATE_PRIME2_OFFSET, half);
    out.dp = secretOf(imported + KSV_RSA_PRIVATE_EXPONENT1_OFFSET, half);
    out.dq = secretOf(imported + KSV_RSA_PRIVATE_EXPONENT2_OFFSET, half);
    out.qinv = secretOf(imported + KSV_RSA_PRIVATE_COEFFICIENT_OFFSET, half);
    return KSV_OK;
}

uint32_t publicRsa(bool encrypt, const PublicNumbers &numbers, const uint8_t *in, uint32_t inLen, SecretBytes &out) {
    BnHandle n = bnFrom(numbers.modulus.data(), numbers.modulus.size());
    BnHandle e = bnFrom(numbers.exponent.data(), numbers.exponent.size());
    if (!n || !e) return KSV_E_NO_MEMORY;
    PkeyHandle key;
    if (const uint32_t status = keyFromNumbers(n.get(), e.get(), nullptr, key); status != KSV_OK) return status;
    const auto modulusBytes = static_cast<uint32_t>(EVP_PKEY_get_size(key.get()));
    if (encrypt ? inLen > modulusBytes - 11 : inLen != modulusBytes) return KSV_E_BAD_DATA;
    PkeyCtxHandle ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx) return KSV_E_NO_MEMORY;
    const int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_verify_recover_init(ctx.get());
    if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return KSV_E_CRYPTO;
    SecretBytes result(modulusBytes);
    size_t resultLen = result.size();
    const int rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), result.data(), &resultLen, in, inLen)
                           : EVP_PKEY_verify_recover(ctx.get(), result.data(), &resultLen, in, inLen);
    if (rc != 1) return encrypt ? KSV_E_CRYPTO : KSV_E_BAD_DATA;
    shrinkTo(result, resultLen);
    out = std::move(result);
    return KSV_OK;
}

}  // namespace ksvp11
