/*
 * Converts RSA key records to BIGNUMs and OpenSSL keys, and back. Decoding reads the bit size
 * first, because it sets how many bytes of the modulus and private fields count; rsaKeyFromNumbers
 * hands the numbers to OpenSSL, and the encoders ask a key for its numbers and lay them out at the
 * same offsets. Importing a private record joins these steps: it rebuilds the modulus and
 * exponent, decodes the result and has OpenSSL check the pair. A record, a set of numbers or an
 * OpenSSL key is handed out only once its checks have passed.
 */
#include "devframe/rsa_record.h"

#include "common/endian.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <cstring>

namespace kestrune::devframe {
namespace {

using BnHandle = common::SecretBignumPtr;
using common::SecretBytes;

constexpr uint32_t kMinBits = 512;
// Tied to the width of the modulus field, so a size that passes validRsaBits cannot make bits / 8
// run past that field.
constexpr uint32_t kMaxBits = KSV_RSA_MODULUS_FIELD_SIZE * 8;
constexpr size_t kExponentField = KSV_RSA_EXPONENT_FIELD_SIZE;
constexpr size_t kModulusField = KSV_RSA_MODULUS_FIELD_SIZE;

BnHandle bnFrom(const uint8_t *bytes, size_t size) { return BnHandle(BN_bin2bn(bytes, static_cast<int>(size), nullptr)); }

// A private number: a secure BIGNUM, whose words OpenSSL keeps apart and
// wipes, and which a parameter builder copies into its secure block.
BnHandle secretFrom(const uint8_t *bytes, size_t size) {
    BnHandle bn(BN_secure_new());
    if (!bn || BN_bin2bn(bytes, static_cast<int>(size), bn.get()) == nullptr) return nullptr;
    return bn;
}

// Writes `bn` big-endian, padded with leading zeros to `size` bytes.
bool bnToField(const BIGNUM *bn, uint8_t *field, size_t size) {
    // BN_bn2binpad answers -1 for a number wider than the field, so such a number is refused, not
    // truncated. A null `bn` is refused too, which lets callers pass a failed lookup.
    return bn && BN_bn2binpad(bn, field, static_cast<int>(size)) == static_cast<int>(size);
}

BnHandle keyNumber(EVP_PKEY *key, const char *name) {
    BIGNUM *bn = nullptr;
    // With `bn` null on entry OpenSSL allocates the number, and the handle returned below takes
    // over freeing it.
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
    return BnHandle(bn);
}

// ORs the bytes together and tests once at the end, so the loop runs its full length whatever the
// bytes hold.
bool allZero(const uint8_t *bytes, size_t size) {
    uint8_t any = 0;
    for (size_t i = 0; i < size; ++i) any |= bytes[i];
    return any == 0;
}

}  // namespace

// A multiple of 16 makes both bits / 8 and bits / 16 whole bytes: 1024 bits give a 128-byte
// modulus and 64-byte primes.
bool validRsaBits(uint32_t bits) { return bits >= kMinBits && bits <= kMaxBits && bits % 16 == 0; }

uint32_t decodeRsaPublicRecord(const uint8_t *record, RsaNumbers &out) {
    const uint32_t bits = common::loadU32(record + KSV_RSA_PUBLIC_BITS_OFFSET);
    if (!validRsaBits(bits)) return KSV_E_BAD_DATA;
    BnHandle e = bnFrom(record + KSV_RSA_PUBLIC_EXPONENT_OFFSET, kExponentField);
    // The number sits at the start of its field: for 1024 bits only the first 128 bytes are read,
    // and what follows them is not looked at.
    BnHandle n = bnFrom(record + KSV_RSA_PUBLIC_MODULUS_OFFSET, bits / 8);
    if (!e || !n) return KSV_E_NO_MEMORY;
    // An exact bit count means the top bit of the first modulus byte is set, so a record cannot
    // claim a larger size than its modulus has.
    if (BN_is_zero(e.get()) || !BN_is_odd(e.get()) || BN_num_bits(n.get()) != static_cast<int>(bits) ||
        !BN_is_odd(n.get()))
        return KSV_E_BAD_DATA;
    // Drops private numbers left from an earlier use of `out`; a stale d would make
    // rsaKeyFromNumbers build a key pair.
    out = RsaNumbers{};
    out.n = std::move(n);
    out.e = std::move(e);
    return KSV_OK;
}

uint32_t decodeRsaPrivateRecord(const uint8_t *record, RsaNumbers &out) {
    const uint32_t bits = common::loadU32(record + KSV_RSA_PRIVATE_BITS_OFFSET);
    if (!validRsaBits(bits)) return KSV_E_BAD_DATA;
    const size_t full = bits / 8;
    const size_t half = bits / 16;
    // Filled locally, so a refusal leaves `out` as it was and frees whatever was read so far.
    RsaNumbers numbers;
    numbers.e = bnFrom(record + KSV_RSA_PRIVATE_EXPONENT_OFFSET, kExponentField);
    numbers.n = bnFrom(record + KSV_RSA_PRIVATE_MODULUS_OFFSET, full);
    numbers.d = secretFrom(record + KSV_RSA_PRIVATE_PRIVATE_EXPONENT_OFFSET, full);
    numbers.p = secretFrom(record + KSV_RSA_PRIVATE_PRIME1_OFFSET, half);
    numbers.q = secretFrom(record + KSV_RSA_PRIVATE_PRIME2_OFFSET, half);
    numbers.dp = secretFrom(record + KSV_RSA_PRIVATE_EXPONENT1_OFFSET, half);
    numbers.dq = secretFrom(record + KSV_RSA_PRIVATE_EXPONENT2_OFFSET, half);
    numbers.qinv = secretFrom(record + KSV_RSA_PRIVATE_COEFFICIENT_OFFSET, half);
    if (!numbers.e || !numbers.n || !numbers.d || !numbers.p || !numbers.q || !numbers.dp || !numbers.dq ||
        !numbers.qinv)
        return KSV_E_NO_MEMORY;
    // Only zeros are caught here. Whether the numbers belong together is settled later, by the
    // pairwise check in completeImportedRsaPrivate.
    if (BN_is_zero(numbers.n.get()) || BN_is_zero(numbers.d.get()) || BN_is_zero(numbers.p.get()) ||
        BN_is_zero(numbers.q.get()))
        return KSV_E_BAD_DATA;
    out = std::move(numbers);
    return KSV_OK;
}

uint32_t parsePublicKeyWriteArguments(const KSV_ObjectPath *path, const uint8_t *record, KeyPath &key,
                                      RsaNumbers &numbers) {
    // Must come first: it refuses a null record, which decodeRsaPublicRecord would read from
    // without a check.
    if (const uint32_t status = parseKeyRecordArguments(path, record, key); status != KSV_OK) return status;
    return decodeRsaPublicRecord(record, numbers);
}

uint32_t rsaKeyFromNumbers(OSSL_LIB_CTX *context, const RsaNumbers &numbers, common::EvpPkeyPtr &out) {
    // A parameter block may carry the private numbers: its owner wipes it
    // before it goes back to the heap.
    common::OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld) return KSV_E_NO_MEMORY;
    // The presence of d alone selects a key pair, and the five other private numbers must then be
    // present as well.
    const bool keyPair = numbers.d != nullptr;
    // The builder keeps references to the BIGNUMs until OSSL_PARAM_BLD_to_param copies their
    // values, so `numbers` must stay alive and unchanged up to that call.
    bool ok = OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, numbers.n.get()) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, numbers.e.get()) == 1;
    if (ok && keyPair) {
        ok = OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, numbers.d.get()) == 1 &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, numbers.p.get()) == 1 &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, numbers.q.get()) == 1 &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, numbers.dp.get()) == 1 &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, numbers.dq.get()) == 1 &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, numbers.qinv.get()) == 1;
    }
    if (!ok) return KSV_E_CRYPTO;
    common::OsslParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return KSV_E_NO_MEMORY;
    common::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(context, common::kRsaKeyManager, nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return KSV_E_CRYPTO;
    EVP_PKEY *key = nullptr;
    // The selection has to match what was pushed above: a key pair with the private numbers, a
    // public key with n and e alone.
    if (EVP_PKEY_fromdata(ctx.get(), &key, keyPair ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return KSV_E_BAD_DATA;
    out.reset(key);
    return KSV_OK;
}

// Computes n from the primes, writes it and the fixed exponent into a copy of the record, then
// tests that copy as a key. The caller's bytes are not changed, and `complete` is assigned last.
uint32_t completeImportedRsaPrivate(OSSL_LIB_CTX *context, const uint8_t *imported, const BIGNUM *expectedModulus,
                                    SecretBytes &complete) {
    const uint32_t bits = common::loadU32(imported + KSV_RSA_PRIVATE_BITS_OFFSET);
    if (!validRsaBits(bits)) return KSV_E_BAD_DATA;
    const size_t full = bits / 8;
    const size_t half = bits / 16;
    BnHandle p = secretFrom(imported + KSV_RSA_PRIVATE_PRIME1_OFFSET, half);
    BnHandle q = secretFrom(imported + KSV_RSA_PRIVATE_PRIME2_OFFSET, half);
    BnHandle n(BN_new());
    common::BnCtxPtr bnCtx(BN_CTX_secure_new());
    if (!p || !q || !n || !bnCtx) return KSV_E_NO_MEMORY;
    if (BN_is_zero(p.get()) || BN_is_zero(q.get()) || BN_mul(n.get(), p.get(), q.get(), bnCtx.get()) != 1)
        return KSV_E_BAD_DATA;
    // Two primes of half the size can give a product one bit short. In small numbers, 131 and 131
    // have 8 bits each but multiply to 17161, which has 15 bits, while 193 times 193 is 37249,
    // which has 16.
    if (BN_num_bits(n.get()) != static_cast<int>(bits)) return KSV_E_BAD_DATA;
    SecretBytes record(imported, KSV_RSA_PRIVATE_KEY_SIZE);
    uint8_t *modulusField = record.data() + KSV_RSA_PRIVATE_MODULUS_OFFSET;
    static constexpr uint8_t kExponent65537[kExponentField] = {0x00, 0x01, 0x00, 0x01};  // big-endian
    std::memcpy(record.data() + KSV_RSA_PRIVATE_EXPONENT_OFFSET, kExponent65537, kExponentField);
    // Clears the whole field because bnToField writes only `full` bytes: at 1024 bits the last 128
    // of 256 stay zero. The comparison of whole fields below relies on this.
    std::memset(modulusField, 0, kModulusField);
    if (!bnToField(n.get(), modulusField, full)) return KSV_E_CRYPTO;
    // With an expected modulus the record's own modulus field is not consulted, only replaced.
    if (expectedModulus) {
        if (BN_cmp(n.get(), expectedModulus) != 0) return KSV_E_BAD_DATA;
    } else {
        const uint8_t *given = imported + KSV_RSA_PRIVATE_MODULUS_OFFSET;
        if (!allZero(given, kModulusField) && std::memcmp(given, modulusField, kModulusField) != 0)
            return KSV_E_BAD_DATA;
    }
    // The numbers must make a working key pair.
    RsaNumbers numbers;
    // Decodes the rebuilt copy, not the import, so the numbers tested are the ones handed back. A
    // zero d is refused here.
    if (const uint32_t status = decodeRsaPrivateRecord(record.data(), numbers); status != KSV_OK) return status;
    common::EvpPkeyPtr key;
    if (const uint32_t status = rsaKeyFromNumbers(context, numbers, key); status != KSV_OK) return status;
    common::EvpPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(context, key.get(), nullptr));
    // Building the key does not prove that its halves match; this check ties d to n and e.
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return KSV_E_BAD_DATA;
    complete = std::move(record);
    return KSV_OK;
}

uint32_t encodeRsaPublicRecord(const BIGNUM *n, const BIGNUM *e, uint8_t *record) {
    const auto bits = static_cast<uint32_t>(BN_num_bits(n));
    // Checked before anything is written: the size bounds the modulus bytes, and the exponent must
    // fit its field.
    if (!validRsaBits(bits) || BN_num_bytes(e) > static_cast<int>(kExponentField)) return KSV_E_BAD_DATA;
    // Starts as zeros, so the modulus field's tail is zero for sizes below the maximum.
    uint8_t built[KSV_RSA_PUBLIC_KEY_SIZE] = {};
    common::storeU32(built + KSV_RSA_PUBLIC_BITS_OFFSET, bits);
    if (!bnToField(e, built + KSV_RSA_PUBLIC_EXPONENT_OFFSET, kExponentField) ||
        !bnToField(n, built + KSV_RSA_PUBLIC_MODULUS_OFFSET, bits / 8))
        return KSV_E_CRYPTO;
    std::memcpy(record, built, sizeof built);
    return KSV_OK;
}

uint32_t encodeRsaPublicRecord(EVP_PKEY *key, uint8_t *record) {
    BnHandle n = keyNumber(key, OSSL_PKEY_PARAM_RSA_N);
    BnHandle e = keyNumber(key, OSSL_PKEY_PARAM_RSA_E);
    // The overload called below takes the sizes of both numbers without a null check.
    if (!n || !e) return KSV_E_CRYPTO;
    return encodeRsaPublicRecord(n.get(), e.get(), record);
}

uint32_t encodeRsaPrivateRecord(EVP_PKEY *key, SecretBytes &record) {
    BnHandle n = keyNumber(key, OSSL_PKEY_PARAM_RSA_N);
    BnHandle e = keyNumber(key, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e) return KSV_E_CRYPTO;
    const auto bits = static_cast<uint32_t>(BN_num_bits(n.get()));
    if (!validRsaBits(bits)) return KSV_E_BAD_DATA;
    const size_t full = bits / 8;
    const size_t half = bits / 16;
    // The private numbers are asked for into buffers of our own, wiped on
    // every path (EVP_PKEY_get_bn_param would pass each through a scratch
    // buffer of its own), and written into the record through secure BIGNUMs.
    struct Field {
        const char *name;
        size_t offset;
        size_t size;
    };
    // The index ties three things together: entry i here, params[i] and slot i of the scratch
    // buffer. `size` is the width in the record, not in the scratch buffer.
    const Field fields[] = {{OSSL_PKEY_PARAM_RSA_D, KSV_RSA_PRIVATE_PRIVATE_EXPONENT_OFFSET, full},
                            {OSSL_PKEY_PARAM_RSA_FACTOR1, KSV_RSA_PRIVATE_PRIME1_OFFSET, half},
                            {OSSL_PKEY_PARAM_RSA_FACTOR2, KSV_RSA_PRIVATE_PRIME2_OFFSET, half},
                            {OSSL_PKEY_PARAM_RSA_EXPONENT1, KSV_RSA_PRIVATE_EXPONENT1_OFFSET, half},
                            {OSSL_PKEY_PARAM_RSA_EXPONENT2, KSV_RSA_PRIVATE_EXPONENT2_OFFSET, half},
                            {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, KSV_RSA_PRIVATE_COEFFICIENT_OFFSET, half}};
    constexpr size_t kFieldCount = sizeof fields / sizeof fields[0];
    // Room for a number as long as the modulus, whatever the field's size.
    const size_t room = full + 8;
    // One slot of `room` bytes for each field: at 2048 bits, 256 + 8 = 264 bytes a slot, 1584 for
    // the six.
    SecretBytes scratch(room * kFieldCount);
    OSSL_PARAM params[kFieldCount + 1];
    for (size_t i = 0; i < kFieldCount; ++i)
        params[i] = OSSL_PARAM_construct_BN(fields[i].name, scratch.data() + i * room, room);
    // OpenSSL walks the array up to this end marker, hence the one extra element.
    params[kFieldCount] = OSSL_PARAM_construct_end();
    if (EVP_PKEY_get_params(key, params) != 1) return KSV_E_CRYPTO;

    SecretBytes built(KSV_RSA_PRIVATE_KEY_SIZE);
    uint8_t *out = built.data();
    common::storeU32(out + KSV_RSA_PRIVATE_BITS_OFFSET, bits);
    if (!bnToField(e.get(), out + KSV_RSA_PRIVATE_EXPONENT_OFFSET, kExponentField) ||
        !bnToField(n.get(), out + KSV_RSA_PRIVATE_MODULUS_OFFSET, full))
        return KSV_E_CRYPTO;
    for (size_t i = 0; i < kFieldCount; ++i) {
        // The request can succeed with a parameter left unfilled, so each one is checked before
        // its slot is read.
        if (!OSSL_PARAM_modified(&params[i])) return KSV_E_CRYPTO;
        BnHandle number(BN_secure_new());
        // OSSL_PARAM_get_BN fills the BIGNUM it is pointed at; given a null target it would
        // allocate an ordinary one instead of the secure one.
        BIGNUM *target = number.get();
        if (!number || OSSL_PARAM_get_BN(&params[i], &target) != 1 ||
            !bnToField(number.get(), out + fields[i].offset, fields[i].size))
            return KSV_E_CRYPTO;
    }
    // Reached only with every field written, so a failure above leaves the caller's `record` as it
    // was.
    record = std::move(built);
    return KSV_OK;
}

}  // namespace kestrune::devframe
