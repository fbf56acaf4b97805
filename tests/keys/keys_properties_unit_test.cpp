/*
 * Fixes the answers of three lookup calls: the list of supported algorithms, the properties of a
 * key record and the properties of an algorithm identifier. The two big tables hand each row to
 * `expectAnswer`, which queries once with a buffer and once without and checks status, value,
 * width and untouched bytes. The smaller tests cover short buffers, wrong arguments and byte
 * order. The property calls can differ for one algorithm: the block length of a 1024-bit RSA key
 * is 1024 in four bytes from a record, but 128 in one byte from the identifier.
 */
#include <kestrune.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kNotWritten = 0xFFFFFFFFu;  // marks an answer that leaves value and length alone

// `blob` points at `record` inside the same object, so use the pair where it was built; a copy's
// blob would still refer to the source.
struct Record {
    KeyRecord record{};
    DataBlob blob{};
    Record(uint32_t algId, uint32_t isPublic, uint32_t bitLength = 1024) {
        record = KeyRecord{algId, bitLength, isPublic, 1, 0x11223344, 0};
        blob = DataBlob{sizeof record, reinterpret_cast<uint8_t *>(&record)};
    }
};

// `value` and `width` matter just when `status` is TS_OK. With `width` set to kNotWritten the call
// succeeds but must leave buffer and length untouched, and `value` is not read either.
struct Answer {
    uint32_t status;
    uint32_t value;  // little-endian in `width` bytes
    uint32_t width;
};

// Runs a query with a buffer of 8 bytes set to 0xEE and checks the answer,
// that nothing but the value's width was written, and the size query.
void expectAnswer(const std::function<uint32_t(uint8_t *, uint32_t *)> &query, const Answer &expected,
                  uint32_t sizeQueryStatus, uint32_t sizeQueryWidth) {
    std::array<uint8_t, 8> value;
    value.fill(0xEE);
    uint32_t length = value.size();
    ASSERT_EQ(query(value.data(), &length), expected.status);
    if (expected.status == TS_OK && expected.width != kNotWritten) {
        EXPECT_EQ(length, expected.width);
        uint32_t got = 0;
        // `got` starts at zero, so a narrow value fills its low bytes on a little-endian host: one
        // byte C4 reads as 196. `width` must not exceed the 4 bytes of `got`.
        std::memcpy(&got, value.data(), expected.width);
        EXPECT_EQ(got, expected.value);
        for (size_t i = expected.width; i < value.size(); ++i) EXPECT_EQ(value[i], 0xEE) << "byte " << i;
    } else {
        EXPECT_EQ(length, value.size()) << "length written on a failure";
        for (uint8_t byte : value) EXPECT_EQ(byte, 0xEE);
    }

    // A null buffer asks for the size alone. 77 matches no width in the tables, so it shows
    // whether a refused query left the length as it was.
    uint32_t width = 77;
    EXPECT_EQ(query(nullptr, &width), sizeQueryStatus) << "size query";
    EXPECT_EQ(width, sizeQueryStatus == TS_OK ? sizeQueryWidth : 77u) << "size query";
}

TEST(SupportedAlgIds, ListsTheSevenIdentifiersInOrder) {
    uint32_t count = 0;
    EXPECT_EQ(TS_GetSupportedAlgId(nullptr, &count), TS_OK);
    EXPECT_EQ(count, 7u);

    // One slot more than the list needs; its 0xEE pattern has to survive, which catches a write
    // past the seventh entry.
    std::array<uint32_t, 8> ids;
    ids.fill(0xEEEEEEEEu);
    count = 7;
    ASSERT_EQ(TS_GetSupportedAlgId(ids.data(), &count), TS_OK);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(ids, (std::array<uint32_t, 8>{0x8003, 0x8004, 0x2400, 0xA400, 0x6603, 0x6801, 9, 0xEEEEEEEEu}));

    // The count is in entries, not bytes. One entry short, the call is refused: the first slot
    // stays 0 and the count stays 6 instead of being raised to 7.
    ids.fill(0);
    count = 6;
    EXPECT_EQ(TS_GetSupportedAlgId(ids.data(), &count), TS_E_BAD_LENGTH);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(ids[0], 0u);

    EXPECT_EQ(TS_GetSupportedAlgId(ids.data(), nullptr), TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_GetSupportedAlgId(nullptr, nullptr), TS_E_INVALID_PARAM);
}

// Every cell of the key record table, for queries with a buffer and size
// queries alike.
TEST(KeyProperty, AnswersEveryRowAndColumnOfTheRecordTable) {
    const uint32_t other = 0x6601;  // CALG_DES: outside the table
    // The size query has its own status and width because it may succeed where the real query
    // fails. For KP_PERMISSIONS on a symmetric key it reports 4 bytes, yet the call with a buffer
    // is refused.
    struct Case {
        uint32_t algId;
        uint32_t isPublic;
        uint32_t propertyId;
        Answer answer;
        uint32_t sizeStatus;
        uint32_t sizeWidth;
    };
    const Answer invalid{TS_E_INVALID_PARAM, 0, 0};
    // Permissions of the two RSA pairs are mirrored: signing uses the private half to encrypt, key
    // exchange uses it to decrypt. KP_BLOCKLEN is in bits for RSA, in bytes for the block ciphers
    // and 0 for the stream cipher RC4.
    const std::vector<Case> cases = {
        // token block cipher
        {9, 0, KP_PADDING, {TS_OK, 1, 4}, TS_OK, 4},
        {9, 0, KP_PERMISSIONS, invalid, TS_OK, 4},
        {9, 0, KP_ALGID, {TS_OK, 9, 4}, TS_OK, 4},
        {9, 0, KP_BLOCKLEN, {TS_OK, 16, 1}, TS_OK, 1},
        // triple DES
        {CALG_3DES, 0, KP_PADDING, {TS_OK, 1, 4}, TS_OK, 4},
        {CALG_3DES, 0, KP_PERMISSIONS, invalid, TS_OK, 4},
        {CALG_3DES, 0, KP_ALGID, {TS_OK, CALG_3DES, 4}, TS_OK, 4},
        {CALG_3DES, 0, KP_BLOCKLEN, {TS_OK, 8, 1}, TS_OK, 1},
        // RC4
        {CALG_RC4, 0, KP_PADDING, {TS_OK, 1, 4}, TS_OK, 4},
        {CALG_RC4, 0, KP_PERMISSIONS, invalid, TS_OK, 4},
        {CALG_RC4, 0, KP_ALGID, {TS_OK, CALG_RC4, 4}, TS_OK, 4},
        {CALG_RC4, 0, KP_BLOCKLEN, {TS_OK, 0, 1}, TS_OK, 1},
        // RSA signature pair
        {CALG_RSA_SIGN, 0, KP_PADDING, {TS_OK, 0, kNotWritten}, TS_OK, 4},
        {CALG_RSA_SIGN, 1, KP_PADDING, {TS_OK, 0, kNotWritten}, TS_OK, 4},
        {CALG_RSA_SIGN, 0, KP_PERMISSIONS, {TS_OK, CRYPT_ENCRYPT, 4}, TS_OK, 4},
        {CALG_RSA_SIGN, 1, KP_PERMISSIONS, {TS_OK, CRYPT_DECRYPT, 4}, TS_OK, 4},
        {CALG_RSA_SIGN, 1, KP_ALGID, {TS_OK, CALG_RSA_SIGN, 4}, TS_OK, 4},
        {CALG_RSA_SIGN, 1, KP_BLOCKLEN, {TS_OK, 1024, 4}, TS_OK, 4},
        // RSA exchange pair
        {CALG_RSA_KEYX, 0, KP_PADDING, {TS_OK, 0, kNotWritten}, TS_OK, 4},
        {CALG_RSA_KEYX, 0, KP_PERMISSIONS, {TS_OK, CRYPT_DECRYPT, 4}, TS_OK, 4},
        {CALG_RSA_KEYX, 1, KP_PERMISSIONS, {TS_OK, CRYPT_ENCRYPT, 4}, TS_OK, 4},
        {CALG_RSA_KEYX, 0, KP_ALGID, {TS_OK, CALG_RSA_KEYX, 4}, TS_OK, 4},
        {CALG_RSA_KEYX, 0, KP_BLOCKLEN, {TS_OK, 1024, 4}, TS_OK, 4},
        // any other algorithm
        {other, 0, KP_PADDING, invalid, TS_OK, 4},
        {other, 0, KP_PERMISSIONS, invalid, TS_OK, 4},
        {other, 0, KP_ALGID, {TS_OK, other, 4}, TS_OK, 4},
        {other, 0, KP_BLOCKLEN, invalid, TS_E_INVALID_PARAM, 0},
        // properties outside 3, 6, 7, 8
        {CALG_RSA_SIGN, 0, KP_MODE, invalid, TS_E_INVALID_PARAM, 0},
        {CALG_RSA_SIGN, 0, KP_KEYLEN, invalid, TS_E_INVALID_PARAM, 0},
        {9, 0, 0, invalid, TS_E_INVALID_PARAM, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("alg " + std::to_string(c.algId) + " public " + std::to_string(c.isPublic) + " property " +
                     std::to_string(c.propertyId));
        Record record(c.algId, c.isPublic);
        expectAnswer([&](uint8_t *v, uint32_t *l) { return TS_GetKeyProperty(&record.blob, c.propertyId, v, l); },
                     c.answer, c.sizeStatus, c.sizeWidth);
    }
}

TEST(KeyProperty, BlockLengthOfAnRsaRecordIsItsBitLength) {
    // 2048 differs from the default of 1024, so a constant answer would fail. It is 0x0800, stored
    // low byte first as 00 08 00 00.
    Record record(CALG_RSA_KEYX, 1, 2048);
    uint8_t value[4] = {};
    uint32_t length = 4;
    ASSERT_EQ(TS_GetKeyProperty(&record.blob, KP_BLOCKLEN, value, &length), TS_OK);
    EXPECT_EQ(std::vector<uint8_t>(value, value + 4), (std::vector<uint8_t>{0x00, 0x08, 0x00, 0x00}));
}

TEST(KeyProperty, CapacityBelowTheWidthIsBadLength) {
    struct Case {
        uint32_t algId;
        uint32_t propertyId;
        uint32_t capacity;
        uint32_t status;
    };
    // A width of 4 refuses 3 bytes, and a width of 1 accepts 1. RSA padding needs room for 4 bytes
    // even though the successful call writes none.
    const Case cases[] = {
        {CALG_RSA_SIGN, KP_BLOCKLEN, 1, TS_E_BAD_LENGTH}, {CALG_RSA_SIGN, KP_BLOCKLEN, 3, TS_E_BAD_LENGTH},
        {CALG_3DES, KP_BLOCKLEN, 1, TS_OK},               {CALG_3DES, KP_BLOCKLEN, 0, TS_E_BAD_LENGTH},
        {CALG_RSA_SIGN, KP_PADDING, 3, TS_E_BAD_LENGTH},  {CALG_RSA_SIGN, KP_PADDING, 4, TS_OK},
        {CALG_3DES, KP_ALGID, 3, TS_E_BAD_LENGTH},
        // The capacity comes before the algorithm for properties 3, 6 and 7.
        {CALG_3DES, KP_PERMISSIONS, 3, TS_E_BAD_LENGTH},  {0x6601, KP_PADDING, 2, TS_E_BAD_LENGTH},
        // For property 8 the algorithm comes first.
        {0x6601, KP_BLOCKLEN, 0, TS_E_INVALID_PARAM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.algId) + "/" + std::to_string(c.propertyId) + "/" + std::to_string(c.capacity));
        Record record(c.algId, 0);
        uint8_t value[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        uint32_t length = c.capacity;
        EXPECT_EQ(TS_GetKeyProperty(&record.blob, c.propertyId, value, &length), c.status);
        // A refusal has to keep the capacity in `length`, not report the size needed. Accepted
        // rows check the status alone here; the record table covers their values.
        if (c.status != TS_OK) {
            EXPECT_EQ(length, c.capacity);
            EXPECT_EQ(value[0], 0xEE);
        }
    }
}

TEST(KeyProperty, ChecksTheRecordFirstThenThePropertyThenTheLength) {
    KeyRecord raw{CALG_RSA_SIGN, 1024, 1, 1, 0, 0};
    // One byte longer than a record, so the size 25 still describes real memory. The first 24
    // bytes hold a valid record, leaving the size as what is wrong.
    uint8_t bytes[25] = {};
    std::memcpy(bytes, &raw, sizeof raw);
    uint8_t value[4];
    uint32_t length = 4;
    for (uint32_t size : {0u, 23u, 25u}) {
        SCOPED_TRACE(size);
        DataBlob blob{size, bytes};
        EXPECT_EQ(TS_GetKeyProperty(&blob, KP_ALGID, value, &length), TS_E_INVALID_PARAM);
        EXPECT_EQ(TS_GetKeyProperty(&blob, 99, nullptr, nullptr), TS_E_INVALID_PARAM);
    }
    DataBlob noData{24, nullptr};
    EXPECT_EQ(TS_GetKeyProperty(&noData, KP_ALGID, value, &length), TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_GetKeyProperty(nullptr, KP_ALGID, value, &length), TS_E_INVALID_PARAM);
    DataBlob good{24, bytes};
    // The length pointer is required for a size query too, so a null buffer does not excuse its
    // absence.
    EXPECT_EQ(TS_GetKeyProperty(&good, KP_ALGID, value, nullptr), TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_GetKeyProperty(&good, KP_ALGID, nullptr, nullptr), TS_E_INVALID_PARAM);
    EXPECT_EQ(length, 4u);
}

// Every cell of the algorithm table.
TEST(KeyPropertyEx, AnswersEveryRowAndColumnOfTheAlgorithmTable) {
    // There are no columns for the size query: here it has to agree with the buffer query, so the
    // loop passes the answer's own status and width for both.
    struct Case {
        uint32_t algId;
        uint32_t propertyId;
        Answer answer;
    };
    const Answer invalid{TS_E_INVALID_PARAM, 0, 0};
    // HP_HASHSIZE shares its number with KP_MODE, so one property gives the mode of a cipher and
    // the digest size of a hash. Key lengths of 196 and 128 fit in one byte; 1024 takes four.
    const std::vector<Case> cases = {
        {9, KP_MODE, {TS_OK, 2, 1}},
        {9, KP_BLOCKLEN, {TS_OK, 16, 1}},
        {9, KP_KEYLEN, {TS_OK, 16, 1}},
        {CALG_3DES, KP_MODE, {TS_OK, 2, 1}},
        {CALG_3DES, KP_BLOCKLEN, {TS_OK, 8, 1}},
        {CALG_3DES, KP_KEYLEN, {TS_OK, 196, 1}},
        {CALG_RC4, KP_MODE, {TS_OK, 0, 1}},
        {CALG_RC4, KP_BLOCKLEN, {TS_OK, 0, 1}},
        {CALG_RC4, KP_KEYLEN, {TS_OK, 128, 1}},
        {CALG_RSA_SIGN, KP_MODE, invalid},
        {CALG_RSA_SIGN, KP_BLOCKLEN, {TS_OK, 128, 1}},
        {CALG_RSA_SIGN, KP_KEYLEN, {TS_OK, 1024, 4}},
        {CALG_RSA_KEYX, KP_MODE, invalid},
        {CALG_RSA_KEYX, KP_BLOCKLEN, {TS_OK, 128, 1}},
        {CALG_RSA_KEYX, KP_KEYLEN, {TS_OK, 1024, 4}},
        {CALG_MD5, HP_HASHSIZE, {TS_OK, 16, 1}},
        {CALG_MD5, KP_BLOCKLEN, invalid},
        {CALG_MD5, KP_KEYLEN, invalid},
        {CALG_SHA1, HP_HASHSIZE, {TS_OK, 20, 1}},
        {CALG_SHA1, KP_BLOCKLEN, invalid},
        {CALG_SHA1, KP_KEYLEN, invalid},
        // properties outside 4, 8, 9; algorithms outside the table
        {9, KP_PADDING, invalid},
        {CALG_RSA_KEYX, KP_ALGID, invalid},
        {0x6601, KP_MODE, invalid},
        {0x6614, KP_KEYLEN, invalid},
        {0, KP_MODE, invalid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("alg " + std::to_string(c.algId) + " property " + std::to_string(c.propertyId));
        expectAnswer([&](uint8_t *v, uint32_t *l) { return TS_GetKeyPropertyEx(c.algId, c.propertyId, v, l); },
                     c.answer, c.answer.status, c.answer.width);
    }
}

TEST(KeyPropertyEx, RsaKeyLengthIsFourLittleEndianBytesAndChecksComeInOrder) {
    uint8_t value[4] = {};
    uint32_t length = 4;
    ASSERT_EQ(TS_GetKeyPropertyEx(CALG_RSA_KEYX, KP_KEYLEN, value, &length), TS_OK);
    EXPECT_EQ(std::vector<uint8_t>(value, value + 4), (std::vector<uint8_t>{0x00, 0x04, 0x00, 0x00}));

    length = 3;
    EXPECT_EQ(TS_GetKeyPropertyEx(CALG_RSA_KEYX, KP_KEYLEN, value, &length), TS_E_BAD_LENGTH);
    EXPECT_EQ(length, 3u);
    // Zero capacity with a real buffer counts as a short buffer, not as a size query, which takes
    // a null buffer.
    length = 0;
    EXPECT_EQ(TS_GetKeyPropertyEx(CALG_SHA1, HP_HASHSIZE, value, &length), TS_E_BAD_LENGTH);
    // The algorithm and the property are checked before the length pointer.
    EXPECT_EQ(TS_GetKeyPropertyEx(0x6601, KP_MODE, nullptr, nullptr), TS_E_INVALID_PARAM);
    // SHA-1 does answer this property, as HP_HASHSIZE has the same number, so the missing length
    // pointer is what gets refused.
    EXPECT_EQ(TS_GetKeyPropertyEx(CALG_SHA1, KP_MODE, value, nullptr), TS_E_INVALID_PARAM);
}

}  // namespace
