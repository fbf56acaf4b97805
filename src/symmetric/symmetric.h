// Symmetric cryptography and digests: symmetric key values and blobs, token
// ciphers, MD5 and SHA-1. Each function is the body of the export of the same
// name; the statuses are those the export documents in kestrune.h.
#pragma once

#include <kestrune.h>

#include <cstdint>

namespace kestrune::symmetric {

// TS_GenSymmetricKey: at most key->length (and at most 48) key bytes from the
// token; key->length is left as the caller set it. A device count above the
// capacity is TS_E_BUFFER_TOO_SMALL, one above 48 TS_E_DEVICE_FAILED.
[[nodiscard]] uint32_t genSymmetricKey(DataBlob *key, uint32_t keyLength);

// TS_ImportSymmetricKey: the bytes behind the 12-byte header, header unread.
// Writes a log record for a missing blob or key argument. A blob shorter than
// its header is TS_E_BAD_LENGTH.
[[nodiscard]] uint32_t importSymmetricKey(const DataBlob *blob, uint32_t algId, DataBlob *key);

// TS_ExportSymmetricKey: plain, or wrapped under the RSA public key of a
// token or software key record (key values of at most 48 bytes). An unknown
// software key is TS_E_BUFFER_TOO_SMALL.
[[nodiscard]] uint32_t exportSymmetricKey(const DataBlob *key, const DataBlob *wrappingKey, DataBlob *blob,
                                          uint32_t algId);

// One cipher step; `encrypt` chooses the direction. Every call sets up a new
// 40-byte context (calloc'd) with the zero IV. A context handed back through
// `contextHolder` belongs to the caller from then on (free() releases it);
// one that no holder carries is freed before the call returns.
[[nodiscard]] uint32_t symmetricCipher(bool encrypt, const DataBlob *key, DataBlob *contextHolder, uint32_t final,
                                       const uint8_t *input, uint32_t inputLength, uint8_t *output,
                                       uint32_t *outputLength, uint32_t algId);

// TS_Digest: MD5 or SHA-1 of `data` into `digest`. A null length pointer, or
// null data with a nonzero length, is TS_E_INVALID_PARAM.
[[nodiscard]] uint32_t digest(uint8_t *digest, uint32_t *digestLength, const uint8_t *data, uint32_t dataLength,
                              uint32_t algId);

}  // namespace kestrune::symmetric
