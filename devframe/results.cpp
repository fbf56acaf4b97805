/*
 * Checks arguments, answers results and lengths to a caller's buffer, and adds or strips PKCS#7
 * padding, keeping no state between calls.
 */
#include "devframe/results.h"

namespace kestrune::devframe {

uint32_t writeResult(const uint8_t *result, uint32_t size, uint8_t *buf, uint32_t *len) {
    if (!len) return KSV_E_BAD_ARGUMENT;
    if (!buf) {
        *len = size;
        return KSV_OK;
    }
    if (*len < size) return KSV_E_BUFFER_TOO_SMALL;
    if (size) std::memcpy(buf, result, size);
    *len = size;
    return KSV_OK;
}

uint32_t parseKeyArgument(const KSV_ObjectPath *path, KeyPath &key) {
    if (!path) return KSV_E_BAD_ARGUMENT;
    const std::optional<KeyPath> parsed = common::parseKeyPath(*path);
    if (!parsed) return KSV_E_FILE_NOT_FOUND;
    key = *parsed;
    return KSV_OK;
}

SecretBytes padFinalBlock(const uint8_t *in, uint32_t inLen, uint32_t block) {
    // Never 0: with a block of 16, 20 bytes get 12 more, and 16 bytes get a whole block of 16, so
    // the last byte is a count stripFinalPadding can read.
    const uint32_t pad = block - inLen % block;
    SecretBytes padded(static_cast<size_t>(inLen) + pad);
    if (inLen) std::memcpy(padded.data(), in, inLen);
    std::memset(padded.data() + inLen, static_cast<int>(pad), pad);
    return padded;
}

uint32_t stripFinalPadding(SecretBytes &plain, uint32_t block) {
    const size_t size = plain.size();
    if (size == 0) return KSV_E_BAD_DATA;
    const uint32_t pad = plain.data()[size - 1];
    // The bound by size keeps size - pad from wrapping below zero in the loop and the resize.
    if (pad == 0 || pad > block || pad > size) return KSV_E_BAD_DATA;
    for (size_t i = size - pad; i < size; ++i) {
        if (plain.data()[i] != pad) return KSV_E_BAD_DATA;
    }
    plain.resize(size - pad);
    return KSV_OK;
}

}  // namespace kestrune::devframe
