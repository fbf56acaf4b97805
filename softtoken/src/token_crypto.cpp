/*
 * Stretches PINs into keys, seals and wraps secrets, and performs RSA and symmetric cipher set-up
 * through OpenSSL 3, fetching algorithms by name from one private library context built on first
 * use. A PIN goes through one slow KDF run and then two HMACs, giving a verifier and a wrapping
 * key. Wrapping for a public key makes a throwaway X25519 pair, agrees on a key and seals with
 * AES-256-GCM; unwrapping repeats the agreement from the other side. RSA keys come from a
 * generator or from decoded device records and are then handed to one operation function. The
 * sealing, wrapping and RSA operation functions fill local buffers and move them to the output
 * only on success.
 */
#include "token_crypto.h"

#include "devframe/rsa_record.h"

#include <ksv_api.h>

#include "common/endian.h"
#include "common/openssl.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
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

using BnHandle = common::SecretBignumPtr;
using PkeyCtxHandle = common::EvpPkeyCtxPtr;
using CipherHandle = common::EvpCipherPtr;
using KdfHandle = common::EvpKdfPtr;
using KdfCtxHandle = common::EvpKdfCtxPtr;

constexpr size_t kX25519KeySize = 32;
// This and the parallelism below are what new scrypt parameters get, not limits: stored parameters
// may differ as long as they stay within the bounds that follow.
constexpr uint32_t kScryptBlockSize = 8;
constexpr uint32_t kScryptParallelism = 1;
// Bounds on what a store may ask of a login: a stored parameter past them
// would make every login run for minutes or take gigabytes.
constexpr uint64_t kMaxPbkdf2Iterations = 10000000;
constexpr uint32_t kMaxScryptBlockSize = 16;
constexpr uint32_t kMaxScryptParallelism = 4;
constexpr uint64_t kMaxScryptMemory = uint64_t{1} << 30;
// Headroom of 64 KiB added to the computed need when the memory limit is handed to scrypt, so that
// the limit is not exact to the byte.
constexpr uint64_t kScryptMemorySlack = uint64_t{1} << 16;

// What one scrypt run holds: its V array and one block per lane.
uint64_t scryptMemory(const KdfParams &params) {
    // The 64-bit factor keeps the product from being computed in 32 bits. With N = 131072, r = 8
    // and p = 1 it is 1024 * 131075 = 134220800 bytes, 128 MiB plus 3 KiB. Check the ranges of the
    // parameters first, since an unbounded cost could wrap the result.
    return uint64_t{128} * params.blockSize * (params.cost + params.parallelism + 2);
}

// The nonce length GCM takes by default, so seal() and unseal() never set one. Another value would
// need an explicit length call in both, and would shift the layout of sealed bytes already stored.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// The RSA key manager of the token's library context, by its identifier
// (the kit says why).
using kestrune::common::kRsaKeyManager;

// The token's own library context. It has no destructor on purpose: an exit
// handler would free it under threads that are still signing while the
// process exits. Unloading the token frees it (releaseLibraryContext), once
// no operation is inside the token any more; at exit the process takes it.
struct Context {
    Context() {
        lib = OSSL_LIB_CTX_new();
        if (lib) {
            // Loading any provider explicitly stops OpenSSL from falling back to the default one
            // in this context, so it is loaded by name too. A failed load is not reported here; it
            // shows later as a failed fetch.
            defaultProvider = OSSL_PROVIDER_load(lib, "default");
            // Without the legacy provider only RC4 is missing.
            legacyProvider = OSSL_PROVIDER_load(lib, "legacy");
        }
        // Set last, so that release() acts only on a context whose construction has finished.
        built.store(true);
    }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    void release() {
        // The exchange lets just one caller do the freeing, and makes a second call do nothing.
        // Providers are unloaded before the context they were loaded into.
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
// Stops the build if a new member brings a destructor: the static in context() would then be
// destroyed by an exit handler.
static_assert(std::is_trivially_destructible_v<Context>);

Context &context() {
    // Built by whichever thread calls first, while others wait for it. It is not rebuilt after
    // release(), so libraryContext() returns null from then on.
    static Context ctx;
    return ctx;
}

bool stretchPin(const uint8_t *pin, uint32_t pinLen, const Bytes &salt, const KdfParams &params,
                SecretBytes &master) {
    // Must come before the branches: the limit of 10000000 iterations is what lets the cost fit an
    // int below, and it keeps the scrypt memory sum from overflowing.
    if (!saneKdfParams(params)) return false;
    static const uint8_t kEmpty = 0;
    // `pin` is not used when the length is 0, so it may be null then. The stand-by byte only
    // supplies a valid address; with length 0 it does not enter the hash.
    const uint8_t *password = pinLen ? pin : &kEmpty;
    if (params.kind == KdfKind::Pbkdf2) {
        // The size `master` has on entry decides how many bytes are derived, here and in the
        // scrypt branch.
        return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password), static_cast<int>(pinLen), salt.data(),
                                 static_cast<int>(salt.size()), static_cast<int>(params.cost), EVP_sha256(),
                                 static_cast<int>(master.size()), master.data()) == 1;
    }
    KdfHandle kdf(EVP_KDF_fetch(libraryContext(), "SCRYPT", nullptr));
    if (!kdf) return false;
    KdfCtxHandle ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return false;
    // OSSL_PARAM entries hold addresses, not values, so these copies must outlive the derive call,
    // and their widths must match the construct functions used.
    uint64_t n = params.cost;
    uint32_t r = params.blockSize;
    uint32_t p = params.parallelism;
    uint64_t maxMemory = scryptMemory(params) + kScryptMemorySlack;
    OSSL_PARAM settings[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<uint8_t *>(password), pinLen),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxMemory),
        OSSL_PARAM_construct_end()};
    return EVP_KDF_derive(ctx.get(), master.data(), master.size(), settings) == 1;
}

// X25519 between `privateKey` and `peerPublic`, stretched with HKDF-SHA256
// over both public halves (sender's first) into an AES-256 key.
bool agreedKey(const SecretBytes &privateKey, const Bytes &peerPublic, const Bytes &senderPublic,
               const Bytes &recipientPublic, SecretBytes &out) {
    // Both ends call this with their own private key and the other's public key. The last two
    // public keys are given in the same roles by both, which is what makes the results equal.
    PkeyHandle own(EVP_PKEY_new_raw_private_key_ex(libraryContext(), "X25519", nullptr, privateKey.data(),
                                                   privateKey.size()));
    PkeyHandle peer(
        EVP_PKEY_new_raw_public_key_ex(libraryContext(), "X25519", nullptr, peerPublic.data(), peerPublic.size()));
    if (!own || !peer) return false;
    PkeyCtxHandle derive(EVP_PKEY_CTX_new_from_pkey(libraryContext(), own.get(), nullptr));
    // The final 1 asks OpenSSL to validate the peer key before it is accepted.
    if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 || EVP_PKEY_derive_set_peer_ex(derive.get(), peer.get(), 1) != 1)
        return false;
    SecretBytes shared(kX25519KeySize);
    size_t sharedLen = shared.size();
    if (EVP_PKEY_derive(derive.get(), shared.data(), &sharedLen) != 1 || sharedLen != shared.size()) return false;
    // The salt is 64 bytes, the ephemeral key followed by the recipient's. Swapping the halves on
    // one side only would give a different key and make unseal() fail.
    Bytes salt = senderPublic;
    salt.insert(salt.end(), recipientPublic.begin(), recipientPublic.end());
    KdfHandle kdf(EVP_KDF_fetch(libraryContext(), "HKDF", nullptr));
    if (!kdf) return false;
    KdfCtxHandle ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return false;
    // Part of the derivation: changing the text makes every earlier wrapped secret unopenable. The
    // length passed below leaves out the terminating zero.
    static const char kInfo[] = "ksv-soft token key wrap";
    // A writable array because the construct function takes a non-const pointer; its size argument
    // of 0 means the length is taken from the string.
    char digest[] = "SHA256";
    OSSL_PARAM settings[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(), shared.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(kInfo), sizeof kInfo - 1),
        OSSL_PARAM_construct_end()};
    SecretBytes key(kTokenKeySize);
    if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), settings) != 1) return false;
    out = std::move(key);
    return true;
}

}  // namespace

OSSL_LIB_CTX *libraryContext() { return context().lib; }

// Keys and contexts made from the library context have to be gone first; the unload path destroys
// the token state before it calls this.
void releaseLibraryContext() { context().release(); }

bool randomBytes(uint8_t *out, size_t size) {
    // An empty request succeeds without touching `out`, which may then be null, as the data
    // pointer of an empty vector can be.
    if (size == 0) return true;
    return RAND_bytes_ex(libraryContext(), out, size, 0) == 1;
}

Bytes randomBytes(size_t size) {
    Bytes bytes(size);
    // Failure is reported as an empty vector, so a caller that asked for bytes has to check the
    // size.
    if (!randomBytes(bytes.data(), size)) bytes.clear();
    return bytes;
}

uint64_t randomStamp() {
    uint8_t bytes[8] = {};
    // Returns 0 if no random bytes could be had. The machine's byte order does not matter to the
    // copy below, as the bytes are random anyway.
    if (!randomBytes(bytes, sizeof bytes)) return 0;
    uint64_t stamp = 0;
    std::memcpy(&stamp, bytes, sizeof stamp);
    return stamp & 0x7FFFFFFFFFFFFFFFull;  // fits SQLite's signed integers
}

KdfParams scryptParams(uint32_t logCost) {
    KdfParams params;
    params.kind = KdfKind::Scrypt;
    // A logCost of 17 gives N = 131072. The range is not checked here, and a shift of 64 or more
    // would be undefined; stretchPin() tests the finished parameters before it uses them.
    params.cost = uint64_t{1} << logCost;
    params.blockSize = kScryptBlockSize;
    params.parallelism = kScryptParallelism;
    return params;
}

bool saneKdfParams(const KdfParams &params) {
    switch (params.kind) {
    case KdfKind::Pbkdf2:
        return params.cost >= 1 && params.cost <= kMaxPbkdf2Iterations;
    case KdfKind::Scrypt: {
        const uint64_t n = params.cost;
        // A power of two has a single bit set, so n & (n - 1) is 0: 16 & 15 = 0 passes, 12 & 11 =
        // 8 is refused. Zero would pass that test as well, but the lower bound has already
        // excluded it.
        if (n < (uint64_t{1} << kMinKdfCost) || n > (uint64_t{1} << kMaxKdfCost) || (n & (n - 1)) != 0) return false;
        if (params.blockSize < 1 || params.blockSize > kMaxScryptBlockSize) return false;
        if (params.parallelism < 1 || params.parallelism > kMaxScryptParallelism) return false;
        // Values that are each in range can still be too much together: N = 2^19 with r = 16 and p
        // = 1 needs 1 GiB plus 6 KiB and is refused, while r = 8 needs about half and passes.
        return scryptMemory(params) <= kMaxScryptMemory;
    }
    }
    // Reached by a kind that matches neither enumerator, such as a stored number 3 cast to the
    // type.
    return false;
}

bool derivePinKeys(const uint8_t *pin, uint32_t pinLen, const Bytes &salt, const KdfParams &params, PinKeys &out) {
    // One slow run makes a master secret; the verifier and the wrapping key
    // are drawn from it with HMAC, so that neither costs a defender more than
    // it costs someone testing guesses against the verifier.
    SecretBytes master(32);
    if (!stretchPin(pin, pinLen, salt, params, master)) return false;
    // HMAC keyed with the master secret over a fixed label. Different labels give unrelated keys,
    // so knowing the verifier does not reveal the wrapping key. Both labels must stay as they are
    // for existing PINs to keep working.
    const auto expand = [&](const char *label, SecretBytes &key) {
        key = SecretBytes(32);
        size_t len = 0;
        return EVP_Q_mac(libraryContext(), "HMAC", nullptr, "SHA256", nullptr, master.data(), master.size(),
                         reinterpret_cast<const unsigned char *>(label), std::strlen(label), key.data(), key.size(),
                         &len) != nullptr &&
               len == key.size();
    };
    // If the second expansion fails, the verifier has already been written, so `out` is meaningful
    // only when the result is true.
    return expand("ksv-soft pin verifier", out.verifier) && expand("ksv-soft pin wrapping key", out.wrappingKey);
}

bool generatePinKeyPair(PinKeyPair &out) {
    PkeyHandle key(EVP_PKEY_Q_keygen(libraryContext(), nullptr, "X25519"));
    if (!key) return false;
    PinKeyPair pair;
    pair.publicKey.resize(kPinPublicKeySize);
    pair.privateKey = SecretBytes(kX25519KeySize);
    // Each length holds the buffer's capacity on entry and the bytes written on return, hence the
    // comparison after the calls.
    size_t publicLen = pair.publicKey.size();
    size_t privateLen = pair.privateKey.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pair.publicKey.data(), &publicLen) != 1 ||
        EVP_PKEY_get_raw_private_key(key.get(), pair.privateKey.data(), &privateLen) != 1 ||
        publicLen != kPinPublicKeySize || privateLen != kX25519KeySize)
        return false;
    out = std::move(pair);
    return true;
}

bool wrapForPublicKey(const Bytes &publicKey, const SecretBytes &secret, const Bytes &aad, Bytes &out) {
    if (publicKey.size() != kPinPublicKeySize) return false;
    // A fresh pair for each call, so the same secret wrapped twice for the same key is sealed
    // under different keys. Its private half is dropped on return, leaving only the recipient able
    // to open the result.
    PinKeyPair ephemeral;
    if (!generatePinKeyPair(ephemeral)) return false;
    SecretBytes key;
    if (!agreedKey(ephemeral.privateKey, publicKey, ephemeral.publicKey, publicKey, key)) return false;
    Bytes sealed;
    if (!seal(key, secret.data(), secret.size(), aad, sealed)) return false;
    // The ephemeral public key travels in front because the recipient needs it to agree on the
    // key. A 32-byte secret becomes 32 + 12 + 32 + 16 = 92 bytes.
    Bytes wrapped = ephemeral.publicKey;
    wrapped.insert(wrapped.end(), sealed.begin(), sealed.end());
    out = std::move(wrapped);
    return true;
}

bool unwrapWithPrivateKey(const SecretBytes &privateKey, const Bytes &wrapped, const Bytes &aad, SecretBytes &out) {
    // Ensures that the split below stays inside the buffer. A remainder too short to hold a nonce
    // and tag is refused later, by unseal().
    if (privateKey.size() != kX25519KeySize || wrapped.size() < kPinPublicKeySize) return false;
    const Bytes ephemeralPublic(wrapped.begin(), wrapped.begin() + kPinPublicKeySize);
    const Bytes sealed(wrapped.begin() + kPinPublicKeySize, wrapped.end());
    // The recipient's public half is part of what the key is derived from.
    PkeyHandle own(EVP_PKEY_new_raw_private_key_ex(libraryContext(), "X25519", nullptr, privateKey.data(),
                                                   privateKey.size()));
    if (!own) return false;
    // Computed from the private key rather than taken from the caller, so the two halves cannot
    // disagree.
    Bytes ownPublic(kPinPublicKeySize);
    size_t ownLen = ownPublic.size();
    if (EVP_PKEY_get_raw_public_key(own.get(), ownPublic.data(), &ownLen) != 1 || ownLen != kPinPublicKeySize)
        return false;
    SecretBytes key;
    // The ephemeral key is passed twice: as the peer for the agreement and as the sender in the
    // salt.
    if (!agreedKey(privateKey, ephemeralPublic, ephemeralPublic, ownPublic, key)) return false;
    return unseal(key, sealed, aad, out);
}

// The time taken does not depend on where the bytes differ, so comparing a verifier does not tell
// how much of it matched. Both buffers must hold `size` bytes.
bool sameBytes(const uint8_t *a, const uint8_t *b, size_t size) { return CRYPTO_memcmp(a, b, size) == 0; }

bool seal(const SecretBytes &key, const uint8_t *plain, size_t plainLen, const Bytes &aad, Bytes &out) {
    if (key.size() != kTokenKeySize) return false;
    CipherHandle cipher(EVP_CIPHER_fetch(libraryContext(), "AES-256-GCM", nullptr));
    CipherCtxHandle ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx) return false;
    // Nonce, ciphertext and tag share one buffer. GCM does not lengthen the text, so 32 plain
    // bytes give 60: ciphertext at offset 12, tag at 44.
    Bytes sealed(kNonceSize + plainLen + kTagSize);
    // Reusing a nonce under one key breaks both the secrecy and the authentication of GCM, so
    // sealing stops if no random nonce can be drawn.
    if (!randomBytes(sealed.data(), kNonceSize)) return false;
    int len = 0;
    if (EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), sealed.data(), nullptr) != 1) return false;
    // A null output pointer marks the input as additional data: authenticated but not stored in
    // the result. It has to go in before the plaintext, and unseal() must be given the same bytes.
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    if (EVP_EncryptUpdate(ctx.get(), sealed.data() + kNonceSize, &len, plain, static_cast<int>(plainLen)) != 1)
        return false;
    int tail = 0;
    // Writes no further bytes in GCM, but completes the tag, which can be fetched only afterwards.
    if (EVP_EncryptFinal_ex(ctx.get(), sealed.data() + kNonceSize + len, &tail) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, sealed.data() + kNonceSize + plainLen) != 1)
        return false;
    out = std::move(sealed);
    return true;
}

bool unseal(const SecretBytes &key, const Bytes &sealed, const Bytes &aad, SecretBytes &out) {
    // The minimum of 28 bytes keeps the subtraction below from wrapping around. Exactly 28 is
    // valid and stands for an empty plaintext.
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
    // These bytes are not yet authenticated. They stay in a local buffer that is wiped on failure,
    // and reach the caller only after the tag has matched.
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data() + kNonceSize, static_cast<int>(plainLen)) != 1)
        return false;
    // Copied because the control call takes a non-const pointer and `sealed` is const.
    Bytes tag(sealed.end() - kTagSize, sealed.end());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) return false;
    int tail = 0;
    uint8_t scratch[16];
    // The tag is compared here. A wrong key, different additional data and altered bytes all fail
    // alike, so the caller cannot tell which it was.
    if (EVP_DecryptFinal_ex(ctx.get(), scratch, &tail) != 1) return false;
    out = std::move(plain);
    return true;
}

uint32_t generateRsaKey(uint32_t bits, PkeyHandle &out) {
    PkeyCtxHandle ctx(EVP_PKEY_CTX_new_from_name(libraryContext(), kRsaKeyManager, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return KSV_E_CRYPTO;
    BnHandle e(BN_new());
    // RSA_F4 is the public exponent 65537. The context takes its own copy further down, so the
    // handle may free this one.
    if (!e || BN_set_word(e.get(), RSA_F4) != 1) return KSV_E_NO_MEMORY;
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1)
        return KSV_E_CRYPTO;
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) != 1) return KSV_E_CRYPTO;
    // Ownership passes to the handle straight after success; until then `out` keeps what it held.
    out.reset(key);
    return KSV_OK;
}

uint32_t publicKeyFromDevice(const uint8_t *devicePublic, PkeyHandle &out) {
    devframe::RsaNumbers numbers;
    // A record that does not decode ends here with the decoder's own status, and no key is built
    // from partial numbers.
    if (const uint32_t status = devframe::decodeRsaPublicRecord(devicePublic, numbers); status != KSV_OK) return status;
    return devframe::rsaKeyFromNumbers(libraryContext(), numbers, out);
}

uint32_t privateKeyFromDevice(const uint8_t *devicePrivate, PkeyHandle &out) {
    devframe::RsaNumbers numbers;
    if (const uint32_t status = devframe::decodeRsaPrivateRecord(devicePrivate, numbers); status != KSV_OK)
        return status;
    return devframe::rsaKeyFromNumbers(libraryContext(), numbers, out);
}

// For an RSA key this is the modulus length, 256 for 2048 bits, and so also the size of a full
// block.
uint32_t rsaModulusBytes(EVP_PKEY *key) { return static_cast<uint32_t>(EVP_PKEY_get_size(key)); }

uint32_t rsaOperation(RsaOperation operation, EVP_PKEY *key, const uint8_t *in, uint32_t inLen, SecretBytes &out) {
    const uint32_t modulusBytes = rsaModulusBytes(key);
    const bool encrypting = operation == RsaOperation::PublicEncrypt || operation == RsaOperation::PrivateEncrypt;
    // PKCS#1 v1.5 needs 11 bytes: three fixed ones and at least eight of padding. With a 256-byte
    // modulus, encryption takes up to 245 bytes and decryption exactly 256.
    if (encrypting ? inLen > modulusBytes - 11 : inLen != modulusBytes) return KSV_E_BAD_DATA;
    PkeyCtxHandle ctx(EVP_PKEY_CTX_new_from_pkey(libraryContext(), key, nullptr));
    if (!ctx) return KSV_E_NO_MEMORY;
    int rc = 0;
    // Private encryption maps to signing and public decryption to verify-recover, which is where
    // OpenSSL applies block type 1. No digest is set, so the input is padded as given; any
    // DigestInfo must already be in it.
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
        // With implicit rejection on, bad padding would look like success with a made-up message.
        // Set to 0, the decrypt call fails instead and becomes KSV_E_BAD_DATA below.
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
    // Input lengths were checked above, so a failed encryption counts as a crypto error, while a
    // failed decryption is put down to the data.
    if (rc != 1) return encrypting ? KSV_E_CRYPTO : KSV_E_BAD_DATA;
    // Decryption yields less than a full block, for example 20 bytes out of 256, so the buffer is
    // cut to what was written.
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
        // The 16 bytes are two DES keys, the first being used again for the third pass. Like the
        // other block ciphers here it runs in ECB, so there is no IV and any chaining is up to the
        // caller.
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
    // Besides unknown names this covers RC4 when the legacy provider did not load.
    if (!cipher) return KSV_E_UNSUPPORTED;
    CipherCtxHandle ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return KSV_E_NO_MEMORY;
    // Any direction other than KSV_DIRECTION_ENCRYPT is taken as decryption.
    const int encrypt = direction == KSV_DIRECTION_ENCRYPT ? 1 : 0;
    // The cipher is set first without a key, because the key is read at the length then in force.
    // RC4 defaults to 16 bytes, so a 5-byte key needs its length set before the second init reads
    // it.
    if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, encrypt, nullptr) != 1) return KSV_E_CRYPTO;
    if (selector == KSV_CIPHER_RC4 && EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(keyLen)) != 1)
        return KSV_E_BAD_DATA;
    if (EVP_CipherInit_ex2(ctx.get(), nullptr, key, nullptr, encrypt, nullptr) != 1) return KSV_E_CRYPTO;
    // Padding is the token's own business: the final step adds or strips it.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // 8 for triple DES, 16 for AES and Camellia, and 1 for RC4, which is a stream cipher. Written
    // only once the context is ready.
    blockSize = static_cast<uint32_t>(EVP_CIPHER_CTX_get_block_size(ctx.get()));
    out = std::move(ctx);
    return KSV_OK;
}

}  // namespace ksvsoft
