// The library's RSA key forms (key blobs, the public key structure) and the
// forms other tools speak (PEM and DER through OpenSSL), and the PKCS#1
// DigestInfo that signatures carry.
#pragma once

#include "common.h"

#include "common/openssl.h"
#include "common/secret.h"

#include <openssl/evp.h>

#include <memory>
#include <span>
#include <string>

namespace kestrune::tool {

using EvpKey = common::EvpPkeyPtr;
// Bytes read, from a Bytes or a SecretBytes alike.
using ByteView = std::span<const uint8_t>;

// SHA-256, which the library does not compute: the tool hashes with OpenSSL
// and hands the token the DigestInfo, as for the library's own digests. The
// number is the one the Windows interface gives SHA-256.
constexpr uint32_t kDigestSha256 = 0x800C;
constexpr size_t kSha256Size = 32;
Bytes sha256Of(const Bytes &data);

// How a key file is written: "pem", "der", "blob", or "auto" when reading.
enum class KeyFormat { Auto, Pem, Der, Blob };
KeyFormat keyFormatFromName(const std::string &name);

// An RSA public key of 1024 bits with exponent 65537 from a 148-byte public
// key blob. Throws InputError for anything else.
EvpKey keyFromPublicBlob(ByteView blob);

// The 148-byte public key blob of `key`, naming `algId`.
Bytes publicBlobFromKey(EVP_PKEY *key, uint32_t algId);

// The 516-byte public key structure that the public-key operations take.
Bytes publicStructFromBlob(ByteView blob);

// The 596-byte private key blob of `key`, naming `algId`.
common::SecretBytes privateBlobFromKey(EVP_PKEY *key, uint32_t algId);

// `key`'s public half as PEM ("PUBLIC KEY") or DER (SubjectPublicKeyInfo).
Bytes encodePublicKey(EVP_PKEY *key, KeyFormat format);

// A public key from a file in PEM, DER or blob form, as the 148-byte blob
// with `algId` in its header.
Bytes publicBlobFromFile(ByteView file, KeyFormat format, uint32_t algId);

// A private key from a file in PEM, DER or private key blob form, as the
// 596-byte blob with `algId` in its header.
common::SecretBytes privateBlobFromFile(ByteView file, KeyFormat format, uint32_t algId);

// An RSA public key of any size from a file in PEM, DER or blob form.
EvpKey publicKeyFromFile(ByteView file, KeyFormat format);

// DigestInfo of PKCS#1 for an MD5, SHA-1 or SHA-256 digest.
Bytes digestInfo(uint32_t digestAlgId, const Bytes &digest);

// Checks `signature` over `data` with OpenSSL alone: PKCS#1 v1.5 with the
// digest `digestAlgId`. True if it matches.
bool opensslVerifies(EVP_PKEY *key, uint32_t digestAlgId, const Bytes &data, const Bytes &signature);

}  // namespace kestrune::tool
