// Raw RSA operations computed by the device library: encryption and
// verification with a public key structure that the caller passes, decryption
// and signing with a private key on the token. Padding, block sizes and the
// output's capacity rule are the device library's.
#include "keys/internal.h"
#include "keys/keys.h"

namespace kestrune::keys {
namespace {

constexpr uint32_t kResultLength = KESTRUNE_RSA_BLOCK_SIZE;

// One of the connection's four typed RSA calls.
using RsaOperation = call::DeviceStatus (call::Connection::*)(const KSV_ObjectPath *, const uint8_t *, uint32_t,
                                                              const uint8_t *, uint32_t, uint8_t *, uint32_t *) const;

// A null output asks for the length of a 1024-bit result. It is answered
// before every other check; without a place for the length it cannot be.
[[nodiscard]] std::optional<uint32_t> answerLengthQuery(const uint8_t *output, uint32_t *outputLength) {
    if (outputLength == nullptr) return TS_E_INVALID_PARAM;
    if (output == nullptr) {
        *outputLength = kResultLength;
        return TS_OK;
    }
    return std::nullopt;
}

// Encryption and verification: the device computes with a key built from the
// caller's RsaPublicKeyStruct and no key object. Its status is passed on.
uint32_t publicKeyOperation(RsaOperation operation, uint32_t requiredAlgId, const DataBlob *publicKey,
                            uint8_t *output, uint32_t *outputLength, const uint8_t *input, uint32_t inputLength,
                            uint32_t algId) {
    if (const auto answered = answerLengthQuery(output, outputLength)) return *answered;
    // A structure shorter than its layout would be read past its end.
    if (publicKey == nullptr || publicKey->data == nullptr || publicKey->length < rsastruct::kPublicSize ||
        algId != requiredAlgId)
        return TS_E_INVALID_PARAM;
    if (loadU32(publicKey->data + rsastruct::kBits) != kRsaBits) return TS_E_KEY_SIZE;

    return call::withConnection([&](const call::Connection &connection) {
        const DevicePublicKey key = devicePublicFromStruct(publicKey->data);
        return (connection.*operation)(nullptr, key.data(), 0, input, inputLength, output, outputLength).passOn();
    });
}

// Decryption and signing with the token's private key that a record names.
// Every device failure is reported as a crypto failure.
uint32_t privateKeyOperation(RsaOperation operation, uint32_t requiredAlgId, const DataBlob *privateKey,
                             uint8_t *output, uint32_t *outputLength, const uint8_t *input, uint32_t inputLength,
                             uint32_t algId) {
    if (const auto answered = answerLengthQuery(output, outputLength)) return *answered;
    if (algId != requiredAlgId) return TS_E_INVALID_PARAM;
    // Software records are public keys: neither they nor a token pair's
    // public record can do a private-key operation.
    const std::optional<KeyRecord> record = readRecord(privateKey);
    if (!record || record->isPublic != 0 || record->onDevice == 0) return TS_E_INVALID_PARAM;

    return call::withConnection([&](const call::Connection &connection) {
        const KSV_ObjectPath path = pathOfRecord(*record);
        return (connection.*operation)(&path, nullptr, 0, input, inputLength, output, outputLength)
            .orFail(TS_E_CRYPTO_FAILED);
    });
}

}  // namespace

uint32_t asymmetricEncrypt(const DataBlob *publicKey, uint8_t *output, uint32_t *outputLength, const uint8_t *input,
                           uint32_t inputLength, uint32_t algId) {
    return publicKeyOperation(&call::Connection::pubEnc, CALG_RSA_KEYX, publicKey, output, outputLength, input,
                              inputLength, algId);
}

uint32_t asymmetricVerifySign(const DataBlob *publicKey, uint8_t *output, uint32_t *outputLength,
                              const uint8_t *signature, uint32_t signatureLength, uint32_t algId) {
    return publicKeyOperation(&call::Connection::pubDec, CALG_RSA_SIGN, publicKey, output, outputLength,
                              signature, signatureLength, algId);
}

uint32_t asymmetricDecrypt(const DataBlob *privateKey, uint8_t *output, uint32_t *outputLength,
                           const uint8_t *input, uint32_t inputLength, uint32_t algId) {
    return privateKeyOperation(&call::Connection::priDec, CALG_RSA_KEYX, privateKey, output, outputLength, input,
                               inputLength, algId);
}

uint32_t asymmetricSignData(const DataBlob *privateKey, const uint8_t *input, uint32_t inputLength, uint8_t *output,
                            uint32_t *outputLength, uint32_t algId) {
    return privateKeyOperation(&call::Connection::priEnc, CALG_RSA_SIGN, privateKey, output, outputLength, input,
                               inputLength, algId);
}

}  // namespace kestrune::keys
