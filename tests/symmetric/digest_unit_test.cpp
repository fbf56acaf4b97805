/*
 * Runs TS_Digest against published vectors, its size query, its capacity limits and its argument
 * checks, then drives the lower step functions directly. The vector and missing-argument tests
 * turn digests into lower-case hex so that a mismatch can be read. The length argument is shared
 * between caller and library: it holds the buffer's capacity going in and the digest's size after
 * success. At step level one context pointer, the holder, passes from digestBegin through the
 * updates to digestFinish, in that order.
 */
#include <kestrune.h>

#include "symmetric/digest_steps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Each byte becomes exactly two digits, so 0x0a gives "0a"; the third char of the buffer is for
// the terminator that snprintf writes.
std::string hex(const uint8_t *bytes, size_t size) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// Twenty bytes hold the longer of the two digests, SHA-1. A refused call comes back as "status N",
// which can never equal a hex digest, so the failure message shows the status itself.
std::string digestHex(uint32_t algId, const std::string &data) {
    uint8_t out[20] = {};
    uint32_t length = sizeof out;
    const uint32_t status = TS_Digest(out, &length, reinterpret_cast<const uint8_t *>(data.data()),
                                      static_cast<uint32_t>(data.size()), algId);
    if (status != TS_OK) return "status " + std::to_string(status);
    // Uses the length written back, not the capacity: for MD5 it drops from 20 to 16, which gives
    // 32 digits.
    return hex(out, length);
}

// RFC 1321 appendix A.5 and the FIPS 180 examples (with the usual empty
// string and one million "a").
TEST(Digest, MatchesPublishedTestVectors) {
    const std::string million(1000000, 'a');
    struct Vector {
        uint32_t algId;
        std::string data;
        const char *expected;
    };
    const Vector vectors[] = {
        {CALG_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {CALG_MD5, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {CALG_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {CALG_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {CALG_MD5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {CALG_MD5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {CALG_MD5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {CALG_MD5, million, "7707d6ae4e027c70eea2a935c2296f21"},
        {CALG_SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {CALG_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {CALG_SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {CALG_SHA1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (size_t i = 0; i < std::size(vectors); ++i) {
        SCOPED_TRACE(i);
        // One side is a std::string, so this compares text and not pointers.
        EXPECT_EQ(digestHex(vectors[i].algId, vectors[i].data), vectors[i].expected);
    }
}

TEST(Digest, SizeQueryAnswersTheDigestLengthWhateverTheCapacityAndData) {
    for (auto [algId, size] : {std::pair{CALG_MD5, 16u}, std::pair{CALG_SHA1, 20u}}) {
        SCOPED_TRACE(algId);
        uint32_t length = 0;
        // A null output makes this a size query. The data pointer is null although 12345 bytes are
        // announced, so the query has to answer without looking at the data.
        EXPECT_EQ(TS_Digest(nullptr, &length, nullptr, 12345, algId), TS_OK);
        EXPECT_EQ(length, size);
        // The largest possible capacity must be overwritten just as the zero was; the incoming
        // value plays no part in a query.
        length = 0xFFFFFFFFu;
        EXPECT_EQ(TS_Digest(nullptr, &length, nullptr, 0, algId), TS_OK);
        EXPECT_EQ(length, size);
    }
}

// A buffer one byte short is refused, while an exact or larger one is accepted. On refusal the
// length keeps the caller's capacity (15 stays 15) and is not replaced by the size needed.
TEST(Digest, CapacityRule) {
    const uint8_t data[] = {'a', 'b', 'c'};
    struct Case {
        uint32_t algId;
        uint32_t capacity;
        uint32_t status;
        uint32_t lengthAfter;
    };
    const Case cases[] = {
        {CALG_MD5, 15, TS_E_BUFFER_TOO_SMALL, 15}, {CALG_MD5, 16, TS_OK, 16},
        {CALG_MD5, 20, TS_OK, 16},                 {CALG_SHA1, 19, TS_E_BUFFER_TOO_SMALL, 19},
        {CALG_SHA1, 20, TS_OK, 20},                {CALG_SHA1, 0, TS_E_BUFFER_TOO_SMALL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.algId) + "/" + std::to_string(c.capacity));
        // Four bytes longer than the largest digest and filled with a marker, so that a write past
        // the digest shows up.
        std::vector<uint8_t> out(24, 0xEE);
        uint32_t length = c.capacity;
        EXPECT_EQ(TS_Digest(out.data(), &length, data, sizeof data, c.algId), c.status);
        EXPECT_EQ(length, c.lengthAfter);
        // After success only the digest may have changed: MD5 with capacity 20 must leave bytes 16
        // to 23 alone. After a refusal the check starts at 0, so even a partial digest counts as
        // an error.
        const size_t untouchedFrom = c.status == TS_OK ? c.lengthAfter : 0;
        for (size_t i = untouchedFrom; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "byte " << i << " written";
    }
}

TEST(Digest, RefusesOtherAlgorithmsBeforeAnythingElse) {
    const uint32_t calgHmac = 0x8009, calgSsl3ShaMd5 = 0x8008;
    for (uint32_t algId : {calgHmac, calgSsl3ShaMd5, 0u, CALG_3DES}) {
        SCOPED_TRACE(algId);
        uint32_t length = 7;
        // With a supported algorithm this would be a valid size query, so the refusal can only
        // come from algId. The length must still be 7 afterwards.
        EXPECT_EQ(TS_Digest(nullptr, &length, nullptr, 0, algId), TS_E_INVALID_PARAM);
        EXPECT_EQ(TS_Digest(nullptr, nullptr, nullptr, 0, algId), TS_E_INVALID_PARAM);
        EXPECT_EQ(length, 7u);
    }
}

TEST(Digest, RefusesMissingLengthAndMissingData) {
    uint8_t out[20] = {};
    uint32_t length = sizeof out;
    EXPECT_EQ(TS_Digest(out, nullptr, out, 1, CALG_SHA1), TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_Digest(nullptr, nullptr, out, 1, CALG_SHA1), TS_E_INVALID_PARAM);
    // One byte announced but no pointer to it: refused, and the capacity stays at 20, so the same
    // variable serves the next call.
    EXPECT_EQ(TS_Digest(out, &length, nullptr, 1, CALG_SHA1), TS_E_INVALID_PARAM);
    EXPECT_EQ(length, 20u);
    // No data and no length is the empty string.
    EXPECT_EQ(TS_Digest(out, &length, nullptr, 0, CALG_SHA1), TS_OK);
    EXPECT_EQ(hex(out, length), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Digest, DigestExDoesNothing) {
    EXPECT_EQ(TS_DigestEx(1, 2, 3, 4, 5, 6, 7), TS_OK);
    EXPECT_EQ(TS_DigestEx(0, 0, 0, 0, 0, 0, 0), TS_OK);
}

TEST(DigestSteps, HolderIsSetByBeginAndClearedByFinish) {
    using namespace kestrune::symmetric;
    // A non-null junk value shows that begin overwrites the holder without reading or freeing what
    // was there.
    EVP_MD_CTX *holder = reinterpret_cast<EVP_MD_CTX *>(0x1);
    ASSERT_EQ(digestBegin(CALG_MD5, &holder), kDigestOk);
    ASSERT_NE(holder, nullptr);
    const uint8_t abc[] = {'a', 'b', 'c'};
    // The message goes in as "a" and then "bc"; the result must match the one-call digest of
    // "abc".
    ASSERT_EQ(digestUpdate(CALG_MD5, holder, abc, 1), kDigestOk);
    ASSERT_EQ(digestUpdate(CALG_MD5, holder, abc + 1, 2), kDigestOk);
    uint8_t out[16];
    uint32_t length = 0;
    // Finish takes the holder's address so that it can set it to null. The length starts at 0
    // here, so at this level it is a result and not a capacity.
    ASSERT_EQ(digestFinish(CALG_MD5, &holder, out, &length), kDigestOk);
    EXPECT_EQ(holder, nullptr);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(hex(out, length), "900150983cd24fb0d6963f7d28e17f72") << "split updates give the whole digest";

    // Junk again, so that the null seen after the failed call must have been written by begin
    // itself.
    holder = reinterpret_cast<EVP_MD_CTX *>(0x1);
    EXPECT_NE(digestBegin(0x1234, &holder), kDigestOk);
    EXPECT_EQ(holder, nullptr) << "begin clears the holder even when it fails";
}

}  // namespace
