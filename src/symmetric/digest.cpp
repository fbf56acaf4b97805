// MD5 and SHA-1 in software, through OpenSSL's EVP digests.
#include "symmetric/digest_steps.h"
#include "common/openssl.h"
#include "symmetric/symmetric.h"

#include <algorithm>
#include <memory>

namespace kestrune::symmetric {

namespace {

// Has to accept the same identifiers as digestSize, since digest checks an algorithm there before
// it begins.
const EVP_MD *digestOf(uint32_t algId) {
    switch (algId) {
    case CALG_MD5:
        return EVP_md5();
    case CALG_SHA1:
        return EVP_sha1();
    default:
        return nullptr;
    }
}

// Frees whatever a failed step left in the holder.
struct HolderGuard {
    // Points at the caller's variable rather than at the context, so the guard sees a context set
    // after it was built, and null once digestFinish has cleared it.
    EVP_MD_CTX **holder;
    ~HolderGuard() { releaseDigest(holder); }
};

}  // namespace

uint32_t digestSize(uint32_t algId) {
    switch (algId) {
    case CALG_MD5:
        return KESTRUNE_MD5_SIZE;
    case CALG_SHA1:
        return KESTRUNE_SHA1_SIZE;
    default:
        return 0;
    }
}

// Clears the holder before anything can fail, so it is fit for releaseDigest after every return. A
// context already in it is not freed.
uint32_t digestBegin(uint32_t algId, EVP_MD_CTX **holder) {
    *holder = nullptr;
    const EVP_MD *md = digestOf(algId);
    if (!md) return kDigestFailed;
    // Owned locally until initialisation succeeds; a refused initialisation frees it on return.
    common::EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (!context) return kDigestNoMemory;
    if (EVP_DigestInit_ex2(context.get(), md, nullptr) != 1) return kDigestFailed;
    *holder = context.release();
    return kDigestOk;
}

uint32_t digestUpdate(uint32_t, EVP_MD_CTX *context, const uint8_t *data, uint32_t length) {
    if (!context) return kDigestFailed;
    // An empty piece adds nothing to the digest, so null data with length 0 is accepted.
    if (length == 0) return kDigestOk;
    return EVP_DigestUpdate(context, data, length) == 1 ? kDigestOk : kDigestFailed;
}

uint32_t digestFinish(uint32_t algId, EVP_MD_CTX **holder, uint8_t *output, uint32_t *outputLength) {
    const uint32_t size = digestSize(algId);
    if (!*holder || size == 0) return kDigestFailed;
    unsigned int written = 0;
    // The size check keeps a result of unexpected length from being reported as a good digest.
    const bool finished = EVP_DigestFinal_ex(*holder, output, &written) == 1 && written == size;
    // Runs whether or not the final step succeeded, so the context cannot be used again.
    releaseDigest(holder);
    if (!finished) return kDigestFailed;
    *outputLength = size;
    return kDigestOk;
}

void releaseDigest(EVP_MD_CTX **holder) {
    // EVP_MD_CTX_free ignores null, so a second release does no harm.
    EVP_MD_CTX_free(*holder);
    *holder = nullptr;
}

uint32_t digest(uint8_t *digestOut, uint32_t *digestLength, const uint8_t *data, uint32_t dataLength,
                uint32_t algId) {
    const uint32_t size = digestSize(algId);
    if (size == 0) return TS_E_INVALID_PARAM;
    if (!digestLength) return TS_E_INVALID_PARAM;
    // A null output buffer is a size query: SHA-1 stores 20 and returns without looking at the
    // data arguments.
    if (!digestOut) {
        *digestLength = size;
        return TS_OK;
    }
    if (*digestLength < size) return TS_E_BUFFER_TOO_SMALL;
    if (!data && dataLength != 0) return TS_E_INVALID_PARAM;

    EVP_MD_CTX *context = nullptr;
    // Declared after the context pointer, so it is destroyed first and still finds the pointer
    // alive on each return below.
    const HolderGuard guard{&context};
    if (digestBegin(algId, &context) != kDigestOk) return TS_E_CRYPTO_FAILED;
    if (digestUpdate(algId, context, data, dataLength) != kDigestOk) return TS_E_CRYPTO_FAILED;
    // The digest goes to a local buffer first so that a failed step leaves
    // the caller's buffer and length as they were.
    uint8_t result[EVP_MAX_MD_SIZE];
    uint32_t resultLength = 0;
    if (digestFinish(algId, &context, result, &resultLength) != kDigestOk) return TS_E_CRYPTO_FAILED;
    std::copy_n(result, resultLength, digestOut);
    *digestLength = resultLength;
    return TS_OK;
}

}  // namespace kestrune::symmetric
