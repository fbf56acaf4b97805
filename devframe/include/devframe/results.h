// The pieces of an operation's body that do not depend on the device: the
// argument checks of the interface, the output convention, the key path
// argument, the secret key record, the padding of the ciphers and the
// container listing.
#pragma once

#include <ksv_api.h>

#include "common/container_listing.h"
#include "common/endian.h"
#include "common/object_paths.h"
#include "common/secret.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kestrune::devframe {

using kestrune::common::KeyPath;
using kestrune::common::SecretBytes;

// Bytes a pointer and a length describe: a null pointer only with length 0.
[[nodiscard]] inline bool validBytes(const void *data, uint32_t len) { return data != nullptr || len == 0; }

// The longest name of an application or a container, in bytes.
inline constexpr uint32_t kMaxNameLength = 255;
// A name argument: present, not empty and not longer than kMaxNameLength.
[[nodiscard]] inline bool validName(const uint8_t *name, uint32_t nameLen) {
    return name && nameLen >= 1 && nameLen <= kMaxNameLength;
}

// Writes a result under the output convention: a null `buf` asks for the
// length; a capacity below the result is refused and nothing is written.
[[nodiscard]] uint32_t writeResult(const uint8_t *result, uint32_t size, uint8_t *buf, uint32_t *len);

// `key` as the half of its pair that `isPublic` names.
[[nodiscard]] inline KeyPath keyHalf(KeyPath key, bool isPublic) {
    key.isPublic = isPublic;
    return key;
}

// A key object's path argument: present (KSV_E_BAD_ARGUMENT), and the path
// of a key half (KSV_E_FILE_NOT_FOUND).
[[nodiscard]] uint32_t parseKeyArgument(const KSV_ObjectPath *path, KeyPath &key);

// The arguments of an operation on a key object with its key record: the
// record present (KSV_E_BAD_ARGUMENT), then the path as parseKeyArgument.
[[nodiscard]] inline uint32_t parseKeyRecordArguments(const KSV_ObjectPath *path, const uint8_t *record,
                                                      KeyPath &key) {
    if (!record) return KSV_E_BAD_ARGUMENT;
    return parseKeyArgument(path, key);
}

// KSV_GenKeyPair's arguments: the private half's path as parseKeyArgument,
// then the one size of key the interface has.
[[nodiscard]] inline uint32_t parseKeyPairArguments(const KSV_ObjectPath *privatePath, uint32_t bits, KeyPath &key) {
    if (const uint32_t status = parseKeyArgument(privatePath, key); status != KSV_OK) return status;
    return bits == KSV_RSA_BITS ? KSV_OK : KSV_E_BAD_ARGUMENT;
}

// KSV_GenSecKey's record: min(capacity, 48) bytes that `fill(bytes, length)`
// makes (answering a status), then their length; written to `key` only
// when made, and wiped here on every path.
template <typename Fill>
uint32_t writeSecretKeyRecord(uint32_t capacity, uint8_t *key, Fill &&fill) {
    if (!key || capacity == 0) return KSV_E_BAD_ARGUMENT;
    const uint32_t length = std::min(capacity, KSV_MAX_SECRET_KEY);
    common::SecretArray<KSV_SECRET_KEY_SIZE> record;
    if (const uint32_t status = fill(record.data() + KSV_SECRET_KEY_BYTES_OFFSET, length); status != KSV_OK)
        return status;
    common::storeU32(record.data() + KSV_SECRET_KEY_LENGTH_OFFSET, length);
    std::memcpy(key, record.data(), record.size());
    return KSV_OK;
}

// KSV_CipherInit's arguments: the key record and the context present, a
// direction of the interface (KSV_E_BAD_ARGUMENT), and the key length the
// record gives, at most 48 (KSV_E_BAD_DATA).
[[nodiscard]] inline uint32_t parseCipherArguments(const uint8_t *key, void *const *context, uint32_t direction,
                                                   uint32_t &keyLen) {
    if (!key || !context || !*context) return KSV_E_BAD_ARGUMENT;
    if (direction != KSV_DIRECTION_ENCRYPT && direction != KSV_DIRECTION_DECRYPT) return KSV_E_BAD_ARGUMENT;
    keyLen = common::loadU32(key + KSV_SECRET_KEY_LENGTH_OFFSET);
    return keyLen <= KSV_MAX_SECRET_KEY ? KSV_OK : KSV_E_BAD_DATA;
}

// The cipher a connection keeps for the caller's context memory `context`,
// in `ciphers` (by that address): KSV_E_BAD_ARGUMENT for no memory,
// KSV_E_BAD_HANDLE where the connection set none up there.
template <typename Ciphers>
uint32_t findCipherContext(Ciphers &ciphers, void *context, typename Ciphers::mapped_type *&out) {
    if (!context) return KSV_E_BAD_ARGUMENT;
    const auto it = ciphers.find(context);
    if (it == ciphers.end()) return KSV_E_BAD_HANDLE;
    out = &it->second;
    return KSV_OK;
}

// A cipher's update step after its arguments are checked: whole blocks of
// `blockSize` only (KSV_E_BAD_DATA), a null `out` asks for the length, a
// short `*outLen` is refused; `run(in, inLen, out)` turns the blocks.
template <typename Run>
uint32_t updateBlocks(uint32_t blockSize, const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen,
                      Run &&run) {
    if (inLen % blockSize != 0) return KSV_E_BAD_DATA;
    if (!out) {
        *outLen = inLen;
        return KSV_OK;
    }
    if (*outLen < inLen) return KSV_E_BUFFER_TOO_SMALL;
    if (const uint32_t status = run(in, inLen, out); status != KSV_OK) return status;
    *outLen = inLen;
    return KSV_OK;
}

// Whether a final step that answered `written` leaves the operation open
// for the real final step: a length query or a short buffer does; anything
// else ends it.
[[nodiscard]] inline bool finalStepLeavesOpen(uint32_t written, const uint8_t *out) {
    return written == KSV_E_BUFFER_TOO_SMALL || (written == KSV_OK && !out);
}

// `in` with the PKCS#7 padding a final encryption step adds for `block`.
[[nodiscard]] SecretBytes padFinalBlock(const uint8_t *in, uint32_t inLen, uint32_t block);
// Strips the PKCS#7 padding of a decrypted final step in place;
// KSV_E_BAD_DATA where it is not padding for `block`.
[[nodiscard]] uint32_t stripFinalPadding(SecretBytes &plain, uint32_t block);

// Writes the container listing of `names` (each a byte container, in the
// order made) under the output convention.
template <typename Names, typename NameOf>
uint32_t writeContainerListing(const Names &names, NameOf &&nameOf, uint8_t *buf, uint32_t *len) {
    std::vector<uint8_t> listing;
    for (const auto &entry : names) {
        const auto &name = nameOf(entry);
        common::appendListedName(listing, name.data(), name.size());
    }
    if (listing.size() > UINT32_MAX) return KSV_E_NO_MEMORY;
    return writeResult(listing.data(), static_cast<uint32_t>(listing.size()), buf, len);
}

}  // namespace kestrune::devframe
