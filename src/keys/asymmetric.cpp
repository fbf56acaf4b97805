// RSA key lifecycle: generation and private key import on the token, public
// key import into the software key table, public key export and destruction.
#include "keys/internal.h"
#include "keys/keys.h"
#include "keys/soft_key_table.h"

#include <array>
#include <cstddef>
#include <optional>

namespace kestrune::keys {
namespace {

constexpr size_t kAlgIdOffset = offsetof(KeyRecord, algId);
constexpr size_t kObjectIdOffset = offsetof(KeyRecord, objectId);

// Both records of a pair: a size query answers for both, a success writes both.
void setBothRecordLengths(DataBlob &publicKey, DataBlob &privateKey) {
    publicKey.length = kRecordSize;
    privateKey.length = kRecordSize;
}

[[nodiscard]] bool isRsaAlgId(uint32_t algId) { return algId == CALG_RSA_KEYX || algId == CALG_RSA_SIGN; }

// Token and software keys always carry the exponent 65537, whatever a blob
// says; a blob with another exponent is another key, and taking it would
// hand back a key that its owner cannot use. Both blob kinds keep `pubexp`
// at the same header offset.
[[nodiscard]] bool hasExponent65537(const uint8_t *blobHeader) {
    return loadU32(blobHeader + publicblob::kPubExp) == kRsaPublicExponent;
}

// Opens the call's connection and finds container `name`, creating it when
// the token has none: 0 with its number, else the status that ends the call.
uint32_t openContainer(frame::Connection &connection, const char *name, uint32_t &number) {
    if (const uint32_t status = connection.open(); status != KSV_OK) return status;
    return detail::findOrCreateContainer(connection, detail::containerName(name), number);
}

}  // namespace

uint32_t genAsymmetricKey(const char *name, DataBlob *publicKey, DataBlob *privateKey, uint32_t bitLength,
                          uint32_t keySpec) {
    if (name == nullptr || publicKey == nullptr || privateKey == nullptr || bitLength != kRsaBits) {
        return TS_E_INVALID_PARAM;
    }
    if (publicKey->data == nullptr || privateKey->data == nullptr) {
        setBothRecordLengths(*publicKey, *privateKey);
        return TS_OK;
    }
    if (publicKey->length < kRecordSize || privateKey->length < kRecordSize) return TS_E_BUFFER_TOO_SMALL;

    frame::Connection connection;
    uint32_t number = 0;
    if (const uint32_t status = openContainer(connection, name, number); status != TS_OK) return status;
    // The key spec is checked only once the container exists: a call with a
    // bad key spec still leaves a new container behind, as callers see it.
    const std::optional<uint32_t> algId = algIdOfKeySpec(keySpec);
    if (!algId) return TS_E_INVALID_PARAM;

    KSV_ObjectPath path{};
    if (detail::keyObjectPath(connection, number, privateKindOf(keySpec), path) != KSV_OK) return TS_E_DEVICE_FAILED;
    if (connection.dev().genKeyPair(connection.handle(), &path, kRsaBits, 0) != KSV_OK) return TS_E_DEVICE_FAILED;

    const uint32_t privateId = objectIdOf(path);
    storeRecord(*privateKey, tokenKeyRecord(*algId, false, privateId));
    storeRecord(*publicKey, tokenKeyRecord(*algId, true, publicObjectIdOf(privateId)));
    setBothRecordLengths(*publicKey, *privateKey);
    return TS_OK;
}

uint32_t importPublicKey(const DataBlob *blob, uint32_t keySpec, DataBlob *publicKey) {
    if (blob == nullptr || blob->data == nullptr) return TS_E_INVALID_PARAM;
    const std::optional<uint32_t> algId = algIdOfKeySpec(keySpec);
    if (!algId) return TS_E_INVALID_PARAM;
    if (blob->length < publicblob::kHeaderSize) return TS_E_BAD_LENGTH;
    if (loadU32(blob->data + publicblob::kAlgId) != *algId) return TS_E_INVALID_PARAM;
    if (!hasExponent65537(blob->data)) return TS_E_INVALID_PARAM;
    // The blob must hold every modulus byte its header announces.
    const std::optional<uint32_t> bits = publicBlobBits(blob->data, blob->length);
    if (!bits) return TS_E_BAD_LENGTH;

    if (publicKey == nullptr) return TS_E_INVALID_PARAM;
    if (const std::optional<uint32_t> status = frame::sizeQueryOrTooSmall(*publicKey, kRecordSize)) return *status;

    const std::optional<uint32_t> handle = registerSoftPublicKey(*algId, devicePublicFromBlob(blob->data, *bits));
    if (!handle) return TS_E_BUFFER_TOO_SMALL;

    // objectId means nothing for a software key: its bytes stay as the
    // caller's buffer held them.
    storeRecordField(*publicKey, kAlgIdOffset, *algId);
    storeRecordField(*publicKey, offsetof(KeyRecord, bitLength), *bits);
    storeRecordField(*publicKey, offsetof(KeyRecord, isPublic), 1);
    storeRecordField(*publicKey, offsetof(KeyRecord, onDevice), 0);
    storeRecordField(*publicKey, offsetof(KeyRecord, softKeyHandle), *handle);
    publicKey->length = kRecordSize;
    return TS_OK;
}

uint32_t importPrivateKey(const char *name, const DataBlob *blob, uint32_t keySpec, DataBlob *publicKey,
                          DataBlob *privateKey) {
    if (name == nullptr || blob == nullptr || publicKey == nullptr || privateKey == nullptr) {
        return TS_E_INVALID_PARAM;
    }
    const std::optional<uint32_t> algId = algIdOfKeySpec(keySpec);
    if (!algId) return TS_E_INVALID_PARAM;
    // A size query needs no blob: it is answered before the blob is looked at.
    if (publicKey->data == nullptr || privateKey->data == nullptr) {
        setBothRecordLengths(*publicKey, *privateKey);
        return TS_OK;
    }
    if (blob->data == nullptr) return TS_E_INVALID_PARAM;
    if (blob->length != privateblob::kSize) return TS_E_BAD_LENGTH;
    // Checked before connecting, so that a refused blob leaves no public
    // half behind in a container.
    if (!hasExponent65537(blob->data)) return TS_E_INVALID_PARAM;
    if (publicKey->length < kRecordSize || privateKey->length < kRecordSize) return TS_E_BUFFER_TOO_SMALL;

    DevicePublicKey devicePublic{};
    DevicePrivateKey devicePrivate{};
    deviceKeysFromPrivateBlob(blob->data, devicePublic, devicePrivate);

    frame::Connection connection;
    uint32_t number = 0;
    if (const uint32_t status = openContainer(connection, name, number); status != TS_OK) return status;

    // The public half is written first; a failure after it leaves it on the token.
    KSV_ObjectPath publicPath{};
    KSV_ObjectPath privatePath{};
    if (detail::keyObjectPath(connection, number, publicKindOf(keySpec), publicPath) != KSV_OK ||
        connection.dev().writePub(connection.handle(), &publicPath, devicePublic.data()) != KSV_OK ||
        detail::keyObjectPath(connection, number, privateKindOf(keySpec), privatePath) != KSV_OK ||
        connection.dev().writePri(connection.handle(), &privatePath, devicePrivate.data()) != KSV_OK) {
        return TS_E_DEVICE_FAILED;
    }

    // Lengths of 24, as every other producer of records writes: the readers
    // of a record refuse any other length.
    storeRecord(*publicKey, tokenKeyRecord(*algId, true, objectIdOf(publicPath)));
    storeRecord(*privateKey, tokenKeyRecord(*algId, false, objectIdOf(privatePath)));
    setBothRecordLengths(*publicKey, *privateKey);
    return TS_OK;
}

uint32_t exportPublicKey(const DataBlob *publicKey, DataBlob *blob) {
    const std::optional<KeyRecord> record = readRecord(publicKey);
    if (!record || blob == nullptr) return TS_E_INVALID_PARAM;
    if (const std::optional<uint32_t> status = frame::sizeQueryOrTooSmall(*blob, publicblob::kSize)) return *status;

    std::array<uint8_t, publicblob::kSize> bytes{};
    if (record->onDevice == 0) {
        const std::optional<SoftPublicKey> key = findSoftPublicKey(record->softKeyHandle);
        if (!key) return TS_E_DEVICE_FAILED;
        // The blob has room for 1024 bits only; the first 128 bytes of a
        // larger or smaller modulus would be another key.
        if (loadU32(key->key.data() + devpub::kBits) != kRsaBits) return TS_E_NOT_SUPPORTED;
        bytes = publicBlobFromDevice(key->key.data(), record->algId);
    } else {
        frame::Connection connection;
        if (const uint32_t status = connection.open(); status != KSV_OK) return status;
        const KSV_ObjectPath path = pathOfRecord(*record);
        DevicePublicKey devicePublic{};
        if (connection.dev().readPub(connection.handle(), &path, devicePublic.data()) != KSV_OK) {
            return TS_E_DEVICE_FAILED;
        }
        bytes = publicBlobFromDevice(devicePublic.data(), record->algId);
    }
    return frame::writeOutput(*blob, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

uint32_t destroyKey(DataBlob *key) {
    const std::optional<KeyRecord> record = readRecord(key);
    if (!record) return TS_E_INVALID_PARAM;
    // Records of symmetric keys name nothing to destroy.
    if (!isRsaAlgId(record->algId)) {
        key->length = 0;
        return TS_OK;
    }

    if (record->onDevice != 0) {
        frame::Connection connection;
        if (const uint32_t status = connection.open(); status != KSV_OK) return status;
        // Either half's path names the pair; the device removes both halves.
        const KSV_ObjectPath path = pathOfRecord(*record);
        if (connection.dev().delPubKey(connection.handle(), &path) != KSV_OK) return TS_E_DEVICE_FAILED;
        if (connection.dev().delPriKey(connection.handle(), &path) != KSV_OK) return TS_E_DEVICE_FAILED;
        storeRecordField(*key, kAlgIdOffset, 0);
        storeRecordField(*key, kObjectIdOffset, 0);
        key->length = 0;
        return TS_OK;
    }

    if (record->softKeyHandle == 0) return TS_E_DEVICE_FAILED;
    // A copy of a record whose key was destroyed already is refused here.
    if (!unregisterSoftPublicKey(record->softKeyHandle)) return TS_E_INVALID_PARAM;
    storeRecordField(*key, kAlgIdOffset, 0);
    key->length = 0;
    return TS_OK;
}

}  // namespace kestrune::keys
