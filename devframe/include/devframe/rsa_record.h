// The device's RSA key records (the 264-byte public and the 1160-byte
// private layout of ksv_api.h) read into OpenSSL numbers and keys, and written
// from them, with the checks every device makes of a record it is given.
#pragma once

#include <ksv_api.h>

#include "devframe/results.h"

#include "common/openssl.h"
#include "common/secret.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>

namespace kestrune::devframe {

// An RSA key's numbers, each cleared when freed. A public key has n and e
// only; a private one has them all.
struct RsaNumbers {
    common::SecretBignumPtr n, e, d, p, q, dp, dq, qinv;
};

// The key sizes a record may carry: 512 to 2048 bits, a multiple of 16.
[[nodiscard]] bool validRsaBits(uint32_t bits);

// The numbers of a public record: its size valid, the exponent odd, the
// modulus odd and of exactly the record's bits. KSV_E_BAD_DATA otherwise.
[[nodiscard]] uint32_t decodeRsaPublicRecord(const uint8_t *record, RsaNumbers &out);

// The numbers of a complete private record: its size valid; n, d, p and q
// not zero. KSV_E_BAD_DATA otherwise.
[[nodiscard]] uint32_t decodeRsaPrivateRecord(const uint8_t *record, RsaNumbers &out);

// A key of the numbers (a key pair where d is present) in `context`, by the
// kit's RSA key manager. KSV_E_BAD_DATA where OpenSSL refuses the numbers.
[[nodiscard]] uint32_t rsaKeyFromNumbers(OSSL_LIB_CTX *context, const RsaNumbers &numbers, common::EvpPkeyPtr &out);

// A private record as a caller imports it (its modulus and exponent fields
// may be zero) made complete: the modulus p*q, of exactly the record's bits,
// and the exponent 65537. The modulus must be `expectedModulus` where one is
// given, else the record's own modulus field where that is not zero (the
// whole field: the number from its start, zeros after). The numbers must make
// a working key pair. KSV_E_BAD_DATA for any record that does not.
[[nodiscard]] uint32_t completeImportedRsaPrivate(OSSL_LIB_CTX *context, const uint8_t *imported,
                                                  const BIGNUM *expectedModulus, common::SecretBytes &complete);

// KSV_WritePub's arguments: the key path and the record as
// parseKeyRecordArguments, then the record's numbers as decodeRsaPublicRecord.
[[nodiscard]] uint32_t parsePublicKeyWriteArguments(const KSV_ObjectPath *path, const uint8_t *record, KeyPath &key,
                                                    RsaNumbers &numbers);

// The public record of n and e: the size valid, e no wider than its field
// (KSV_E_BAD_DATA otherwise). Nothing is written on a refusal.
[[nodiscard]] uint32_t encodeRsaPublicRecord(const BIGNUM *n, const BIGNUM *e, uint8_t *record);
// The same of a key's public numbers (KSV_E_CRYPTO where the key has none).
[[nodiscard]] uint32_t encodeRsaPublicRecord(EVP_PKEY *key, uint8_t *record);
// The complete private record of a key pair.
[[nodiscard]] uint32_t encodeRsaPrivateRecord(EVP_PKEY *key, common::SecretBytes &record);

}  // namespace kestrune::devframe
