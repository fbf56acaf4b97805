// The three steps behind TS_Digest, selected by the algorithm identifier.
// The caller keeps the context in a holder that digestBegin sets and
// digestFinish clears; releaseDigest frees a context that a failed step left
// in its holder.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

namespace kestrune::symmetric {

// The steps' own small statuses.
inline constexpr uint32_t kDigestOk = 0;
inline constexpr uint32_t kDigestNoMemory = 1;
inline constexpr uint32_t kDigestFailed = 2;  // unknown algorithm or a refused step

// 16 for CALG_MD5, 20 for CALG_SHA1, 0 for anything else.
[[nodiscard]] uint32_t digestSize(uint32_t algId);

[[nodiscard]] uint32_t digestBegin(uint32_t algId, EVP_MD_CTX **holder);
[[nodiscard]] uint32_t digestUpdate(uint32_t algId, EVP_MD_CTX *context, const uint8_t *data, uint32_t length);
// Writes the digest to `output` (which holds digestSize(algId) bytes), its
// size to *outputLength, then frees the context and clears the holder.
[[nodiscard]] uint32_t digestFinish(uint32_t algId, EVP_MD_CTX **holder, uint8_t *output, uint32_t *outputLength);
void releaseDigest(EVP_MD_CTX **holder);

}  // namespace kestrune::symmetric
