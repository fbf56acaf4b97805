// The key formats in one place: key records, object paths rebuilt from
// records, the public and private key blobs, the RSA key structures and the
// device library's key structures, with the byte-order conversions between
// them. Every export that reads or writes a key uses these.
#pragma once

#include <kestrune.h>
#include <ksv_api.h>

#include "common/endian.h"
#include "common/secret.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestrune::keys {

inline constexpr uint32_t kRsaBits = 1024;
inline constexpr uint32_t kRsaBytes = kRsaBits / 8;     // 128
inline constexpr uint32_t kRsaHalfBytes = kRsaBits / 16; // 64
inline constexpr uint32_t kRecordSize = KESTRUNE_KEY_RECORD_SIZE;
inline constexpr uint32_t kRsaPublicExponent = 65537;

// Public key blob (PUBLICKEYBLOB): 20-byte header, little-endian modulus.
namespace publicblob {
inline constexpr size_t kType = 0, kVersion = 1, kReserved = 2, kAlgId = 4, kMagic = 8, kBitLen = 12, kPubExp = 16,
                        kModulus = 20;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kSize = KESTRUNE_PUBLIC_KEY_BLOB_SIZE;  // for 1024 bits
inline constexpr uint32_t kMagicRsa1 = 0x31415352;              // "RSA1"
inline constexpr uint32_t kMaxBits = 2048;
}  // namespace publicblob

// Private key blob (PRIVATEKEYBLOB), 1024 bits: little-endian numbers.
namespace privateblob {
inline constexpr size_t kModulus = 20, kPrime1 = 148, kPrime2 = 212, kExponent1 = 276, kExponent2 = 340,
                        kCoefficient = 404, kPrivateExponent = 468;
inline constexpr size_t kSize = KESTRUNE_PRIVATE_KEY_BLOB_SIZE;
}  // namespace privateblob

// DeviceRsaPublicKey (264 bytes): bits LE, exponent BE, modulus BE left-aligned.
namespace devpub {
inline constexpr size_t kBits = KSV_RSA_PUBLIC_BITS_OFFSET, kExponent = KSV_RSA_PUBLIC_EXPONENT_OFFSET,
                        kModulus = KSV_RSA_PUBLIC_MODULUS_OFFSET;
inline constexpr size_t kSize = KSV_RSA_PUBLIC_KEY_SIZE;
inline constexpr size_t kModulusField = KSV_RSA_MODULUS_FIELD_SIZE;
}  // namespace devpub

// DeviceRsaPrivateKey (1160 bytes): big-endian numbers from the start of each field.
namespace devpri {
inline constexpr size_t kBits = KSV_RSA_PRIVATE_BITS_OFFSET, kExponent = KSV_RSA_PRIVATE_EXPONENT_OFFSET,
                        kModulus = KSV_RSA_PRIVATE_MODULUS_OFFSET,
                        kPrivateExponent = KSV_RSA_PRIVATE_PRIVATE_EXPONENT_OFFSET,
                        kPrime1 = KSV_RSA_PRIVATE_PRIME1_OFFSET, kPrime2 = KSV_RSA_PRIVATE_PRIME2_OFFSET,
                        kExponent1 = KSV_RSA_PRIVATE_EXPONENT1_OFFSET, kExponent2 = KSV_RSA_PRIVATE_EXPONENT2_OFFSET,
                        kCoefficient = KSV_RSA_PRIVATE_COEFFICIENT_OFFSET;
inline constexpr size_t kSize = KSV_RSA_PRIVATE_KEY_SIZE;
}  // namespace devpri

// RsaPublicKeyStruct (516) and RsaPrivateKeyStruct (1412): big-endian,
// right-aligned in 256- or 128-byte fields.
namespace rsastruct {
inline constexpr size_t kBits = 0, kModulusField = 4, kExponentField = 260;
inline constexpr size_t kPublicSize = KESTRUNE_RSA_PUBLIC_STRUCT_SIZE;
inline constexpr size_t kPrivateSize = KESTRUNE_RSA_PRIVATE_STRUCT_SIZE;
// Where the numbers of a 1024-bit key stand.
inline constexpr size_t kModulus1024 = 132;          // 128 bytes
inline constexpr size_t kPublicExponent1024 = 512;   // 4 bytes, 00 01 00 01
inline constexpr size_t kPrivateExponent1024 = 644;  // 128 bytes
inline constexpr size_t kPrime1_1024 = 836, kPrime2_1024 = 964, kExponent1_1024 = 1092, kExponent2_1024 = 1220,
                        kCoefficient1024 = 1348;     // 64 bytes each
}  // namespace rsastruct

inline constexpr std::array<uint8_t, 4> kExponent65537{0x00, 0x01, 0x00, 0x01};

// Writes source byte i to destination byte count-1-i. Destination and source
// may be the same buffer.
void reverseBytes(uint8_t *destination, const uint8_t *source, uint32_t count);

// Little-endian u32 load and store.
using common::loadU32;
using common::storeU32;

// The record held by a caller's DataBlob: nullopt unless the blob and its
// data are given and its length is exactly 24.
[[nodiscard]] std::optional<KeyRecord> readRecord(const DataBlob *blob);

// Copy `record` into the blob's buffer (which the caller has checked holds 24 bytes).
void storeRecord(DataBlob &blob, const KeyRecord &record);

// Store one u32 field of the record in the blob's buffer, leaving the other
// bytes as they are (e.g. `storeRecordField(blob, offsetof(KeyRecord, algId), 0)`).
void storeRecordField(DataBlob &blob, size_t fieldOffset, uint32_t value);

// The record of a key on the token, as every producer of token records writes it.
[[nodiscard]] KeyRecord tokenKeyRecord(uint32_t algId, bool isPublic, uint32_t objectId);

// The first four id bytes of a path, as the record's objectId holds them.
[[nodiscard]] uint32_t objectIdOf(const KSV_ObjectPath &path);

// The path of a token key: objectId's four bytes, twelve zero bytes, level 4.
[[nodiscard]] KSV_ObjectPath pathOfObjectId(uint32_t objectId);
[[nodiscard]] inline KSV_ObjectPath pathOfRecord(const KeyRecord &record) { return pathOfObjectId(record.objectId); }

// The public key's objectId of a pair: the private key's with id byte 2 set to 0x12.
[[nodiscard]] uint32_t publicObjectIdOf(uint32_t privateObjectId);

// Algorithm identifier of a key spec (1 exchange, 2 signature); nullopt otherwise.
[[nodiscard]] std::optional<uint32_t> algIdOfKeySpec(uint32_t keySpec);

// The key-object kinds of a key spec's pair.
[[nodiscard]] constexpr uint32_t publicKindOf(uint32_t keySpec) { return keySpec * 0x10000u + 2; }
[[nodiscard]] constexpr uint32_t privateKindOf(uint32_t keySpec) { return keySpec * 0x10000u + 3; }

using DevicePublicKey = std::array<uint8_t, devpub::kSize>;
// Key material: wiped when it goes away.
using DevicePrivateKey = common::SecretArray<devpri::kSize>;

// The key size of a public key blob of `length` bytes whose header has been
// read: nullopt unless bitlen is 8 to 2048 in whole bytes and the blob holds
// all bitlen/8 modulus bytes.
[[nodiscard]] std::optional<uint32_t> publicBlobBits(const uint8_t *blob, uint32_t length);

// Public key blob to device public key: bits = bitlen, exponent 65537, the
// first bitlen/8 modulus bytes reversed. The caller has checked that the blob
// holds 20 + bitlen/8 bytes and that bitlen is at most 2048.
[[nodiscard]] DevicePublicKey devicePublicFromBlob(const uint8_t *blob, uint32_t bitLength);

// Private key blob (596 bytes) to the two device structures.
void deviceKeysFromPrivateBlob(const uint8_t *blob, DevicePublicKey &publicKey, DevicePrivateKey &privateKey);

// A 148-byte public key blob of `algId` from a device public key.
[[nodiscard]] std::array<uint8_t, publicblob::kSize> publicBlobFromDevice(const uint8_t *devicePublicKey,
                                                                          uint32_t algId);

// RsaPublicKeyStruct (1024 bits) to device public key.
[[nodiscard]] DevicePublicKey devicePublicFromStruct(const uint8_t *rsaPublicStruct);

}  // namespace kestrune::keys
