// The software token's cryptography over OpenSSL 3: PIN derivation, sealing
// of secrets at rest, RSA key objects and operations, and the ciphers.
//
// The token keeps its own OpenSSL library context with the default and the
// legacy provider (RC4 lives in the legacy one), so that the host process's
// default context is left as the host set it up.
#pragma once

#include "common/openssl.h"
#include "common/secret.h"
#include "devframe/backend.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace ksvsoft {

using Bytes = std::vector<uint8_t>;

namespace common = kestrune::common;
namespace devframe = kestrune::devframe;

// Bytes that hold a secret: wiped when they go away, and on every resize.
using SecretBytes = common::SecretBytes;

using PkeyHandle = common::EvpPkeyPtr;
using CipherCtxHandle = common::EvpCipherCtxPtr;

inline constexpr size_t kTokenKeySize = 32;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kVerifierSize = 32;
// How a PIN is stretched. Every verifier keeps its own parameters, so that
// a store made with one choice still opens after the next one.
enum class KdfKind : uint32_t { Pbkdf2 = 1, Scrypt = 2 };
struct KdfParams {
    KdfKind kind = KdfKind::Scrypt;
    uint64_t cost = 0;  // PBKDF2: iterations; scrypt: N, a power of two
    uint32_t blockSize = 0;    // scrypt's r
    uint32_t parallelism = 0;  // scrypt's p
};

// What stores of schema version 2 and older used for every verifier.
inline constexpr uint32_t kLegacyPinIterations = 100000;
// The cost of new verifiers as log2 of scrypt's N: 2^17 with r = 8 takes
// 128 MiB and most of a second of one core for each guess.
inline constexpr uint32_t kDefaultKdfCost = 17;
inline constexpr uint32_t kMinKdfCost = 1;
inline constexpr uint32_t kMaxKdfCost = 20;

// The token's OpenSSL library context; null if it could not be set up.
[[nodiscard]] OSSL_LIB_CTX *libraryContext();
// Free the library context: only when the token is unloaded and no operation
// is inside it (nothing frees it at process exit).
void releaseLibraryContext();

[[nodiscard]] bool randomBytes(uint8_t *out, size_t size);
[[nodiscard]] Bytes randomBytes(size_t size);
[[nodiscard]] uint64_t randomStamp();

// scrypt at cost 2^logCost (r = 8, p = 1); logCost must lie in
// [kMinKdfCost, kMaxKdfCost].
[[nodiscard]] KdfParams scryptParams(uint32_t logCost);
// Parameters as read from a store: a known KDF whose run ends in bounded
// time and memory. Anything else is refused, never run.
[[nodiscard]] bool saneKdfParams(const KdfParams &params);

// What a PIN derives under its salt: a verifier to compare and a key that
// protects what the PIN opens. Both come from one KDF run.
struct PinKeys {
    SecretBytes verifier;
    SecretBytes wrappingKey;
};
[[nodiscard]] bool derivePinKeys(const uint8_t *pin, uint32_t pinLen, const Bytes &salt, const KdfParams &params,
                                 PinKeys &out);
[[nodiscard]] bool sameBytes(const uint8_t *a, const uint8_t *b, size_t size);

// AES-256-GCM: nonce, ciphertext, tag; `aad` binds the sealed bytes to where
// they are kept. unseal() fails on any change.
[[nodiscard]] bool seal(const SecretBytes &key, const uint8_t *plain, size_t plainLen, const Bytes &aad, Bytes &out);
[[nodiscard]] bool unseal(const SecretBytes &key, const Bytes &sealed, const Bytes &aad, SecretBytes &out);

// Each PIN's own X25519 key pair: its private half is sealed under the
// PIN's wrapping key, its public half wraps the token key. So a change of one
// PIN wraps a new token key for the other PIN without that PIN's text.
inline constexpr size_t kPinPublicKeySize = 32;
struct PinKeyPair {
    Bytes publicKey;
    SecretBytes privateKey;
};
[[nodiscard]] bool generatePinKeyPair(PinKeyPair &out);
// Seals `secret` for the holder of `publicKey`: an ephemeral X25519 key, HKDF-
// SHA256 over the shared secret, AES-256-GCM. `out` is the ephemeral public
// key followed by the sealed bytes.
[[nodiscard]] bool wrapForPublicKey(const Bytes &publicKey, const SecretBytes &secret, const Bytes &aad, Bytes &out);
[[nodiscard]] bool unwrapWithPrivateKey(const SecretBytes &privateKey, const Bytes &wrapped, const Bytes &aad,
                                        SecretBytes &out);

// RSA keys in the device forms (264-byte public key, 1160-byte private key).
// Each returns a device status.
[[nodiscard]] uint32_t generateRsaKey(uint32_t bits, PkeyHandle &out);
// The record's key in the token's library context (the frame's
// devframe/rsa_record.h reads, checks and writes the records).
[[nodiscard]] uint32_t publicKeyFromDevice(const uint8_t *devicePublic, PkeyHandle &out);
// A private key from the complete record (modulus and exponent filled in).
[[nodiscard]] uint32_t privateKeyFromDevice(const uint8_t *devicePrivate, PkeyHandle &out);

using kestrune::devframe::RsaOperation;
// PKCS#1 v1.5: encryption pads with block type 2 (public) or 1 (private);
// decryption strips it. Bad padding or length: KSV_E_BAD_DATA.
[[nodiscard]] uint32_t rsaOperation(RsaOperation operation, EVP_PKEY *key, const uint8_t *in, uint32_t inLen,
                                    SecretBytes &out);
[[nodiscard]] uint32_t rsaModulusBytes(EVP_PKEY *key);

// A cipher context for a selector and key, in `out` with the cipher's block
// size. The status says why nothing was made: KSV_E_UNSUPPORTED for a
// selector the token does not know, KSV_E_BAD_DATA for a key length the
// selector does not take.
[[nodiscard]] uint32_t makeCipher(uint32_t selector, const uint8_t *key, uint32_t keyLen, uint32_t direction,
                                  CipherCtxHandle &out, uint32_t &blockSize);

}  // namespace ksvsoft
