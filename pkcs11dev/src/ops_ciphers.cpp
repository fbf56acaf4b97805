// Secret keys and the ciphers. Each context runs in a session of its own
// with a session key object (CKA_TOKEN false) holding the caller's key; the
// module does the raw ECB blocks, the PKCS#7 padding is ours, as on the
// software token. A context is found by the address of the caller's memory,
// whose 40 bytes are never read or written.
#include "p11_device.h"

#include <algorithm>
#include <cstring>

namespace ksvp11 {
namespace {

// What a selector means to the module. A blockSize of 1 marks a stream cipher, which takes input
// of any length and gets no padding.
struct CipherChoice {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    uint32_t blockSize;
};

// Checks the key length against the selector before the module is asked for anything: AES with 24
// bytes passes, with 20 it is KSV_E_BAD_DATA. On a refusal the choice is left as it was.
uint32_t chooseCipher(uint32_t selector, uint32_t keyLen, CipherChoice &out) {
    switch (selector) {
    case KSV_CIPHER_3DES_2KEY:
        if (keyLen != 16) return KSV_E_BAD_DATA;
        // Two-key triple DES uses the same mechanism as three-key; only the key type tells the
        // module that 16 bytes are given and the first key serves again as the third.
        out = {CKM_DES3_ECB, CKK_DES2, 8};
        return KSV_OK;
    case KSV_CIPHER_3DES_3KEY:
        if (keyLen != 24) return KSV_E_BAD_DATA;
        out = {CKM_DES3_ECB, CKK_DES3, 8};
        return KSV_OK;
    case KSV_CIPHER_AES:
        if (keyLen != 16 && keyLen != 24 && keyLen != 32) return KSV_E_BAD_DATA;
        out = {CKM_AES_ECB, CKK_AES, 16};
        return KSV_OK;
    case KSV_CIPHER_BLOCK2:
        if (keyLen != 16) return KSV_E_BAD_DATA;
        out = {CKM_CAMELLIA_ECB, CKK_CAMELLIA, 16};
        return KSV_OK;
    case KSV_CIPHER_RC4:
        // Only an empty key is refused here; KSV_CipherInit has already held the length to
        // KSV_MAX_SECRET_KEY.
        if (keyLen == 0) return KSV_E_BAD_DATA;
        out = {CKM_RC4, CKK_RC4, 1};
        return KSV_OK;
    default:
        return KSV_E_UNSUPPORTED;
    }
}

// KSV_E_UNSUPPORTED unless the module offers the mechanism in that direction.
uint32_t requireMechanism(DeviceState &state, CK_MECHANISM_TYPE mechanism, bool encrypt) {
    CK_MECHANISM_INFO info{};
    const CK_RV rv = state.p11->C_GetMechanismInfo(state.slot, mechanism, &info);
    if (rv == CKR_MECHANISM_INVALID) return KSV_E_UNSUPPORTED;
    if (rv != CKR_OK) return statusFromCkr(rv);
    return (info.flags & (encrypt ? CKF_ENCRYPT : CKF_DECRYPT)) ? KSV_OK : KSV_E_UNSUPPORTED;
}

uint32_t findCipher(DeviceState &state, uint32_t handle, void *context, CipherState *&out) {
    if (const uint32_t status = checkConnection(state, handle); status != KSV_OK) return status;
    return findCipherContext(findConnection(state, handle)->ciphers, context, out);
}

// An unknown context is no error: KSV_CipherInit calls this for each context, new or used before.
// The session is closed before the entry that holds its handle goes.
void releaseCipher(DeviceState &state, Connection &connection, void *context) {
    const auto it = connection.ciphers.find(context);
    if (it == connection.ciphers.end()) return;
    closeSession(state, it->second.session);  // the session key goes with its session
    connection.ciphers.erase(it);
}

// The output buffer must have room for inLen bytes, as these ciphers give out as many bytes as
// they take in. A module that holds some back or gives another count yields KSV_E_CRYPTO. Empty
// input does not reach the module.
uint32_t runBlocks(DeviceState &state, const CipherState &cipher, const uint8_t *in, uint32_t inLen, uint8_t *out) {
    if (inLen == 0) return KSV_OK;
    // On entry this tells the module the room in the output, on return the bytes written.
    CK_ULONG produced = inLen;
    CK_BYTE *input = const_cast<CK_BYTE *>(in);
    const CK_RV rv = cipher.encrypt ? state.p11->C_EncryptUpdate(cipher.session, input, inLen, out, &produced)
                                    : state.p11->C_DecryptUpdate(cipher.session, input, inLen, out, &produced);
    if (rv != CKR_OK) return statusFromCkr(rv);
    return produced == inLen ? KSV_OK : KSV_E_CRYPTO;
}

// The last blocks, padded or stripped, and the module's operation ended.
uint32_t finishCipher(DeviceState &state, const CipherState &cipher, const uint8_t *in, uint32_t inLen,
                      SecretBytes &result) {
    const uint32_t block = cipher.blockSize;
    SecretBytes output;
    uint32_t status = KSV_OK;
    if (block <= 1) {
        output = SecretBytes(inLen);
        status = runBlocks(state, cipher, in, inLen, output.data());
    } else if (cipher.encrypt) {
        const SecretBytes padded = kestrune::devframe::padFinalBlock(in, inLen, block);
        output = SecretBytes(padded.size());
        status = runBlocks(state, cipher, padded.data(), static_cast<uint32_t>(padded.size()), output.data());
    } else if (inLen == 0 || inLen % block != 0) {
        status = KSV_E_BAD_DATA;
    } else {
        output = SecretBytes(inLen);
        status = runBlocks(state, cipher, in, inLen, output.data());
        if (status == KSV_OK) status = kestrune::devframe::stripFinalPadding(output, block);
    }
    // ECB leaves nothing behind; the final call ends the module's operation.
    uint8_t tail[32];
    CK_ULONG tailLen = sizeof tail;
    (void)(cipher.encrypt ? state.p11->C_EncryptFinal(cipher.session, tail, &tailLen)
                          : state.p11->C_DecryptFinal(cipher.session, tail, &tailLen));
    OPENSSL_cleanse(tail, sizeof tail);
    if (status != KSV_OK) return status;
    result = std::move(output);
    return KSV_OK;
}

}  // namespace
}  // namespace ksvp11

using namespace ksvp11;

uint32_t P11Device::genSecKey(uint32_t handle, uint32_t capacity, uint32_t, uint8_t *key) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        return kestrune::devframe::writeSecretKeyRecord(capacity, key, [&](uint8_t *bytes, uint32_t length) {
            return statusFromCkr(state.p11->C_GenerateRandom(session, bytes, length));
        });
    });
}

uint32_t P11Device::cipherInit(uint32_t handle, uint32_t selector, uint32_t, const uint8_t *key,
                               const uint8_t *, uint32_t, uint32_t direction, void **context) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        uint32_t keyLen = 0;
        if (const uint32_t status = parseCipherArguments(key, context, direction, keyLen); status != KSV_OK)
            return status;
        CipherChoice choice{};
        if (const uint32_t status = chooseCipher(selector, keyLen, choice); status != KSV_OK) return status;
        const bool encrypt = direction == KSV_DIRECTION_ENCRYPT;
        if (const uint32_t status = requireMechanism(state, choice.mechanism, encrypt); status != KSV_OK)
            return status;

        CipherState cipher;
        cipher.encrypt = encrypt;
        cipher.blockSize = choice.blockSize;
        if (const uint32_t status = openSession(state, cipher.session); status != KSV_OK) return status;
        Template attributes;
        attributes.addUlong(CKA_CLASS, CKO_SECRET_KEY)
            .addUlong(CKA_KEY_TYPE, choice.keyType)
            .addBool(CKA_TOKEN, false)
            .addBool(CKA_PRIVATE, false)
            .addBool(CKA_SENSITIVE, true)
            .addBool(CKA_EXTRACTABLE, false)
            .addBool(encrypt ? CKA_ENCRYPT : CKA_DECRYPT, true)
            .addSecret(CKA_VALUE, key + KSV_SECRET_KEY_BYTES_OFFSET, keyLen);
        uint32_t status = createObject(state, cipher.session, attributes, cipher.key);
        if (status == KSV_OK) {
            CK_MECHANISM mechanism{choice.mechanism, nullptr, 0};
            const CK_RV rv = encrypt ? state.p11->C_EncryptInit(cipher.session, &mechanism, cipher.key)
                                     : state.p11->C_DecryptInit(cipher.session, &mechanism, cipher.key);
            status = statusFromCkr(rv);
        }
        if (status != KSV_OK) {
            closeSession(state, cipher.session);
            return status;
        }
        Connection &connection = *findConnection(state, handle);
        releaseCipher(state, connection, *context);  // a context set up again starts afresh
        connection.ciphers[*context] = std::move(cipher);
        return KSV_OK;
    });
}

uint32_t P11Device::cipherUpdate(uint32_t handle, void *context, const uint8_t *in, uint32_t inLen,
                                 uint8_t *out, uint32_t *outLen) {
    return runLocked([&](DeviceState &state) {
        CipherState *cipher = nullptr;
        if (const uint32_t status = findCipher(state, handle, context, cipher); status != KSV_OK) return status;
        if (!outLen || !validBytes(in, inLen)) return KSV_E_BAD_ARGUMENT;
        if (cipher->finalResult) return KSV_E_BAD_ARGUMENT;  // its final step has begun
        return kestrune::devframe::updateBlocks(cipher->blockSize, in, inLen, out, outLen,
                                                [&](const uint8_t *blocks, uint32_t size, uint8_t *turned) {
                                                    return runBlocks(state, *cipher, blocks, size, turned);
                                                });
    });
}

uint32_t P11Device::cipherFinal(uint32_t handle, void **context, const uint8_t *in, uint32_t inLen,
                                uint8_t *out, uint32_t *outLen) {
    return runLocked([&](DeviceState &state) {
        if (!context) return KSV_E_BAD_ARGUMENT;
        CipherState *cipher = nullptr;
        if (const uint32_t status = findCipher(state, handle, *context, cipher); status != KSV_OK) return status;
        if (!outLen || !validBytes(in, inLen)) return KSV_E_BAD_ARGUMENT;
        Connection &connection = *findConnection(state, handle);
        if (!cipher->finalResult) {
            // The module's operation ends here; the result waits in the
            // context for a caller that asked only for its length or gave too
            // small a buffer.
            SecretBytes result;
            if (const uint32_t status = finishCipher(state, *cipher, in, inLen, result); status != KSV_OK) {
                releaseCipher(state, connection, *context);
                return status;
            }
            cipher->finalResult = std::move(result);
        }
        const SecretBytes &result = *cipher->finalResult;
        const uint32_t written = writeResult(result.data(), static_cast<uint32_t>(result.size()), out, outLen);
        if (kestrune::devframe::finalStepLeavesOpen(written, out)) return written;
        releaseCipher(state, connection, *context);
        return written;
    });
}
