// The key formats: byte reversal, records and paths, and the conversions
// between blobs, RSA key structures and the device's key structures.
#include "keys/formats.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using namespace kestrune::keys;

// The values wrap after 255, so counting(596, 0) holds i mod 256 at offset i and a byte tells
// where it was copied from.
std::vector<uint8_t> counting(size_t size, uint8_t first = 1) {
    std::vector<uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

TEST(ReverseBytes, CopiesReversedInPlaceAndNotAtAll) {
    const std::vector<uint8_t> source{1, 2, 3, 4, 5};
    std::vector<uint8_t> target(6, 0xEE);
    // The target is one byte longer than the count, so its last 0xEE shows that nothing is written
    // past the fifth byte.
    reverseBytes(target.data(), source.data(), 5);
    EXPECT_EQ(target, (std::vector<uint8_t>{5, 4, 3, 2, 1, 0xEE}));

    std::vector<uint8_t> inPlace{1, 2, 3, 4};
    reverseBytes(inPlace.data(), inPlace.data(), 4);
    EXPECT_EQ(inPlace, (std::vector<uint8_t>{4, 3, 2, 1}));

    std::vector<uint8_t> untouched{7, 8};
    reverseBytes(untouched.data(), source.data(), 0);
    EXPECT_EQ(untouched, (std::vector<uint8_t>{7, 8}));

    // Overlapping but shifted ranges still see the source as it was.
    std::vector<uint8_t> shifted{1, 2, 3, 4, 5, 0};
    // A plain forward copy would fail here: after writing 5 and 4 to offsets 1 and 2 it would read
    // offset 2 for the middle byte and get 4 instead of 3.
    reverseBytes(shifted.data() + 1, shifted.data(), 5);
    EXPECT_EQ(shifted, (std::vector<uint8_t>{1, 5, 4, 3, 2, 1}));
}

TEST(Records, PathsAreRebuiltFromTheFirstFourIdBytes) {
    KSV_ObjectPath path{};
    // Only 01 07 11 02 fit into the 32-bit object id. AA and BB are lost on the way, so the
    // rebuilt path has zeros there, and its level of 4 does not come from the id.
    const uint8_t id[16] = {0x01, 0x07, 0x11, 0x02, 0xAA, 0xBB};
    std::copy(std::begin(id), std::end(id), path.idBytes);
    path.level = 4;

    const uint32_t objectId = objectIdOf(path);
    const KSV_ObjectPath rebuilt = pathOfObjectId(objectId);
    EXPECT_EQ(std::vector<uint8_t>(rebuilt.idBytes, rebuilt.idBytes + 4), (std::vector<uint8_t>{1, 7, 0x11, 2}));
    EXPECT_EQ(std::vector<uint8_t>(rebuilt.idBytes + 4, rebuilt.idBytes + 16), std::vector<uint8_t>(12, 0));
    EXPECT_EQ(rebuilt.level, 4u);

    // The public id is derived from the private one without asking the device: only the third byte
    // changes, here from 0x11 to 0x12.
    const KSV_ObjectPath publicPath = pathOfObjectId(publicObjectIdOf(objectId));
    EXPECT_EQ(std::vector<uint8_t>(publicPath.idBytes, publicPath.idBytes + 4),
              (std::vector<uint8_t>{1, 7, 0x12, 2}));
}

TEST(Records, OnlyTwentyFourByteRecordsAreRead) {
    KeyRecord stored{CALG_RSA_SIGN, 1024, 0, 1, 0x04030201, 0};
    // The length has to be exactly 24. A larger value is refused as well, so a caller cannot pass
    // a buffer's capacity in place of the record's length.
    for (const uint32_t length : {0u, 23u, 25u}) {
        SCOPED_TRACE(length);
        DataBlob blob{length, reinterpret_cast<uint8_t *>(&stored)};
        EXPECT_FALSE(readRecord(&blob));
    }
    DataBlob good{24, reinterpret_cast<uint8_t *>(&stored)};
    ASSERT_TRUE(readRecord(&good));
    EXPECT_EQ(readRecord(&good)->objectId, 0x04030201u);
    DataBlob noData{24, nullptr};
    EXPECT_FALSE(readRecord(&noData));
    EXPECT_FALSE(readRecord(nullptr));
}

TEST(KeySpecs, MapToAlgorithmsAndKinds) {
    EXPECT_EQ(algIdOfKeySpec(1), CALG_RSA_KEYX);
    EXPECT_EQ(algIdOfKeySpec(2), CALG_RSA_SIGN);
    // 0x10002 has 2 in its low 16 bits, so it would pass as a signature key if the value were cut
    // to 16 bits before the check.
    for (const uint32_t bad : {0u, 3u, 0x10002u}) EXPECT_FALSE(algIdOfKeySpec(bad));
    EXPECT_EQ(publicKindOf(1), KSV_KIND_EXCHANGE_PUBLIC);
    EXPECT_EQ(privateKindOf(1), KSV_KIND_EXCHANGE_PRIVATE);
    EXPECT_EQ(publicKindOf(2), KSV_KIND_SIGNATURE_PUBLIC);
    EXPECT_EQ(privateKindOf(2), KSV_KIND_SIGNATURE_PRIVATE);
}

// Builds a little-endian public key blob: a 20-byte header, then the modulus, least significant
// byte first. The length must be at least 20 because the header is written unconditionally. Each
// modulus byte holds its own offset, so a shifted or reversed copy is visible.
std::vector<uint8_t> publicBlob(uint32_t bits, uint32_t length, uint32_t algId = CALG_RSA_KEYX) {
    std::vector<uint8_t> blob(length, 0);
    blob[0] = 6;
    blob[1] = 2;
    storeU32(blob.data() + 4, algId);
    storeU32(blob.data() + 8, 0x31415352);
    storeU32(blob.data() + 12, bits);
    storeU32(blob.data() + 16, 3);  // the conversions never read it (the imports refuse it)
    for (uint32_t i = 20; i < length; ++i) blob[i] = static_cast<uint8_t>(i);
    return blob;
}

// A length is accepted when the bits are a nonzero multiple of 8 and 20 + bits / 8 bytes are
// there: 1024 bits need 20 + 128 = 148, so 147 fails and 200 passes. 2056 bits would fit 277 bytes
// exactly and are still refused, while 2048 bits pass; the device structure has 256 bytes for a
// modulus.
TEST(PublicBlob, BitLengthMustFitTheBlob) {
    struct Case {
        uint32_t bits;
        uint32_t length;
        bool accepted;
    } cases[] = {
        {1024, 148, true},  {1024, 147, false}, {1024, 200, true}, {512, 84, true},   {2048, 276, true},
        {2056, 277, false}, {1020, 148, false}, {0, 148, false},   {1024, 19, false}, {0xFFFFFFF8u, 148, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bits << " bits in " << c.length << " bytes");
        // The builder needs room for the whole header, so the 19-byte case gets a 20-byte buffer;
        // the function under test is still told 19.
        const std::vector<uint8_t> blob = publicBlob(c.bits, std::max<uint32_t>(c.length, 20));
        EXPECT_EQ(publicBlobBits(blob.data(), c.length).has_value(), c.accepted);
    }
}

TEST(PublicBlob, ToDeviceKeyAndBackKeepsTheModulus) {
    const std::vector<uint8_t> blob = publicBlob(1024, 148, CALG_RSA_SIGN);
    const DevicePublicKey device = devicePublicFromBlob(blob.data(), 1024);
    EXPECT_EQ(loadU32(device.data()), 1024u);
    EXPECT_EQ(std::vector<uint8_t>(device.begin() + 4, device.begin() + 8), (std::vector<uint8_t>{0, 1, 0, 1}))
        << "the exponent is 65537 whatever the blob says";
    // The blob's last byte is the most significant one and comes first on the device. The device
    // structure is 4 bytes of bit length, 4 of exponent and 256 of modulus; a 1024-bit modulus
    // fills offsets 8 to 135 and zeros follow.
    EXPECT_EQ(device[8], blob[147]) << "big-endian on the device";
    EXPECT_EQ(device[8 + 127], blob[20]);
    EXPECT_EQ(std::vector<uint8_t>(device.begin() + 136, device.end()), std::vector<uint8_t>(128, 0));

    const auto exported = publicBlobFromDevice(device.data(), CALG_RSA_SIGN);
    // The numbers are little-endian: 0, 4, 0, 0 is 1024 and 1, 0, 1, 0 is 65537. The source blob
    // carried exponent 3, so the export writes the fixed exponent and not the one of the source.
    const std::vector<uint8_t> header{6, 2, 0, 0, 0x00, 0x24, 0, 0, 'R', 'S', 'A', '1', 0, 4, 0, 0, 1, 0, 1, 0};
    EXPECT_EQ(std::vector<uint8_t>(exported.begin(), exported.begin() + 20), header);
    EXPECT_EQ(std::vector<uint8_t>(exported.begin() + 20, exported.end()),
              std::vector<uint8_t>(blob.begin() + 20, blob.end()));
}

TEST(PrivateBlob, EveryNumberLandsReversedInItsDeviceField) {
    // The header bytes are counters too, not a valid header. Bytes 12 to 15 would not read as
    // 1024, so the bit length expected below is a constant of the conversion, and checking the
    // blob is left to its caller.
    const std::vector<uint8_t> blob = counting(596, 0);
    DevicePublicKey publicKey;
    DevicePrivateKey privateKey;
    // Filling both structures first proves that the conversion also writes the zeros and does not
    // rely on cleared memory.
    publicKey.fill(0xEE);
    privateKey.fill(0xEE);
    deviceKeysFromPrivateBlob(blob.data(), publicKey, privateKey);

    EXPECT_EQ(loadU32(publicKey.data()), 1024u);
    EXPECT_EQ(std::vector<uint8_t>(publicKey.begin() + 4, publicKey.begin() + 8), (std::vector<uint8_t>{0, 1, 0, 1}));
    EXPECT_EQ(loadU32(privateKey.data()), 1024u);
    EXPECT_EQ(std::vector<uint8_t>(privateKey.begin() + 4, privateKey.begin() + 264), std::vector<uint8_t>(260, 0))
        << "the private structure carries no exponent or modulus";

    struct Field {
        const char *name;
        const uint8_t *target;
        size_t from, length, fieldWidth;
    } fields[] = {
        {"modulus", publicKey.data() + 8, 20, 128, 256},        {"p", privateKey.data() + 520, 148, 64, 128},
        {"q", privateKey.data() + 648, 212, 64, 128},           {"dp", privateKey.data() + 776, 276, 64, 128},
        {"dq", privateKey.data() + 904, 340, 64, 128},          {"qinv", privateKey.data() + 1032, 404, 64, 128},
        {"d", privateKey.data() + 264, 468, 128, 256},
    };
    // Each number is reversed to the start of a field twice its size, and the rest is zero. For p,
    // blob offsets 148 to 211 go to 520 to 583: the byte at 520 is 211, the one at 583 is 148, and
    // 584 to 647 are zero.
    for (const Field &field : fields) {
        SCOPED_TRACE(field.name);
        std::vector<uint8_t> expected(blob.begin() + static_cast<long>(field.from),
                                      blob.begin() + static_cast<long>(field.from + field.length));
        std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(std::vector<uint8_t>(field.target, field.target + field.length), expected);
        EXPECT_EQ(std::vector<uint8_t>(field.target + field.length, field.target + field.fieldWidth),
                  std::vector<uint8_t>(field.fieldWidth - field.length, 0));
    }
}

TEST(RsaPublicStruct, ModulusIsCopiedUnchangedWithExponent65537) {
    std::vector<uint8_t> rsaStruct(516, 0);
    storeU32(rsaStruct.data(), 1024);
    // In this structure the modulus is right-aligned in the 256 bytes from offset 4, so 1024 bits
    // start at 4 + 128 = 132. The device wants it left-aligned from offset 8. Both are big-endian,
    // so the bytes are moved but not reversed.
    for (size_t i = 0; i < 128; ++i) rsaStruct[132 + i] = static_cast<uint8_t>(i + 1);
    rsaStruct[515] = 3;  // an exponent field that is not read
    const DevicePublicKey device = devicePublicFromStruct(rsaStruct.data());
    EXPECT_EQ(loadU32(device.data()), 1024u);
    EXPECT_EQ(std::vector<uint8_t>(device.begin() + 4, device.begin() + 8), (std::vector<uint8_t>{0, 1, 0, 1}));
    EXPECT_EQ(std::vector<uint8_t>(device.begin() + 8, device.begin() + 136),
              std::vector<uint8_t>(rsaStruct.begin() + 132, rsaStruct.begin() + 260));
}

}  // namespace
