// Symmetric cryptography and digests: symmetric key values and blobs, token
// ciphers, MD5 and SHA-1. Each function is the body of the export of the same
// name.
#pragma once

#include <kestrune.h>

#include <cstdint>

namespace kestrune::symmetric {

[[nodiscard]] uint32_t genSymmetricKey(DataBlob *key, uint32_t keyLength);
[[nodiscard]] uint32_t importSymmetricKey(const DataBlob *blob, uint32_t algId, DataBlob *key);
[[nodiscard]] uint32_t exportSymmetricKey(const DataBlob *key, const DataBlob *wrappingKey, DataBlob *blob,
                                          uint32_t algId);

// One cipher step; `encrypt` chooses the direction.
[[nodiscard]] uint32_t symmetricCipher(bool encrypt, const DataBlob *key, DataBlob *contextHolder, uint32_t final,
                                       const uint8_t *input, uint32_t inputLength, uint8_t *output,
                                       uint32_t *outputLength, uint32_t algId);

[[nodiscard]] uint32_t digest(uint8_t *digest, uint32_t *digestLength, const uint8_t *data, uint32_t dataLength,
                              uint32_t algId);

}  // namespace kestrune::symmetric
