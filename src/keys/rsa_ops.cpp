// Raw RSA operations computed by the device library: encryption and
// verification with a public key structure that the caller passes, decryption
// and signing with a private key on the token. Padding, block sizes and the
// output's capacity rule are the device library's.
#include "keys/internal.h"
#include "keys/keys.h"

namespace kestrune::keys {
namespace {

constexpr uint32_t kResultLength = KESTRUNE_RSA_BLOCK_SIZE;

using RsaOperation = KSV_Rsa_fn device::DeviceTable::*;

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

    call::Connection connection;
    if (const uint32_t status = connection.open(); status != KSV_OK) return status;
    const DevicePublicKey key = devicePublicFromStruct(publicKey->data);
    return (connection.dev().*operation)(connection.handle(), nullptr, key.data(), 0, input, inputLength, output,
                                         outputLength);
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

    call::Connection connection;
    if (const uint32_t status = connection.open(); status != KSV_OK) return status;
    const KSV_ObjectPath path = pathOfRecord(*record);
    const uint32_t status = (connection.dev().*operation)(connection.handle(), &path, nullptr, 0, input, inputLength,
                                                          output, outputLength);
    return status == KSV_OK ? TS_OK : TS_E_CRYPTO_FAILED;
}

}  // namespace

uint32_t asymmetricEncrypt(const DataBlob *publicKey, uint8_t *output, uint32_t *outputLength, const uint8_t *input,
                           uint32_t inputLength, uint32_t algId) {
    return publicKeyOperation(&device::DeviceTable::pubEnc, CALG_RSA_KEYX, publicKey, output, outputLength, input,
                              inputLength, algId);
}

uint32_t asymmetricVerifySign(const DataBlob *publicKey, uint8_t *output, uint32_t *outputLength,
                              const uint8_t *signature, uint32_t signatureLength, uint32_t algId) {
    return publicKeyOperation(&device::DeviceTable::pubDec, CALG_RSA_SIGN, publicKey, output, outputLength,
                              signature, signatureLength, algId);
}

uint32_t asymmetricDecrypt(const DataBlob *privateKey, uint8_t *output, uint32_t *outputLength,
                           const uint8_t *input, uint32_t inputLength, uint32_t algId) {
    return privateKeyOperation(&device::DeviceTable::priDec, CALG_RSA_KEYX, privateKey, output, outputLength, input,
                               inputLength, algId);
}

uint32_t asymmetricSignData(const DataBlob *privateKey, const uint8_t *input, uint32_t inputLength, uint8_t *output,
                            uint32_t *outputLength, uint32_t algId) {
    return privateKeyOperation(&device::DeviceTable::priEnc, CALG_RSA_SIGN, privateKey, output, outputLength, input,
                               inputLength, algId);
}

}  // namespace kestrune::keys
