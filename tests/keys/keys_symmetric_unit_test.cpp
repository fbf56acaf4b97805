/*
 * Checks how symmetric keys are generated on the token, read out of a key blob and written into
 * one, plain or wrapped under an RSA public key. A DataBlob's length goes in as the capacity, and
 * a null data pointer asks for the length alone; import and export then store the real length,
 * while generation does so only for capacities above 48. Import and plain export need no token,
 * whereas generation and wrapped export must close their connection on failure too. Most output
 * buffers start as 0xEE, so that a byte written behind the result or by a refused call shows.
 */
#include <algorithm>
#include <kestrune.h>

#include "fake_device.h"
#include "keys/formats.h"
#include "keys/soft_key_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

using kestrune::testing::FakeDevice;
using Bytes = std::vector<uint8_t>;
using Ops = std::vector<std::string>;
const Ops kConnectOnly{"KSV_Connect", "KSV_Disconnect"};

// Gives bytes that count up from first, so that a value copied from or to the wrong offset does
// not compare equal, as it would with one repeated byte.
Bytes sequence(size_t size, uint8_t first) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// ---- Generation ----------------------------------------------------------

TEST(GenSymmetricKey, CopiesTheDeviceKeyAndLeavesTheLengthAsTheCallerSetIt) {
    FakeDevice device;
    // Eight bytes longer than the capacity stated below; the surplus must keep its 0xEE.
    Bytes buffer(32, 0xEE);
    DataBlob key{24, buffer.data()};
    // With a buffer present the third argument plays no part in the size: 5 is passed, yet the
    // device is asked for 24 bytes and the length stays 24.
    ASSERT_EQ(TS_GenSymmetricKey(77, &key, 5), TS_OK);
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_GenSecKey", "KSV_Disconnect"}));
    const auto gen = device.callsOf("KSV_GenSecKey")[0];
    EXPECT_EQ(gen.args[1], 24u) << "the capacity";
    EXPECT_EQ(gen.args[2], 0u);
    EXPECT_EQ(key.length, 24u);
    // The fake token's default key counts up from 0xA0.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 24), sequence(24, 0xA0));
    EXPECT_EQ(Bytes(buffer.begin() + 24, buffer.end()), Bytes(8, 0xEE));
    EXPECT_EQ(device.openConnections(), 0);
}

// Two limits apply to the count the device reports: the 48 value bytes of its record and the
// caller's capacity of 24. A count of 25 fits the record but not the buffer, while 49 exceeds both
// and is reported as the device's failure, so the record's limit takes precedence.
TEST(GenSymmetricKey, DeviceCountsAreCheckedAgainstTheCapacityAndTheRecord) {
    struct Case {
        uint32_t deviceCount;
        uint32_t status;
    };
    const Case cases[] = {{16, TS_OK}, {0, TS_OK}, {24, TS_OK}, {25, TS_E_BUFFER_TOO_SMALL}, {49, TS_E_DEVICE_FAILED}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.deviceCount);
        FakeDevice device;
        // Replaces the fake's key generation. The record is 48 value bytes followed by a four-byte
        // count at offset 48.
        device.genSecKey = [&](uint32_t, uint32_t, uint32_t, uint8_t *record) {
            std::memset(record, 0x5A, 48);
            std::memcpy(record + 48, &c.deviceCount, 4);
            return 0u;
        };
        Bytes buffer(32, 0xEE);
        DataBlob key{24, buffer.data()};
        EXPECT_EQ(TS_GenSymmetricKey(0, &key, 0), c.status);
        EXPECT_EQ(key.length, 24u) << "left as the caller set it";
        // A refused call must write nothing. On success exactly the reported bytes are copied: for
        // a count of 16, bytes 0 to 15 become 0x5A and bytes 16 to 31 stay 0xEE.
        const size_t written = c.status == TS_OK ? c.deviceCount : 0;
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + written), Bytes(written, 0x5A));
        EXPECT_EQ(Bytes(buffer.begin() + written, buffer.end()), Bytes(32 - written, 0xEE));
        EXPECT_EQ(device.openConnections(), 0);
    }
}

// A capacity above any key's 48 bytes would otherwise stay the length, and a
// plain export of the value would pack the stale bytes behind the key.
TEST(GenSymmetricKey, ACapacityAbove48BecomesTheKeysRealLength) {
    // One count fills the record and the other leaves part of it unused; in both cases the 64
    // passed in must give way to the real count.
    for (const uint32_t deviceCount : {48u, 16u}) {
        SCOPED_TRACE(deviceCount);
        FakeDevice device;
        device.genSecKey = [&](uint32_t, uint32_t, uint32_t, uint8_t *record) {
            std::memset(record, 0x5A, 48);
            std::memcpy(record + 48, &deviceCount, 4);
            return 0u;
        };
        Bytes buffer(64, 0xEE);
        DataBlob key{64, buffer.data()};
        ASSERT_EQ(TS_GenSymmetricKey(0, &key, 0), TS_OK);
        EXPECT_EQ(key.length, deviceCount);

        // Large enough for 12 + 64 = 76 bytes, so a length wrongly left at 64 would give a blob
        // that is too long, and not a refusal that hides the reason.
        Bytes out(80, 0);
        DataBlob blob{80, out.data()};
        ASSERT_EQ(TS_ExportSymmetricKey(&key, nullptr, &blob, CALG_RC4), TS_OK);
        EXPECT_EQ(blob.length, 12 + deviceCount);
        EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 12 + deviceCount), Bytes(deviceCount, 0x5A))
            << "the blob holds the key and nothing behind it";
    }
}

// Without a buffer the third argument is echoed into length with no range check, even 0xFFFFFFFF,
// so the answer is no proof that a key of that size can be generated.
TEST(GenSymmetricKey, SizeQueryReportsTheThirdArgumentWithoutTheToken) {
    FakeDevice device;
    DataBlob key{3, nullptr};
    EXPECT_EQ(TS_GenSymmetricKey(0, &key, 24), TS_OK);
    EXPECT_EQ(key.length, 24u);
    EXPECT_EQ(TS_GenSymmetricKey(0, &key, 0xFFFFFFFFu), TS_OK);
    EXPECT_EQ(key.length, 0xFFFFFFFFu);
    EXPECT_EQ(TS_GenSymmetricKey(0, nullptr, 24), TS_E_INVALID_PARAM);
    EXPECT_TRUE(device.calls.empty());
}

// The code of a failed KSV_GenSecKey is replaced by TS_E_DEVICE_FAILED, but a failed KSV_Connect
// keeps its own code, so the caller can tell the two apart.
TEST(GenSymmetricKey, DeviceFailuresAreFoldedAndConnectFailuresPassed) {
    uint8_t buffer[16] = {};
    DataBlob key{16, buffer};
    {
        FakeDevice device;
        device.failOn("KSV_GenSecKey", KSV_E_CRYPTO);
        EXPECT_EQ(TS_GenSymmetricKey(0, &key, 16), TS_E_DEVICE_FAILED);
        EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_GenSecKey", "KSV_Disconnect"}));
    }
    {
        FakeDevice device;
        device.failOn("KSV_Connect", 0xE0100123u);
        EXPECT_EQ(TS_GenSymmetricKey(0, &key, 16), 0xE0100123u);
        // No KSV_Disconnect follows, because no connection was opened.
        EXPECT_EQ(device.ops(), (Ops{"KSV_Connect"}));
    }
}

// ---- Import --------------------------------------------------------------

TEST(ImportSymmetricKey, ReturnsTheBytesBehindTheHeaderWhateverItSays) {
    FakeDevice device;
    Bytes blobBytes = {1, 2, 0, 0, 0x01, 0x66, 0, 0, 0x01, 0x66, 0, 0};  // header names CALG_DES
    const Bytes value = sequence(16, 0x10);
    blobBytes.insert(blobBytes.end(), value.begin(), value.end());
    DataBlob blob{static_cast<uint32_t>(blobBytes.size()), blobBytes.data()};
    // The algorithm comes from the argument alone. Each of these is accepted although the header
    // names another, and the 28-byte blob yields 28 - 12 = 16 bytes each time, even for CALG_3DES.
    for (uint32_t algId : {9u, CALG_3DES, CALG_RC4}) {
        SCOPED_TRACE(algId);
        Bytes out(20, 0xEE);
        DataBlob key{20, out.data()};
        ASSERT_EQ(TS_ImportSymmetricKey(&blob, algId, &key), TS_OK);
        EXPECT_EQ(key.length, 16u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), value);
        // First byte behind the key: the import must stop at the key's length and not fill the 20
        // bytes of capacity.
        EXPECT_EQ(out[16], 0xEE);
    }
    EXPECT_TRUE(device.calls.empty());
}

TEST(ImportSymmetricKey, LengthRules) {
    Bytes blobBytes(36, 0x33);
    struct Case {
        uint32_t blobLength;
        bool sizeQuery;
        uint32_t capacity;
        uint32_t status;
        uint32_t lengthAfter;
    };
    // On success length becomes the blob's length less the 12-byte header, so 36 gives 24; on
    // failure it keeps the capacity. The last row shows that a blob shorter than its header is
    // refused even when only the size is asked for.
    const Case cases[] = {
        {12, false, 0, TS_OK, 0},      // header only: an empty key
        {36, true, 0, TS_OK, 24},      // size query
        {36, false, 24, TS_OK, 24},
        {36, false, 23, TS_E_BUFFER_TOO_SMALL, 23},
        {11, false, 48, TS_E_BAD_LENGTH, 48},  // shorter than its header
        {0, true, 5, TS_E_BAD_LENGTH, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.blobLength) + "/" + std::to_string(c.capacity));
        Bytes out(48, 0xEE);
        DataBlob blob{c.blobLength, blobBytes.data()};
        DataBlob key{c.capacity, c.sizeQuery ? nullptr : out.data()};
        EXPECT_EQ(TS_ImportSymmetricKey(&blob, CALG_3DES, &key), c.status);
        EXPECT_EQ(key.length, c.lengthAfter);
        if (c.status != TS_OK) {
            EXPECT_EQ(out, Bytes(48, 0xEE));
        }
    }
}

TEST(ImportSymmetricKey, RefusesOtherAlgorithmsAndMissingBlobData) {
    uint8_t bytes[24] = {};
    // Length and capacity are both in order here, 24 bytes being the header and a 12-byte key, so
    // only the algorithm can cause the refusals in the loop.
    DataBlob blob{24, bytes}, key{24, bytes};
    const uint32_t calg3des112 = 0x6609, calgDes = 0x6601;
    for (uint32_t algId : {0x6614u, calg3des112, calgDes, 0u, CALG_RSA_KEYX}) {
        SCOPED_TRACE(algId);
        EXPECT_EQ(TS_ImportSymmetricKey(&blob, algId, &key), TS_E_INVALID_PARAM);
    }
    DataBlob noData{24, nullptr};
    EXPECT_EQ(TS_ImportSymmetricKey(&noData, CALG_RC4, &key), TS_E_INVALID_PARAM);
}

// ---- Plain export ----------------------------------------------------------

TEST(ExportSymmetricKey, PlainBlobIsTheHeaderAndTheKeyAndImportsBack) {
    FakeDevice device;
    Bytes value = sequence(24, 0x40);
    DataBlob key{24, value.data()};
    DataBlob query{0, nullptr};
    ASSERT_EQ(TS_ExportSymmetricKey(&key, nullptr, &query, CALG_3DES), TS_OK);
    EXPECT_EQ(query.length, 36u);

    Bytes out(40, 0xEE);
    DataBlob blob{40, out.data()};
    ASSERT_EQ(TS_ExportSymmetricKey(&key, nullptr, &blob, CALG_3DES), TS_OK);
    EXPECT_EQ(blob.length, 36u);
    // Four fixed bytes, then the algorithm twice as a little-endian number: 03 66 00 00 is 0x6603,
    // CALG_3DES. The key follows at offset 12.
    const uint8_t header[] = {0x01, 0x02, 0x00, 0x00, 0x03, 0x66, 0x00, 0x00, 0x03, 0x66, 0x00, 0x00};
    Bytes expected(sizeof header + value.size());
    std::copy(std::begin(header), std::end(header), expected.begin());
    std::copy(value.begin(), value.end(), expected.begin() + sizeof header);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 36), expected);
    EXPECT_EQ(Bytes(out.begin() + 36, out.end()), Bytes(4, 0xEE));

    // Export has set blob.length to 36, down from the capacity of 40. Import relies on that: with
    // 40 it would see a 28-byte key, too long for the 24 bytes offered.
    Bytes back(24, 0);
    DataBlob imported{24, back.data()};
    ASSERT_EQ(TS_ImportSymmetricKey(&blob, CALG_3DES, &imported), TS_OK);
    EXPECT_EQ(back, value);
    EXPECT_TRUE(device.calls.empty()) << "blobs need no token";
}

// Callers may hand one buffer in and out: the blob in the key's buffer, or
// the key in the blob's buffer.
TEST(SymmetricKeyBlobs, ConvertInPlace) {
    FakeDevice device;
    const Bytes value = sequence(24, 0x40);
    Bytes buffer(40, 0xEE);
    std::copy(value.begin(), value.end(), buffer.begin());
    // Both blobs start at the same address. Export has to move the key up by 12 bytes before it
    // writes the header, or the header would destroy the first half of the key.
    DataBlob key{24, buffer.data()};
    DataBlob blob{40, buffer.data()};
    ASSERT_EQ(TS_ExportSymmetricKey(&key, nullptr, &blob, CALG_3DES), TS_OK);
    ASSERT_EQ(blob.length, 36u);
    EXPECT_EQ(Bytes(buffer.begin() + 12, buffer.begin() + 36), value) << "the key survives its own header";
    EXPECT_EQ(buffer[0], 0x01);

    // The way back moves the value down over the header, again with source and target overlapping
    // by 12 bytes.
    DataBlob back{40, buffer.data()};
    ASSERT_EQ(TS_ImportSymmetricKey(&blob, CALG_3DES, &back), TS_OK);
    EXPECT_EQ(back.length, 24u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 24), value);

    // Overlapping without coinciding: the blob starts inside the key.
    std::copy(value.begin(), value.end(), buffer.begin());
    // The blob begins at offset 4, so its header covers key bytes 4 to 15 and the key must land at
    // 4 + 12 = 16. It then ends at 40, exactly the end of the buffer.
    DataBlob shifted{36, buffer.data() + 4};
    ASSERT_EQ(TS_ExportSymmetricKey(&key, nullptr, &shifted, CALG_RC4), TS_OK);
    EXPECT_EQ(Bytes(buffer.begin() + 16, buffer.begin() + 40), value);
    EXPECT_TRUE(device.calls.empty());
}

TEST(ExportSymmetricKey, PlainCapacityAndArgumentRules) {
    Bytes value(16, 0x01), out(40, 0xEE);
    DataBlob key{16, value.data()};
    // One byte short of the 12 + 16 = 28 needed; length must stay 27 and not report the size
    // required.
    DataBlob small{27, out.data()};
    EXPECT_EQ(TS_ExportSymmetricKey(&key, nullptr, &small, CALG_RC4), TS_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.length, 27u);
    EXPECT_EQ(out, Bytes(40, 0xEE));

    DataBlob blob{40, out.data()};
    DataBlob noKeyData{16, nullptr};
    EXPECT_EQ(TS_ExportSymmetricKey(nullptr, nullptr, &blob, CALG_RC4), TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_ExportSymmetricKey(&noKeyData, nullptr, &blob, CALG_RC4), TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_ExportSymmetricKey(&key, nullptr, nullptr, CALG_RC4), TS_E_INVALID_PARAM);
    // The length of a plain blob must fit its u32 length.
    DataBlob huge{0xFFFFFFF8u, value.data()};
    // In 32 bits 0xFFFFFFF8 + 12 wraps round to 4, which would seem to fit the 40-byte buffer. The
    // sum has to be checked before the capacity is compared or a byte copied.
    EXPECT_EQ(TS_ExportSymmetricKey(&huge, nullptr, &blob, CALG_RC4), TS_E_BAD_LENGTH);
    EXPECT_EQ(out, Bytes(40, 0xEE));
}

// ---- Wrapped export --------------------------------------------------------

struct WrappingRecord {
    KeyRecord record;
    // Points at the record in this same object, so a copy of a WrappingRecord would still refer to
    // the original's record.
    DataBlob blob;
    explicit WrappingRecord(KeyRecord r) : record(r), blob{sizeof record, reinterpret_cast<uint8_t *>(&record)} {}
};

TEST(ExportSymmetricKey, WrapsUnderATokenKeyAddressedByItsPath) {
    FakeDevice device;
    WrappingRecord wrapping({CALG_RSA_KEYX, 1024, 1, 1, 0x02120701u, 0});
    Bytes value = sequence(16, 0x70);
    DataBlob key{16, value.data()};
    Bytes out(150, 0xEE);
    DataBlob blob{150, out.data()};
    ASSERT_EQ(TS_ExportSymmetricKey(&key, &wrapping.blob, &blob, 9), TS_OK);
    // The first KSV_PubEnc asks for the length of the result, with the flag 0x20000 and no output
    // buffer; the second encrypts with flags 0.
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_PubEnc", "KSV_PubEnc", "KSV_Disconnect"}));

    const auto calls = device.callsOf("KSV_PubEnc");
    // The expected path is objectId in the first four bytes and a 4 at offset 16, with zeros
    // elsewhere.
    Bytes path(20, 0);
    std::memcpy(path.data(), &wrapping.record.objectId, 4);
    path[16] = 4;
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].data[0], path) << "the path rebuilt from objectId";
        EXPECT_EQ(calls[i].args[2], 0u) << "no key structure for a token key";
        EXPECT_EQ(calls[i].data[2], value);
        EXPECT_EQ(calls[i].args[5], 16u);
    }
    EXPECT_EQ(calls[0].args[3], 0x20000u);
    EXPECT_EQ(calls[0].args[6], 0u) << "no output buffer in the length query";
    EXPECT_EQ(calls[1].args[3], 0u);
    EXPECT_NE(calls[1].args[6], 0u);

    // The fake token's "encryption" right-aligns the input in 128 bytes.
    EXPECT_EQ(blob.length, 140u);
    // The blob is the 12-byte header and 128 encrypted bytes, 140 in all. The 16-byte value,
    // right-aligned in those 128, starts at 12 + 112 = 124. The algorithm 9 is written into both
    // header fields as given.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), (Bytes{1, 2, 0, 0, 9, 0, 0, 0, 9, 0, 0, 0}));
    EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 124), Bytes(112, 0));
    EXPECT_EQ(Bytes(out.begin() + 124, out.begin() + 140), value);
    EXPECT_EQ(Bytes(out.begin() + 140, out.end()), Bytes(10, 0xEE));
}

TEST(ExportSymmetricKey, WrappedSizeQueryFollowsTheBitLengthBeforeAnyLookUp) {
    FakeDevice device;
    Bytes value(16, 1);
    DataBlob key{16, value.data()};
    // The size is the record's bit length divided by 8 and rounded down, plus the header: 1023
    // gives 127 + 12 = 139.
    for (auto [bits, expected] : {std::pair{1024u, 140u}, {2048u, 268u}, {1023u, 139u}}) {
        SCOPED_TRACE(bits);
        // The handle 0xDEAD is not registered, so the query can only succeed if it takes the size
        // from the record and does not look the key up.
        WrappingRecord unknownSoftKey({CALG_RSA_KEYX, bits, 1, 0, 0, 0xDEAD});
        DataBlob query{0, nullptr};
        ASSERT_EQ(TS_ExportSymmetricKey(&key, &unknownSoftKey.blob, &query, CALG_RC4), TS_OK);
        EXPECT_EQ(query.length, expected);
    }
    EXPECT_TRUE(device.calls.empty());
}

TEST(ExportSymmetricKey, UnknownSoftwareKeyIsRefusedBeforeConnecting) {
    FakeDevice device;
    Bytes value(16, 1), out(140, 0xEE);
    DataBlob key{16, value.data()}, blob{140, out.data()};
    WrappingRecord unknown({CALG_RSA_KEYX, 1024, 1, 0, 0, 0xDEAD});
    // The buffer has the full 140 bytes, so here TS_E_BUFFER_TOO_SMALL reports the failed look-up
    // of the handle and not a lack of room.
    EXPECT_EQ(TS_ExportSymmetricKey(&key, &unknown.blob, &blob, CALG_RC4), TS_E_BUFFER_TOO_SMALL);
    EXPECT_TRUE(device.calls.empty());
    EXPECT_EQ(out, Bytes(140, 0xEE));
}

TEST(ExportSymmetricKey, WrapsUnderARegisteredSoftwareKeyByItsStructure) {
    // The first two bytes make 0x0400, little-endian for 1024 bits, and offset 8 is where the
    // modulus begins.
    kestrune::keys::DevicePublicKey publicKey{};
    publicKey[0] = 0x00;
    publicKey[1] = 0x04;
    publicKey[8] = 0xC3;
    const auto handle = kestrune::keys::registerSoftPublicKey(CALG_RSA_KEYX, publicKey);
    ASSERT_TRUE(handle) << "the software key table refused a key";
    FakeDevice device;
    // A 0 in the fourth field marks a software key, which is found by the handle in the last
    // field; objectId is unused and 0.
    WrappingRecord wrapping({CALG_RSA_KEYX, 1024, 1, 0, 0, *handle});
    Bytes value(24, 0x42), out(140, 0);
    DataBlob key{24, value.data()}, blob{140, out.data()};
    ASSERT_EQ(TS_ExportSymmetricKey(&key, &wrapping.blob, &blob, CALG_3DES), TS_OK);
    ASSERT_EQ(device.count("KSV_PubEnc"), 2u) << "the length query, then the encryption";
    for (const auto &call : device.callsOf("KSV_PubEnc")) {
        EXPECT_EQ(call.args[1], 0u) << "no path for a software key";
        EXPECT_EQ(call.data[1], Bytes(publicKey.begin(), publicKey.end()));
    }
    EXPECT_EQ(blob.length, 140u);
    (void)kestrune::keys::unregisterSoftPublicKey(*handle);
}

TEST(ExportSymmetricKey, WrappedFailuresDisconnectAndWriteNothing) {
    WrappingRecord wrapping({CALG_RSA_KEYX, 1024, 1, 1, 0x02120701u, 0});
    Bytes value(16, 1);
    DataBlob key{16, value.data()};
    struct Case {
        const char *name;
        uint32_t capacity;
        // Says which KSV_PubEnc fails: 1 is the length query, 2 the encryption.
        int failingPubEnc;  // 0: none
        uint32_t status;
        Ops ops;
    };
    // The capacity is compared after the length query and before the encryption, hence a single
    // KSV_PubEnc in the first two cases. A capacity of 5 also guards against subtracting the
    // 12-byte header from it, which would wrap round to a huge unsigned number.
    const Case cases[] = {
        {"capacity one short", 139, 0, TS_E_BUFFER_TOO_SMALL, {"KSV_Connect", "KSV_PubEnc", "KSV_Disconnect"}},
        {"capacity below the header", 5, 0, TS_E_BUFFER_TOO_SMALL, {"KSV_Connect", "KSV_PubEnc", "KSV_Disconnect"}},
        {"length query fails", 140, 1, TS_E_DEVICE_FAILED, {"KSV_Connect", "KSV_PubEnc", "KSV_Disconnect"}},
        {"encryption fails", 140, 2, TS_E_DEVICE_FAILED,
         {"KSV_Connect", "KSV_PubEnc", "KSV_PubEnc", "KSV_Disconnect"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice device;
        if (c.failingPubEnc) device.failOn("KSV_PubEnc", KSV_E_BAD_DATA, c.failingPubEnc);
        Bytes out(150, 0xEE);
        DataBlob blob{c.capacity, out.data()};
        EXPECT_EQ(TS_ExportSymmetricKey(&key, &wrapping.blob, &blob, CALG_RC4), c.status);
        EXPECT_EQ(device.ops(), c.ops);
        // The needed size is not reported on failure; a caller learns it through a query with null
        // data.
        EXPECT_EQ(blob.length, c.capacity);
        EXPECT_EQ(out, Bytes(150, 0xEE));
    }
    {
        FakeDevice device;
        device.failOn("KSV_Connect", 0xE0100777u);
        Bytes out(150, 0xEE);
        DataBlob blob{150, out.data()};
        EXPECT_EQ(TS_ExportSymmetricKey(&key, &wrapping.blob, &blob, CALG_RC4), 0xE0100777u);
    }
}

TEST(ExportSymmetricKey, WrappedArgumentRules) {
    FakeDevice device;
    KeyRecord record{CALG_RSA_KEYX, 1024, 1, 1, 0x02120701u, 0};
    Bytes value(49, 1), out(150, 0xEE);
    DataBlob blob{150, out.data()};
    // Both describe the same bytes, one on each side of the 48-byte limit for a wrapped key.
    DataBlob tooLong{49, value.data()}, key{48, value.data()};
    DataBlob noRecordData{24, nullptr};
    DataBlob shortRecord{23, reinterpret_cast<uint8_t *>(&record)};
    DataBlob goodRecord{24, reinterpret_cast<uint8_t *>(&record)};
    EXPECT_EQ(TS_ExportSymmetricKey(&key, &noRecordData, &blob, CALG_RC4), TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_ExportSymmetricKey(&key, &shortRecord, &blob, CALG_RC4), TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_ExportSymmetricKey(&tooLong, &goodRecord, &blob, CALG_RC4), TS_E_BAD_LENGTH);
    // Must come before the last call, which succeeds and so does reach the device.
    EXPECT_TRUE(device.calls.empty());
    EXPECT_EQ(TS_ExportSymmetricKey(&key, &goodRecord, &blob, CALG_RC4), TS_OK) << "48 bytes is the most";
}

}  // namespace
