// Secret keys and the ciphers. A cipher context belongs to the connection
// that set it up: it is found by the address of the caller's context memory
// and released by its final step or at disconnect. The caller's 40 bytes are
// never read or written.
#include "token_state.h"

#include <ksv_api.h>

#include "common/endian.h"

#include <cstring>

namespace ksvsoft {
namespace {

// The connection check comes first because the result of findConnection is dereferenced without a
// test of its own. Callers hold the token lock for as long as they use `out`.
uint32_t findCipher(TokenState &state, uint32_t handle, void *context, CipherState *&out) {
    if (const uint32_t status = checkConnection(state, handle); status != KSV_OK) return status;
    return findCipherContext(findConnection(state, handle)->ciphers, context, out);
}

// Input and output must be equally long, so callers pass whole blocks to a block cipher. With
// 16-byte blocks, 20 bytes in would yield 16 out, and the mismatch is reported as KSV_E_CRYPTO.
// Empty input succeeds without reaching OpenSSL.
uint32_t runCipher(EVP_CIPHER_CTX *ctx, const uint8_t *in, uint32_t inLen, uint8_t *out) {
    if (inLen == 0) return KSV_OK;
    int produced = 0;
    if (EVP_CipherUpdate(ctx, out, &produced, in, static_cast<int>(inLen)) != 1 ||
        static_cast<uint32_t>(produced) != inLen)
        return KSV_E_CRYPTO;
    return KSV_OK;
}

// The final step on a copy of the context, so that a length query or a
// short buffer leaves the operation as it was.
uint32_t finalResult(const CipherState &cipher, const uint8_t *in, uint32_t inLen, SecretBytes &result) {
    CipherCtxHandle copy(EVP_CIPHER_CTX_new());
    if (!copy || EVP_CIPHER_CTX_copy(copy.get(), cipher.ctx.get()) != 1) return KSV_E_NO_MEMORY;
    const uint32_t block = cipher.blockSize;
    // With no block to fill, the last piece may have any length, none included, and the result is
    // exactly as long.
    if (block <= 1) {
        result = SecretBytes(inLen);
        return runCipher(copy.get(), in, inLen, result.data());
    }
    if (cipher.encrypt) {
        const SecretBytes padded = kestrune::devframe::padFinalBlock(in, inLen, block);
        // Sized from the padded data, not from inLen, since padding can make the output longer
        // than the input.
        result = SecretBytes(padded.size());
        return runCipher(copy.get(), padded.data(), static_cast<uint32_t>(padded.size()), result.data());
    }
    // Padded ciphertext has at least one whole block: for 16-byte blocks, 24 bytes leave a
    // remainder of 8 and are refused, as is empty input.
    if (inLen == 0 || inLen % block != 0) return KSV_E_BAD_DATA;
    // Decrypted into a local buffer and moved out only once the padding has been stripped, so a
    // failure leaves `result` untouched.
    SecretBytes plain(inLen);
    if (const uint32_t status = runCipher(copy.get(), in, inLen, plain.data()); status != KSV_OK) return status;
    if (const uint32_t status = kestrune::devframe::stripFinalPadding(plain, block); status != KSV_OK) return status;
    result = std::move(plain);
    return KSV_OK;
}

}  // namespace
}  // namespace ksvsoft

using namespace ksvsoft;

uint32_t SoftToken::genSecKey(uint32_t handle, uint32_t capacity, uint32_t, uint8_t *key) {
    return onConnection(runLocked, handle, [&](TokenState &) {
        // The frame writes the record and calls back here for its random bytes; a failed generator
        // becomes KSV_E_CRYPTO.
        return kestrune::devframe::writeSecretKeyRecord(capacity, key, [](uint8_t *bytes, uint32_t length) {
            return randomBytes(bytes, length) ? KSV_OK : KSV_E_CRYPTO;
        });
    });
}

uint32_t SoftToken::cipherInit(uint32_t handle, uint32_t selector, uint32_t, const uint8_t *key,
                               const uint8_t *, uint32_t, uint32_t direction, void **context) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        uint32_t keyLen = 0;
        if (const uint32_t status = parseCipherArguments(key, context, direction, keyLen); status != KSV_OK)
            return status;
        // Built aside and stored only when makeCipher succeeds, so a failed setup leaves an
        // operation already held under this address as it was.
        CipherState cipher;
        cipher.encrypt = direction == KSV_DIRECTION_ENCRYPT;
        if (const uint32_t status = makeCipher(selector, key, keyLen, direction, cipher.ctx, cipher.blockSize);
            status != KSV_OK)
            return status;
        // Setting up again at the same address replaces the earlier operation.
        findConnection(state, handle)->ciphers[*context] = std::move(cipher);
        return KSV_OK;
    });
}

uint32_t SoftToken::cipherUpdate(uint32_t handle, void *context, const uint8_t *in, uint32_t inLen,
                                 uint8_t *out, uint32_t *outLen) {
    // Plain runLocked is enough here, because findCipher checks the connection itself.
    return runLocked([&](TokenState &state) {
        CipherState *cipher = nullptr;
        if (const uint32_t status = findCipher(state, handle, context, cipher); status != KSV_OK) return status;
        if (!outLen || !validBytes(in, inLen)) return KSV_E_BAD_ARGUMENT;
        return kestrune::devframe::updateBlocks(cipher->blockSize, in, inLen, out, outLen,
                                                [&](const uint8_t *blocks, uint32_t size, uint8_t *turned) {
                                                    // This runs the stored context, not a copy, so
                                                    // chaining state carries over from one call to the
                                                    // next.
                                                    return runCipher(cipher->ctx.get(), blocks, size, turned);
                                                });
    });
}

uint32_t SoftToken::cipherFinal(uint32_t handle, void **context, const uint8_t *in, uint32_t inLen,
                                uint8_t *out, uint32_t *outLen) {
    return runLocked([&](TokenState &state) {
        // Tested before the lookup, which dereferences it.
        if (!context) return KSV_E_BAD_ARGUMENT;
        CipherState *cipher = nullptr;
        if (const uint32_t status = findCipher(state, handle, *context, cipher); status != KSV_OK) return status;
        if (!outLen || !validBytes(in, inLen)) return KSV_E_BAD_ARGUMENT;
        SecretBytes result;
        // Worked out afresh on each call, so a length query followed by the real call does the
        // work twice from the same state.
        const uint32_t status = finalResult(*cipher, in, inLen, result);
        const uint32_t written =
            status == KSV_OK ? writeResult(result.data(), static_cast<uint32_t>(result.size()), out, outLen) : status;
        if (kestrune::devframe::finalStepLeavesOpen(written, out)) return written;
        // `cipher` must not be used after this. A later call with this address finds no operation
        // until cipherInit sets one up.
        findConnection(state, handle)->ciphers.erase(*context);
        return written;
    });
}
