/*
 * Converts RSA keys between the fixed-size device records and the separate big-endian numbers that
 * PKCS#11 attributes hold, and runs the public-key operation in OpenSSL. Records are decoded and
 * encoded by the devframe functions; the code here turns their BIGNUMs into byte strings and back.
 * Nothing is shared between calls, and no session or device state is touched. The functions that
 * return a status write their byte-vector results only once every step has succeeded.
 */
#include "rsa_keys.h"

#include "common/openssl.h"
#include "devframe/rsa_record.h"

#include <openssl/rsa.h>

#include <algorithm>

namespace ksvp11 {
namespace {

using BnHandle = kestrune::common::SecretBignumPtr;
using PkeyCtxHandle = kestrune::common::EvpPkeyCtxPtr;
using kestrune::devframe::RsaNumbers;

// Null when OpenSSL cannot allocate the number; callers turn that into KSV_E_NO_MEMORY.
BnHandle bnFrom(const uint8_t *bytes, size_t size) { return BnHandle(BN_bin2bn(bytes, static_cast<int>(size), nullptr)); }

// BN_num_bytes gives 0 for the number zero, so that case gets its single zero byte separately.
Bytes bytesOf(const BIGNUM *bn) {
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    if (!out.empty()) BN_bn2bin(bn, out.data());
    if (out.empty()) out.push_back(0);
    return out;
}

// A private number's bytes, without leading zeros (a zero keeps one byte).
SecretBytes secretOf(const BIGNUM *bn) {
    // At least one byte, so that zero comes out as 00 and an empty result can only mean that the
    // conversion failed.
    SecretBytes out(std::max<size_t>(static_cast<size_t>(BN_num_bytes(bn)), 1));
    if (BN_bn2binpad(bn, out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) return {};
    return out;
}

}  // namespace

// The loop stops before the last byte: 00 00 05 becomes 05, and 00 00 becomes 00. Empty input
// stays empty.
Bytes trimmed(const uint8_t *bytes, size_t size) {
    size_t start = 0;
    while (start + 1 < size && bytes[start] == 0) ++start;
    return Bytes(bytes + start, bytes + size);
}

PublicNumbers publicNumbersOf(const kestrune::devframe::RsaNumbers &numbers) {
    return PublicNumbers{bytesOf(numbers.n.get()), bytesOf(numbers.e.get())};
}

uint32_t publicNumbersFromDevice(const uint8_t *devicePublic, PublicNumbers &out) {
    RsaNumbers numbers;
    if (const uint32_t status = kestrune::devframe::decodeRsaPublicRecord(devicePublic, numbers); status != KSV_OK)
        return status;
    out = publicNumbersOf(numbers);
    return KSV_OK;
}

uint32_t devicePublicFromNumbers(const PublicNumbers &numbers, uint8_t *devicePublic) {
    BnHandle n = bnFrom(numbers.modulus.data(), numbers.modulus.size());
    BnHandle e = bnFrom(numbers.exponent.data(), numbers.exponent.size());
    if (!n || !e) return KSV_E_NO_MEMORY;
    return kestrune::devframe::encodeRsaPublicRecord(n.get(), e.get(), devicePublic);
}

uint32_t privateNumbersFromImport(const uint8_t *imported, const Bytes *expectedModulus, PrivateNumbers &out) {
    BnHandle expected;
    if (expectedModulus) {
        // Without an expected modulus this stays null, and the null is what
        // completeImportedRsaPrivate receives.
        expected = bnFrom(expectedModulus->data(), expectedModulus->size());
        if (!expected) return KSV_E_NO_MEMORY;
    }
    SecretBytes complete;
    if (const uint32_t status =
            kestrune::devframe::completeImportedRsaPrivate(nullptr, imported, expected.get(), complete);
        status != KSV_OK)
        return status;
    RsaNumbers numbers;
    if (const uint32_t status = kestrune::devframe::decodeRsaPrivateRecord(complete.data(), numbers); status != KSV_OK)
        return status;
    PrivateNumbers result;
    result.modulus = bytesOf(numbers.n.get());
    result.exponent = bytesOf(numbers.e.get());
    result.d = secretOf(numbers.d.get());
    result.p = secretOf(numbers.p.get());
    result.q = secretOf(numbers.q.get());
    result.dp = secretOf(numbers.dp.get());
    result.dq = secretOf(numbers.dq.get());
    result.qinv = secretOf(numbers.qinv.get());
    // secretOf returns an empty value only on failure, so one check after all six conversions is
    // enough.
    if (result.d.empty() || result.p.empty() || result.q.empty() || result.dp.empty() || result.dq.empty() ||
        result.qinv.empty())
        return KSV_E_NO_MEMORY;
    out = std::move(result);
    return KSV_OK;
}

uint32_t publicRsa(bool encrypt, const PublicNumbers &numbers, const uint8_t *in, uint32_t inLen, SecretBytes &out) {
    RsaNumbers publicNumbers;
    publicNumbers.n = bnFrom(numbers.modulus.data(), numbers.modulus.size());
    publicNumbers.e = bnFrom(numbers.exponent.data(), numbers.exponent.size());
    if (!publicNumbers.n || !publicNumbers.e) return KSV_E_NO_MEMORY;
    PkeyHandle key;
    if (const uint32_t status = kestrune::devframe::rsaKeyFromNumbers(nullptr, publicNumbers, key); status != KSV_OK)
        return status;
    const auto modulusBytes = static_cast<uint32_t>(EVP_PKEY_get_size(key.get()));
    // Block type 2 padding takes at least 11 bytes: with a 256-byte modulus, up to 245 bytes can
    // be encrypted. A block to recover must be exactly 256.
    if (encrypt ? inLen > modulusBytes - 11 : inLen != modulusBytes) return KSV_E_BAD_DATA;
    PkeyCtxHandle ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx) return KSV_E_NO_MEMORY;
    // Recovery uses the verify-recover operation, since the public key undoes a private-key block;
    // with no digest set, it returns the whole message inside the padding.
    const int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_verify_recover_init(ctx.get());
    if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return KSV_E_CRYPTO;
    SecretBytes result(modulusBytes);
    size_t resultLen = result.size();
    const int rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), result.data(), &resultLen, in, inLen)
                           : EVP_PKEY_verify_recover(ctx.get(), result.data(), &resultLen, in, inLen);
    // A failed recovery is put down to the input, such as a block whose padding does not fit this
    // key.
    if (rc != 1) return encrypt ? KSV_E_CRYPTO : KSV_E_BAD_DATA;
    // A recovered message is shorter than the modulus-sized buffer; an encrypted block fills it.
    shrinkTo(result, resultLen);
    out = std::move(result);
    return KSV_OK;
}

}  // namespace ksvp11
