#include "keys/formats.h"

#include "common/object_paths.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kestrune::keys {

void reverseBytes(uint8_t *destination, const uint8_t *source, uint32_t count) {
    if (count == 0) return;
    if (destination == source) {
        std::reverse(destination, destination + count);
        return;
    }
    // Ranges that overlap without coinciding would read bytes already
    // written: go through a copy, wiped because these are often key numbers.
    const auto to = reinterpret_cast<uintptr_t>(destination);
    const auto from = reinterpret_cast<uintptr_t>(source);
    // With count 8, addresses 100 and 104 overlap (100 < 112 and 104 < 108), while 100 and 108
    // only touch and are copied directly.
    const bool overlap = to < from + count && from < to + count;
    if (overlap) {
        const common::SecretBytes copy(source, count);
        std::reverse_copy(copy.begin(), copy.end(), destination);
        return;
    }
    std::reverse_copy(source, source + count, destination);
}

std::optional<KeyRecord> readRecord(const DataBlob *blob) {
    if (blob == nullptr || blob->data == nullptr || blob->length != kRecordSize) return std::nullopt;
    KeyRecord record;
    std::memcpy(&record, blob->data, sizeof record);
    return record;
}

// The buffer must already hold kRecordSize bytes; blob.length is left for the caller to set.
void storeRecord(DataBlob &blob, const KeyRecord &record) { std::memcpy(blob.data, &record, sizeof record); }

// Touches four bytes only, which lets importPublicKey leave objectId as the caller's buffer had
// it.
void storeRecordField(DataBlob &blob, size_t fieldOffset, uint32_t value) {
    std::memcpy(blob.data + fieldOffset, &value, sizeof value);
}

// onDevice is 1 and the software handle 0, so exportPublicKey and destroyKey take their token
// branch for these records.
KeyRecord tokenKeyRecord(uint32_t algId, bool isPublic, uint32_t objectId) {
    return KeyRecord{algId, kRsaBits, isPublic ? 1u : 0u, 1u, objectId, 0u};
}

uint32_t objectIdOf(const KSV_ObjectPath &path) {
    uint32_t id;
    std::memcpy(&id, path.idBytes, sizeof id);  // the bytes as they stand in the path
    return id;
}

KSV_ObjectPath pathOfObjectId(uint32_t objectId) {
    KSV_ObjectPath path{};
    std::memcpy(path.idBytes, &objectId, sizeof objectId);
    path.level = common::kObjectLevel;
    return path;
}

uint32_t publicObjectIdOf(uint32_t privateObjectId) {
    KSV_ObjectPath path = pathOfObjectId(privateObjectId);
    path.idBytes[2] = common::kPublicKeyMark;
    return objectIdOf(path);
}

std::optional<uint32_t> algIdOfKeySpec(uint32_t keySpec) {
    if (keySpec == AT_KEYEXCHANGE) return CALG_RSA_KEYX;
    if (keySpec == AT_SIGNATURE) return CALG_RSA_SIGN;
    return std::nullopt;
}

std::optional<uint32_t> publicBlobBits(const uint8_t *blob, uint32_t length) {
    if (length < publicblob::kHeaderSize) return std::nullopt;
    const uint32_t bits = loadU32(blob + publicblob::kBitLen);
    if (bits == 0 || bits > publicblob::kMaxBits || bits % 8 != 0) return std::nullopt;
    // The header check above keeps this unsigned subtraction from wrapping. A header announcing
    // 1024 bits needs 128 bytes after it; 1028 bits was already refused as no whole number of
    // bytes.
    if (length - publicblob::kHeaderSize < bits / 8) return std::nullopt;
    return bits;
}

// Expects a bitLength accepted by publicBlobBits. A modulus shorter than the field fills its start
// and leaves the rest zero.
DevicePublicKey devicePublicFromBlob(const uint8_t *blob, uint32_t bitLength) {
    DevicePublicKey key{};
    storeU32(key.data() + devpub::kBits, bitLength);
    std::copy(kExponent65537.begin(), kExponent65537.end(), key.begin() + devpub::kExponent);
    reverseBytes(key.data() + devpub::kModulus, blob + publicblob::kModulus, bitLength / 8);
    return key;
}

void deviceKeysFromPrivateBlob(const uint8_t *blob, DevicePublicKey &publicKey, DevicePrivateKey &privateKey) {
    publicKey.fill(0);
    privateKey.fill(0);
    storeU32(publicKey.data() + devpub::kBits, kRsaBits);
    std::copy(kExponent65537.begin(), kExponent65537.end(), publicKey.begin() + devpub::kExponent);
    reverseBytes(publicKey.data() + devpub::kModulus, blob + privateblob::kModulus, kRsaBytes);

    storeU32(privateKey.data() + devpri::kBits, kRsaBits);
    struct Move {
        size_t from, to, length;
    };
    // Each number is reversed within its own field, so the two layouts may order their fields
    // differently.
    constexpr Move kMoves[] = {
        {privateblob::kPrime1, devpri::kPrime1, kRsaHalfBytes},
        {privateblob::kPrime2, devpri::kPrime2, kRsaHalfBytes},
        {privateblob::kExponent1, devpri::kExponent1, kRsaHalfBytes},
        {privateblob::kExponent2, devpri::kExponent2, kRsaHalfBytes},
        {privateblob::kCoefficient, devpri::kCoefficient, kRsaHalfBytes},
        {privateblob::kPrivateExponent, devpri::kPrivateExponent, kRsaBytes},
    };
    for (const Move &move : kMoves) {
        reverseBytes(privateKey.data() + move.to, blob + move.from, static_cast<uint32_t>(move.length));
    }
}

std::array<uint8_t, publicblob::kSize> publicBlobFromDevice(const uint8_t *devicePublicKey, uint32_t algId) {
    std::array<uint8_t, publicblob::kSize> blob{};
    blob[publicblob::kType] = 6;
    blob[publicblob::kVersion] = 2;
    storeU32(blob.data() + publicblob::kAlgId, algId);
    storeU32(blob.data() + publicblob::kMagic, publicblob::kMagicRsa1);
    // The length is fixed, not read from the device key, which is why exportPublicKey turns away
    // software keys of other sizes beforehand.
    storeU32(blob.data() + publicblob::kBitLen, kRsaBits);
    storeU32(blob.data() + publicblob::kPubExp, kRsaPublicExponent);
    reverseBytes(blob.data() + publicblob::kModulus, devicePublicKey + devpub::kModulus, kRsaBytes);
    return blob;
}

DevicePublicKey devicePublicFromStruct(const uint8_t *rsaPublicStruct) {
    DevicePublicKey key{};
    storeU32(key.data() + devpub::kBits, kRsaBits);
    std::copy(kExponent65537.begin(), kExponent65537.end(), key.begin() + devpub::kExponent);
    std::memcpy(key.data() + devpub::kModulus, rsaPublicStruct + rsastruct::kModulus1024, kRsaBytes);
    return key;
}

}  // namespace kestrune::keys
