/*
 * Checks the RSA pairs that TSCA_GetKeyPairDer generates in software, without a token. The
 * returned structures are cut into their fixed fields, the fields are loaded as big-endian OpenSSL
 * numbers, and the relations between them are recomputed, ending with an encryption and decryption
 * of a small message. The other tests cover the call's contract: fresh keys on each call, size
 * queries through null data pointers, and refusals that leave lengths and buffers as they were.
 * Buffers are filled with 0xEE beforehand so that written and unwritten bytes can be told apart.
 */
#include <kestrune.h>

#include "fake_device.h"
#include "common/endian.h"
#include "common/openssl.h"

#include <openssl/bn.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using BnPtr = kestrune::common::BignumPtr;
using CtxPtr = kestrune::common::BnCtxPtr;

// Reads the field as an unsigned big-endian number; leading zeros do not matter. The result is a
// new BIGNUM owned by the returned pointer.
BnPtr number(const std::vector<uint8_t> &bytes, size_t offset, size_t size) {
    return BnPtr(BN_bin2bn(bytes.data() + offset, static_cast<int>(size), nullptr));
}

// The range is half-open: from is checked, to is not.
bool allZero(const std::vector<uint8_t> &bytes, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

uint32_t bitsOf(const std::vector<uint8_t> &bytes) {
    return kestrune::common::loadU32(bytes.data());
}

// The buffers of one call with the blobs describing them. The blobs point into the vectors, so a
// copy of a KeyPair would still have its blobs aimed at the original's storage.
struct KeyPair {
    std::vector<uint8_t> publicStruct, privateStruct;
    DataBlob publicBlob{}, privateBlob{};
    KeyPair(uint32_t publicCapacity, uint32_t privateCapacity)
        : publicStruct(publicCapacity, 0xEE), privateStruct(privateCapacity, 0xEE) {
        publicBlob = DataBlob{publicCapacity, publicStruct.data()};
        privateBlob = DataBlob{privateCapacity, privateStruct.data()};
    }
};

TEST(SoftKeyPair, NumbersFormAValidRsaKeyInTheirFields) {
    kestrune::testing::FakeDevice device;
    // Both capacities exceed the 516 and 1412 bytes needed, so the test can see that the lengths
    // are cut to the real sizes and that the surplus is zeroed, not left at 0xEE.
    KeyPair pair(600, 1500);
    ASSERT_EQ(TSCA_GetKeyPairDer(1024, &pair.publicBlob, &pair.privateBlob), TS_OK);
    EXPECT_TRUE(device.calls.empty()) << "no device connection";
    EXPECT_EQ(pair.publicBlob.length, 516u);
    EXPECT_EQ(pair.privateBlob.length, 1412u);
    const auto &pub = pair.publicStruct;
    const auto &pri = pair.privateStruct;

    // The private structure begins with the same 516 bytes of layout as the public one: bit
    // length, a 256-byte modulus field and a 256-byte exponent field, so one loop checks both.
    for (const auto *structure : {&pub, &pri}) {
        EXPECT_EQ(bitsOf(*structure), 1024u);
        EXPECT_EQ(std::vector<uint8_t>(structure->begin() + 512, structure->begin() + 516),
                  (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x01}));
        EXPECT_TRUE(allZero(*structure, 4, 132)) << "modulus right-aligned";
        EXPECT_TRUE(allZero(*structure, 260, 512)) << "exponent right-aligned";
    }
    EXPECT_TRUE(allZero(pub, 516, 600)) << "bytes past the structure are zero";
    EXPECT_TRUE(allZero(pri, 1412, 1500)) << "bytes past the structure are zero";
    EXPECT_EQ(std::vector<uint8_t>(pub.begin() + 132, pub.begin() + 260),
              std::vector<uint8_t>(pri.begin() + 132, pri.begin() + 260));
    // The private numbers are right-aligned in fields twice their size. The field of d is 516 to
    // 771, so its 128 bytes start at 644; p, in 772 to 899, starts at 836, and the other four
    // follow in steps of 128 up to 1412.
    for (auto [from, to] : {std::pair{516, 644}, {772, 836}, {900, 964}, {1028, 1092}, {1156, 1220}, {1284, 1348}})
        EXPECT_TRUE(allZero(pri, from, to)) << "padding " << from;

    const CtxPtr ctx(BN_CTX_new());
    const BnPtr n = number(pri, 132, 128), e = number(pri, 512, 4), d = number(pri, 644, 128),
                p = number(pri, 836, 64), q = number(pri, 964, 64), dp = number(pri, 1092, 64),
                dq = number(pri, 1220, 64), qinv = number(pri, 1348, 64);
    // Exactly 1024 bits means that the top bit of the modulus is set; a product of two 512-bit
    // primes can also come out at 1023.
    EXPECT_EQ(BN_num_bits(n.get()), 1024);
    const BnPtr scratch(BN_new()), one(BN_new()), pMinus1(BN_dup(p.get())),
        qMinus1(BN_dup(q.get()));
    BN_one(one.get());
    BN_sub_word(pMinus1.get(), 1);
    BN_sub_word(qMinus1.get(), 1);

    // Every calculation overwrites scratch, so each comparison has to come directly after the
    // calculation it checks.
    ASSERT_EQ(BN_mul(scratch.get(), p.get(), q.get(), ctx.get()), 1);
    EXPECT_EQ(BN_cmp(scratch.get(), n.get()), 0) << "p * q = n";
    ASSERT_EQ(BN_mod(scratch.get(), d.get(), pMinus1.get(), ctx.get()), 1);
    EXPECT_EQ(BN_cmp(scratch.get(), dp.get()), 0) << "d mod (p-1)";
    ASSERT_EQ(BN_mod(scratch.get(), d.get(), qMinus1.get(), ctx.get()), 1);
    EXPECT_EQ(BN_cmp(scratch.get(), dq.get()), 0) << "d mod (q-1)";
    ASSERT_EQ(BN_mod_mul(scratch.get(), q.get(), qinv.get(), p.get(), ctx.get()), 1);
    EXPECT_TRUE(BN_is_one(scratch.get())) << "q * qinv = 1 mod p";
    // The checks above tie dp to d only; this one ties it to the public exponent as well.
    ASSERT_EQ(BN_mod_mul(scratch.get(), e.get(), dp.get(), pMinus1.get(), ctx.get()), 1);
    EXPECT_TRUE(BN_is_one(scratch.get())) << "e * dp = 1 mod (p-1)";

    // m^e^d = m for a message below n.
    const BnPtr m(BN_new()), c(BN_new()), back(BN_new());
    BN_set_word(m.get(), 0x12345678u);  // fits a 32-bit BN_ULONG too
    ASSERT_EQ(BN_mod_exp(c.get(), m.get(), e.get(), n.get(), ctx.get()), 1);
    ASSERT_EQ(BN_mod_exp(back.get(), c.get(), d.get(), n.get(), ctx.get()), 1);
    EXPECT_EQ(BN_cmp(back.get(), m.get()), 0);
}

TEST(SoftKeyPair, TwoCallsGiveDifferentKeys) {
    KeyPair first(516, 1412), second(516, 1412);
    ASSERT_EQ(TSCA_GetKeyPairDer(1024, &first.publicBlob, &first.privateBlob), TS_OK);
    ASSERT_EQ(TSCA_GetKeyPairDer(1024, &second.publicBlob, &second.privateBlob), TS_OK);
    EXPECT_NE(first.publicStruct, second.publicStruct);
}

TEST(SoftKeyPair, NullDataPointerIsASizeQuery) {
    uint8_t buffer[16] = {};
    for (auto [publicData, privateData] : {std::pair<uint8_t *, uint8_t *>{nullptr, buffer}, {buffer, nullptr},
                                           {nullptr, nullptr}}) {
        // Capacities of 3 and 5 are far too small, yet one null data pointer is enough to make the
        // call a size query that replaces both. The buffer behind the other pointer is not
        // written.
        DataBlob publicBlob{3, publicData}, privateBlob{5, privateData};
        // A size query answers whatever the bit length.
        EXPECT_EQ(TSCA_GetKeyPairDer(2048, &publicBlob, &privateBlob), TS_OK);
        EXPECT_EQ(publicBlob.length, 516u);
        EXPECT_EQ(privateBlob.length, 1412u);
    }
    for (uint8_t byte : buffer) EXPECT_EQ(byte, 0);
}

TEST(SoftKeyPair, RefusesOtherBitLengthsSmallCapacitiesAndNullBlobs) {
    struct Case {
        uint32_t bits;
        uint32_t publicCapacity, privateCapacity;
        uint32_t status;
    };
    // The capacities of 515 and 1411 are each one byte short while the other buffer is large
    // enough, so either one alone has to stop the call.
    const Case cases[] = {
        {512, 516, 1412, TS_E_INVALID_PARAM},  {2048, 516, 1412, TS_E_INVALID_PARAM},
        {0, 516, 1412, TS_E_INVALID_PARAM},    {1024, 515, 1412, TS_E_BUFFER_TOO_SMALL},
        {1024, 516, 1411, TS_E_BUFFER_TOO_SMALL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + "/" + std::to_string(c.publicCapacity) + "/" +
                     std::to_string(c.privateCapacity));
        KeyPair pair(c.publicCapacity, c.privateCapacity);
        EXPECT_EQ(TSCA_GetKeyPairDer(c.bits, &pair.publicBlob, &pair.privateBlob), c.status);
        EXPECT_EQ(pair.publicBlob.length, c.publicCapacity);
        EXPECT_EQ(pair.privateBlob.length, c.privateCapacity);
        for (uint8_t byte : pair.publicStruct) ASSERT_EQ(byte, 0xEE);
        for (uint8_t byte : pair.privateStruct) ASSERT_EQ(byte, 0xEE);
    }
    KeyPair pair(516, 1412);
    // A missing blob is an error, unlike a blob whose data pointer is null, which asks for the
    // size.
    EXPECT_EQ(TSCA_GetKeyPairDer(1024, nullptr, &pair.privateBlob), TS_E_INVALID_PARAM);
    EXPECT_EQ(TSCA_GetKeyPairDer(1024, &pair.publicBlob, nullptr), TS_E_INVALID_PARAM);
}

}  // namespace
