// RSA-1024 with the token's private key, through TS_AsymmetricSignData and
// TS_AsymmetricDecrypt, beside the same operation done by OpenSSL on a key
// held in memory; with one and with four threads.
#include "bench_token.h"
#include "common/openssl.h"

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>
#include <memory>

namespace kb = kestrune::bench;

namespace {

// The DigestInfo of a SHA-1 digest: 15 bytes of prefix and 20 of digest.
constexpr std::array<uint8_t, 35> kDigestInfo{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03,
                                              0x02, 0x1A, 0x05, 0x00, 0x04, 0x14, 1,    2,    3,
                                              4,    5,    6,    7,    8,    9,    10,   11,   12,
                                              13,   14,   15,   16,   17,   18,   19,   20};
// This is the plaintext behind both ciphertexts in Keys; decryptOurs also uses its size, 16, to
// check the length it gets back.
constexpr std::array<uint8_t, 16> kSessionKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

using Pkey = kestrune::common::EvpPkeyPtr;
using PkeyCtx = kestrune::common::EvpPkeyCtxPtr;

// Built once by keys() and only read afterwards, so the benchmark threads share one instance. The
// ciphertext arrays hold 128 bytes because an RSA-1024 result is as long as the modulus: 1024 / 8.
struct Keys {
    kb::TokenKeyPair signature;
    kb::TokenKeyPair exchange;
    Pkey memoryKey;
    std::array<uint8_t, 128> tokenCiphertext{};   // kSessionKey under the token's exchange key
    std::array<uint8_t, 128> memoryCiphertext{};  // kSessionKey under the memory key
};

// Passes a status of 1, which require() treats as a failure and answers with exit. Callers rely on
// this function not returning: they use their pointers right after the check, with no else branch.
void fail(const char *what) {
    kb::require(1, what);
}

// The public key of a PUBLICKEYBLOB (little-endian exponent and modulus).
Pkey keyFromPublicBlob(const uint8_t *blob) {
    // The blob starts with an 8-byte header, a 4-byte magic and a 4-byte bit length, so the
    // exponent is at 16 and the modulus at 20. The modulus length is fixed at 128, so the last
    // byte read is 147 and only 1024-bit keys fit.
    const kestrune::common::BignumPtr n(BN_lebin2bn(blob + 20, 128, nullptr));
    const kestrune::common::BignumPtr e(BN_lebin2bn(blob + 16, 4, nullptr));
    const kestrune::common::OsslParamBldPtr build(OSSL_PARAM_BLD_new());
    // The builder keeps references to the numbers, not copies, so n and e must stay alive until
    // OSSL_PARAM_BLD_to_param has run.
    if (!n || !e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        fail("public key parameters");
    const kestrune::common::OsslParamPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        fail("public key from blob");
    return Pkey(key);
}

// Encrypts kSessionKey with PKCS #1 v1.5 padding, which takes at least 11 bytes: 16 + 11 = 27 fits
// in the 128 of the modulus. The length goes in as the capacity of `out`, and the ciphertext fills
// the whole array.
void encryptTo(EVP_PKEY *key, std::array<uint8_t, 128> &out) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t length = out.size();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &length, kSessionKey.data(), kSessionKey.size()) != 1)
        fail("encrypt");
}

Keys &keys() {
    // The initialiser of a function-local static runs once even if several threads arrive
    // together. The object is never deleted, so references taken from it stay valid until the
    // process ends.
    static Keys *made = [] {
        auto *k = new Keys;
        k->signature = kb::generateTokenKeyPair("bench-sign", 2);
        k->exchange = kb::generateTokenKeyPair("bench-exchange", 1);
        k->memoryKey.reset(EVP_RSA_gen(1024));
        if (!k->memoryKey) fail("EVP_RSA_gen");

        std::array<uint8_t, KESTRUNE_PUBLIC_KEY_BLOB_SIZE> blob{};
        DataBlob record = k->exchange.publicBlob();
        // The size field tells the export how much room `blob` has, and the data pointer makes the
        // result land in that array.
        DataBlob out{static_cast<uint32_t>(blob.size()), blob.data()};
        kb::require(TS_ExportPublicKey(&record, &out), "TS_ExportPublicKey");
        // The temporary key lives until the end of this full expression, so the raw pointer from
        // get() is valid for the whole encryptTo call.
        encryptTo(keyFromPublicBlob(blob.data()).get(), k->tokenCiphertext);
        encryptTo(k->memoryKey.get(), k->memoryCiphertext);
        return k;
    }();
    return *made;
}

void signOurs(benchmark::State &state) {
    // The blob is only a size and a pointer to the key record inside Keys. Each thread makes its
    // own blob, while the record is shared.
    DataBlob key = keys().signature.privateBlob();
    std::array<uint8_t, 128> signature{};
    for (auto _ : state) {
        // Set again on each pass because the call receives its address: it must state the full 128
        // bytes of room every time.
        uint32_t length = signature.size();
        if (TS_AsymmetricSignData(&key, kDigestInfo.data(), kDigestInfo.size(), signature.data(), &length,
                                  CALG_RSA_SIGN) != TS_OK) {
            // SkipWithError marks the run as failed but does not leave a range-for loop, so the
            // break is needed.
            state.SkipWithError("TS_AsymmetricSignData failed");
            break;
        }
        benchmark::DoNotOptimize(signature.data());
    }
    // One signature per iteration, so the report also shows signatures per second.
    state.SetItemsProcessed(state.iterations());
}

// What a caller of OpenSSL does per signature: a context on the key, the
// padding, the sign.
void signBase(benchmark::State &state) {
    EVP_PKEY *key = keys().memoryKey.get();
    std::array<uint8_t, 128> signature{};
    for (auto _ : state) {
        // Made inside the loop on purpose: creating and freeing the context is part of the
        // measured cost.
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
        size_t length = signature.size();
        // No digest is set on the context, so OpenSSL pads and signs the given bytes as they are.
        // That is why the input is a complete DigestInfo and not a bare 20-byte hash.
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_sign(ctx.get(), signature.data(), &length, kDigestInfo.data(), kDigestInfo.size()) != 1) {
            state.SkipWithError("EVP_PKEY_sign failed");
            break;
        }
        benchmark::DoNotOptimize(signature.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void decryptOurs(benchmark::State &state) {
    DataBlob key = keys().exchange.privateBlob();
    const auto &ciphertext = keys().tokenCiphertext;
    std::array<uint8_t, 128> plain{};
    for (auto _ : state) {
        uint32_t length = plain.size();
        // A successful status is not enough: the length must also come back as 16, the size of
        // kSessionKey, or the run is marked as failed.
        if (TS_AsymmetricDecrypt(&key, 0, 0, plain.data(), &length, ciphertext.data(), ciphertext.size(),
                                 CALG_RSA_KEYX) != TS_OK ||
            length != kSessionKey.size()) {
            state.SkipWithError("TS_AsymmetricDecrypt failed");
            break;
        }
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void decryptBase(benchmark::State &state) {
    EVP_PKEY *key = keys().memoryKey.get();
    // Encrypted under memoryKey, unlike the input of decryptOurs: each side can only decrypt what
    // was made for its own key.
    const auto &ciphertext = keys().memoryCiphertext;
    std::array<uint8_t, 128> plain{};
    for (auto _ : state) {
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
        size_t length = plain.size();
        if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, ciphertext.data(), ciphertext.size()) != 1) {
            state.SkipWithError("EVP_PKEY_decrypt failed");
            break;
        }
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char **argv) {
    // The order matters: keys() generates its pairs on the token that prepareToken sets up.
    // Calling keys() here also keeps key generation out of the first benchmark.
    kb::prepareToken();
    (void)keys();
    // Each Threads call adds a variant, so every name runs with one and with four threads. Real
    // time makes the figures include time spent waiting, for example on a lock, which CPU time
    // would hide.
    benchmark::RegisterBenchmark("rsa_sign/ours", signOurs)->Threads(1)->Threads(4)->UseRealTime();
    benchmark::RegisterBenchmark("rsa_sign/base", signBase)->Threads(1)->Threads(4)->UseRealTime();
    benchmark::RegisterBenchmark("rsa_decrypt/ours", decryptOurs)->Threads(1)->Threads(4)->UseRealTime();
    benchmark::RegisterBenchmark("rsa_decrypt/base", decryptBase)->Threads(1)->Threads(4)->UseRealTime();
    return kb::runBenchmarks(argc, argv);
}
