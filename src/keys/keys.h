// Containers and keys: containers, RSA key lifecycle, RSA operations,
// software key pairs, algorithm and key properties. Each function is the body
// of the export of the same name.
#pragma once

#include <kestrune.h>

#include <cstdint>

namespace kestrune::keys {

// Containers.
[[nodiscard]] uint32_t createContainer(const char *name);
[[nodiscard]] uint32_t findContainerAndKeypair(const char *name, DataBlob *signPublic, DataBlob *signPrivate,
                                               DataBlob *exchangePublic, DataBlob *exchangePrivate);
[[nodiscard]] uint32_t destroyContainer(const char *name);

// Asymmetric key lifecycle.
[[nodiscard]] uint32_t genAsymmetricKey(const char *name, DataBlob *publicKey, DataBlob *privateKey,
                                        uint32_t bitLength, uint32_t keySpec);
[[nodiscard]] uint32_t importPublicKey(const DataBlob *blob, uint32_t keySpec, DataBlob *publicKey);
[[nodiscard]] uint32_t importPrivateKey(const char *name, const DataBlob *blob, uint32_t keySpec,
                                        DataBlob *publicKey, DataBlob *privateKey);
[[nodiscard]] uint32_t exportPublicKey(const DataBlob *publicKey, DataBlob *blob);
[[nodiscard]] uint32_t destroyKey(DataBlob *key);

// RSA operations.
[[nodiscard]] uint32_t asymmetricEncrypt(const DataBlob *publicKey, uint8_t *output, uint32_t *outputLength,
                                         const uint8_t *input, uint32_t inputLength, uint32_t algId);
[[nodiscard]] uint32_t asymmetricDecrypt(const DataBlob *privateKey, uint8_t *output, uint32_t *outputLength,
                                         const uint8_t *input, uint32_t inputLength, uint32_t algId);
[[nodiscard]] uint32_t asymmetricSignData(const DataBlob *privateKey, const uint8_t *input, uint32_t inputLength,
                                          uint8_t *output, uint32_t *outputLength, uint32_t algId);
[[nodiscard]] uint32_t asymmetricVerifySign(const DataBlob *publicKey, uint8_t *output, uint32_t *outputLength,
                                            const uint8_t *signature, uint32_t signatureLength, uint32_t algId);

// Software RSA key pairs.
[[nodiscard]] uint32_t getKeyPairDer(uint32_t bitLength, DataBlob *publicKey, DataBlob *privateKey);

// Drop every software public key and free their table (the library is being
// unloaded; the table is never destroyed otherwise).
void releaseSoftPublicKeys();

// Properties.
[[nodiscard]] uint32_t getSupportedAlgId(uint32_t *algIds, uint32_t *count);
[[nodiscard]] uint32_t getKeyProperty(const DataBlob *key, uint32_t propertyId, uint8_t *value,
                                      uint32_t *valueLength);
[[nodiscard]] uint32_t getKeyPropertyEx(uint32_t algId, uint32_t propertyId, uint8_t *value,
                                        uint32_t *valueLength);

}  // namespace kestrune::keys
