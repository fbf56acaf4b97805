// RSA in software where the device structures meet PKCS#11 attributes, and
// the public-key operations (a public key needs no token).
#ifndef KSV_PKCS11_RSA_KEYS_H
#define KSV_PKCS11_RSA_KEYS_H

#include "common/openssl.h"
#include "devframe/rsa_record.h"
#include "p11_device.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

namespace ksvp11 {

using PkeyHandle = kestrune::common::EvpPkeyPtr;

// A public key's numbers as PKCS#11 holds them: big-endian, no leading zeros.
struct PublicNumbers {
    Bytes modulus;
    Bytes exponent;
};

// The numbers of a 264-byte device public key, checked as the frame checks
// every public record (devframe/rsa_record.h).
[[nodiscard]] uint32_t publicNumbersFromDevice(const uint8_t *devicePublic, PublicNumbers &out);
// The same of numbers the frame has read.
PublicNumbers publicNumbersOf(const kestrune::devframe::RsaNumbers &numbers);
// The 264-byte device form of a public key's numbers.
[[nodiscard]] uint32_t devicePublicFromNumbers(const PublicNumbers &numbers, uint8_t *devicePublic);

// The numbers of an imported private key (the 1160-byte form, its modulus
// zero or given): the modulus computed from p and q, the exponent 65537,
// checked against `expectedModulus` where one is known, else against the
// modulus the record gives, and as a working pair.
struct PrivateNumbers {
    Bytes modulus;
    Bytes exponent;
    SecretBytes d, p, q, dp, dq, qinv;
};
[[nodiscard]] uint32_t privateNumbersFromImport(const uint8_t *imported, const Bytes *expectedModulus,
                                                PrivateNumbers &out);

// PKCS#1 v1.5 with a public key: encrypt pads with block type 2, decrypt
// recovers a block type 1 message.
[[nodiscard]] uint32_t publicRsa(bool encrypt, const PublicNumbers &key, const uint8_t *in, uint32_t inLen,
                                 SecretBytes &out);

// Big-endian bytes without leading zeros (a zero keeps one byte).
Bytes trimmed(const uint8_t *bytes, size_t size);

}  // namespace ksvp11

#endif
