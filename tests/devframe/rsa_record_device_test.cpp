// The device's RSA key records: written from a key and read back into the
// same key, an imported private record made complete, and the records every
// device must refuse.
#include "devframe/rsa_record.h"

#include "common/endian.h"
#include "common/openssl.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace devframe = kestrune::devframe;
namespace common = kestrune::common;
using Bytes = std::vector<uint8_t>;

// Writes one generated RSA key out as the device's fixed-layout public and private records, then
// checks what the record functions make of them. A single 1024-bit key, made before the first test
// and freed after the last, is shared through a static pointer, and the tests only read it. Each
// test takes new copies of the records, so changing one affects no other. Round trips compare
// decoded numbers with that key, imports compare the completed bytes with the full record, and the
// refusal tests change one thing at a time and expect KSV_E_BAD_DATA.
common::EvpPkeyPtr generateKey(unsigned bits) {
    common::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, common::kRsaKeyManager, nullptr));
    EVP_PKEY *key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1)
        return nullptr;
    return common::EvpPkeyPtr(key);
}

class RsaRecord : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The static member is a raw pointer, so ownership is released to it here and ends in
        // TearDownTestSuite. If generation failed it holds null, which EVP_PKEY_free accepts.
        key_ = generateKey(1024).release();
        ASSERT_NE(key_, nullptr);
    }
    static void TearDownTestSuite() { EVP_PKEY_free(key_); }

    // The helpers that return a value use EXPECT, since gtest's ASSERT macros need a function
    // returning void. A failed encoding is therefore reported, but the test goes on with whatever
    // the buffer holds.
    static Bytes publicRecord() {
        Bytes record(KSV_RSA_PUBLIC_KEY_SIZE);
        EXPECT_EQ(devframe::encodeRsaPublicRecord(key_, record.data()), KSV_OK);
        return record;
    }
    // Copies the secret buffer into a plain vector, which the tests can then damage, slice and
    // compare.
    static Bytes privateRecord() {
        common::SecretBytes record;
        EXPECT_EQ(devframe::encodeRsaPrivateRecord(key_, record), KSV_OK);
        return Bytes(record.data(), record.data() + record.size());
    }
    static common::SecretBignumPtr modulus() {
        // It must start as null: OpenSSL then allocates the number, and the returned pointer owns
        // and frees it.
        BIGNUM *n = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_N, &n), 1);
        return common::SecretBignumPtr(n);
    }

    static EVP_PKEY *key_;
};
EVP_PKEY *RsaRecord::key_ = nullptr;

// An imported record: the private numbers only, modulus and exponent zero.
Bytes asImported(Bytes record) {
    std::memset(record.data() + KSV_RSA_PRIVATE_EXPONENT_OFFSET, 0, KSV_RSA_EXPONENT_FIELD_SIZE);
    std::memset(record.data() + KSV_RSA_PRIVATE_MODULUS_OFFSET, 0, KSV_RSA_MODULUS_FIELD_SIZE);
    return record;
}

TEST_F(RsaRecord, RecordsOfAKeyReadBackAsThatKey) {
    const Bytes pub = publicRecord();
    EXPECT_EQ(common::loadU32(pub.data() + KSV_RSA_PUBLIC_BITS_OFFSET), 1024u);
    // The public exponent 65537 as four big-endian bytes.
    const uint8_t f4[] = {0x00, 0x01, 0x00, 0x01};
    EXPECT_EQ(Bytes(pub.begin() + KSV_RSA_PUBLIC_EXPONENT_OFFSET, pub.begin() + KSV_RSA_PUBLIC_EXPONENT_OFFSET + 4),
              Bytes(f4, f4 + 4));
    // The modulus stands at the start of its field, zeros after it.
    EXPECT_EQ(Bytes(pub.begin() + KSV_RSA_PUBLIC_MODULUS_OFFSET + 128, pub.end()), Bytes(128, 0));

    devframe::RsaNumbers numbers;
    ASSERT_EQ(devframe::decodeRsaPublicRecord(pub.data(), numbers), KSV_OK);
    common::EvpPkeyPtr again;
    ASSERT_EQ(devframe::rsaKeyFromNumbers(nullptr, numbers, again), KSV_OK);
    // EVP_PKEY_eq compares the public numbers, here modulus and exponent.
    EXPECT_EQ(EVP_PKEY_eq(again.get(), key_), 1);
    // The overload taking bare numbers must give the same bytes as the one taking a key, including
    // the zeros after the modulus.
    Bytes fromNumbers(KSV_RSA_PUBLIC_KEY_SIZE);
    ASSERT_EQ(devframe::encodeRsaPublicRecord(numbers.n.get(), numbers.e.get(), fromNumbers.data()), KSV_OK);
    EXPECT_EQ(fromNumbers, pub);

    const Bytes priv = privateRecord();
    ASSERT_EQ(priv.size(), size_t{KSV_RSA_PRIVATE_KEY_SIZE});
    // Both kinds of record lay out the modulus alike: 128 bytes of number, then 128 zeros, in a
    // field of 256.
    EXPECT_EQ(Bytes(priv.begin() + KSV_RSA_PRIVATE_MODULUS_OFFSET, priv.begin() + KSV_RSA_PRIVATE_MODULUS_OFFSET + 256),
              Bytes(pub.begin() + KSV_RSA_PUBLIC_MODULUS_OFFSET, pub.end()));
    devframe::RsaNumbers privateNumbers;
    ASSERT_EQ(devframe::decodeRsaPrivateRecord(priv.data(), privateNumbers), KSV_OK);
    common::EvpPkeyPtr privateAgain;
    ASSERT_EQ(devframe::rsaKeyFromNumbers(nullptr, privateNumbers, privateAgain), KSV_OK);
    EXPECT_EQ(EVP_PKEY_eq(privateAgain.get(), key_), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(privateAgain.get()), 1024);
}

TEST_F(RsaRecord, AnImportedRecordIsMadeComplete) {
    const Bytes full = privateRecord();
    const Bytes imported = asImported(full);
    const auto n = modulus();
    // Only the modulus is put back; the exponent stays zero, so completing this record still has
    // to find it.
    Bytes givenModulus = imported;
    std::memcpy(givenModulus.data() + KSV_RSA_PRIVATE_MODULUS_OFFSET, full.data() + KSV_RSA_PRIVATE_MODULUS_OFFSET,
                KSV_RSA_MODULUS_FIELD_SIZE);
    // The record is held by reference, so the cases must name vectors that outlive the loop, as
    // these locals do.
    struct Case {
        const char *name;
        const Bytes &record;
        const BIGNUM *expected;
    };
    for (const Case &c : {Case{"no modulus known", imported, nullptr}, Case{"the expected modulus", imported, n.get()},
                          Case{"the record's own modulus", givenModulus, nullptr}}) {
        SCOPED_TRACE(c.name);
        common::SecretBytes complete;
        ASSERT_EQ(devframe::completeImportedRsaPrivate(nullptr, c.record.data(), c.expected, complete), KSV_OK);
        // The whole record is compared, so the modulus and exponent that were zeroed must come
        // back exactly, in the same layout as an encoded key.
        EXPECT_EQ(Bytes(complete.data(), complete.data() + complete.size()), full);
    }
}

// A record changed in one place, and what reading it answers.
struct Damage {
    const char *name;
    std::function<void(Bytes &)> apply;
};

// Both kinds of record keep their bit length in the first four bytes, so one helper serves them
// all.
void setBits(Bytes &record, uint32_t bits) { common::storeU32(record.data(), bits); }

TEST_F(RsaRecord, DamagedPublicRecordsAreRefused) {
    // The lengths are chosen to break one rule each: 496 and 2064 are multiples of 16 but out of
    // range, and 1032 is 64 times 16 plus 8. 1040 is an allowed length, but 130 bytes from the
    // field's start would end in two zeros and make an even number. Flipping the exponent's last
    // bit turns 65537 into 65536. Byte 127 is the last of the 1024-bit modulus, and a first byte
    // of 0x01 leaves it 1017 bits long.
    const Damage cases[] = {
        {"no bits", [](Bytes &r) { setBits(r, 0); }},
        {"below 512 bits", [](Bytes &r) { setBits(r, 496); }},
        {"above 2048 bits", [](Bytes &r) { setBits(r, 2064); }},
        {"bits not a multiple of 16", [](Bytes &r) { setBits(r, 1032); }},
        {"bits more than the modulus has", [](Bytes &r) { setBits(r, 1040); }},
        {"zero exponent", [](Bytes &r) { std::memset(r.data() + KSV_RSA_PUBLIC_EXPONENT_OFFSET, 0, 4); }},
        {"even exponent", [](Bytes &r) { r[KSV_RSA_PUBLIC_EXPONENT_OFFSET + 3] ^= 1; }},
        {"even modulus", [](Bytes &r) { r[KSV_RSA_PUBLIC_MODULUS_OFFSET + 127] ^= 1; }},
        {"modulus short of its bits", [](Bytes &r) { r[KSV_RSA_PUBLIC_MODULUS_OFFSET] = 0x01; }},
    };
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes record = publicRecord();
        c.apply(record);
        devframe::RsaNumbers numbers;
        EXPECT_EQ(devframe::decodeRsaPublicRecord(record.data(), numbers), KSV_E_BAD_DATA);
    }
}

TEST_F(RsaRecord, DamagedPrivateRecordsAreRefused) {
    // The returned function captures offset and size by value, because it runs long after this
    // call has ended.
    const auto zero = [](size_t offset, size_t size) {
        return [=](Bytes &r) { std::memset(r.data() + offset, 0, size); };
    };
    // Refused when read as a complete record.
    const Damage complete[] = {
        {"bits not a multiple of 16", [](Bytes &r) { setBits(r, 1032); }},
        {"above 2048 bits", [](Bytes &r) { setBits(r, 4096); }},
        {"zero modulus", zero(KSV_RSA_PRIVATE_MODULUS_OFFSET, 256)},
        {"zero d", zero(KSV_RSA_PRIVATE_PRIVATE_EXPONENT_OFFSET, 256)},
        {"zero p", zero(KSV_RSA_PRIVATE_PRIME1_OFFSET, 128)},
        {"zero q", zero(KSV_RSA_PRIVATE_PRIME2_OFFSET, 128)},
    };
    for (const Damage &c : complete) {
        SCOPED_TRACE(c.name);
        Bytes record = privateRecord();
        c.apply(record);
        devframe::RsaNumbers numbers;
        EXPECT_EQ(devframe::decodeRsaPrivateRecord(record.data(), numbers), KSV_E_BAD_DATA);
    }

    // Refused when imported.
    const Bytes full = privateRecord();
    // An imported record starts with a zero modulus, so a case about a record that gives its own
    // must first put the true one in.
    const auto givenModulus = [&](Bytes &r) {
        std::memcpy(r.data() + KSV_RSA_PRIVATE_MODULUS_OFFSET, full.data() + KSV_RSA_PRIVATE_MODULUS_OFFSET,
                    KSV_RSA_MODULUS_FIELD_SIZE);
    };
    // 1056 is a valid length, 66 times 16, but not that of the 1024-bit product p*q. The two flips
    // with 2 touch the last byte of a 128-byte d and of a 64-byte CRT exponent, changing each by
    // two and keeping its parity, so an odd-or-even test alone would not notice.
    const Damage imported[] = {
        {"below 512 bits", [](Bytes &r) { setBits(r, 256); }},
        {"bits other than the key's", [](Bytes &r) { setBits(r, 1056); }},
        {"zero d", zero(KSV_RSA_PRIVATE_PRIVATE_EXPONENT_OFFSET, 256)},
        {"zero p", zero(KSV_RSA_PRIVATE_PRIME1_OFFSET, 128)},
        {"zero q", zero(KSV_RSA_PRIVATE_PRIME2_OFFSET, 128)},
        {"d of another key", [](Bytes &r) { r[KSV_RSA_PRIVATE_PRIVATE_EXPONENT_OFFSET + 127] ^= 2; }},
        {"a wrong CRT exponent", [](Bytes &r) { r[KSV_RSA_PRIVATE_EXPONENT1_OFFSET + 63] ^= 2; }},
        {"a modulus of its own that is not p*q", [](Bytes &r) { r[KSV_RSA_PRIVATE_MODULUS_OFFSET + 127] = 1; }},
        {"bytes after the modulus it gives",
         [&](Bytes &r) {
             givenModulus(r);
             // Byte 200 lies past the 128 bytes of the modulus, in the part of the field that has
             // to be zero. With the right modulus before it, this byte is the only reason to
             // refuse.
             r[KSV_RSA_PRIVATE_MODULUS_OFFSET + 200] = 0x5A;
         }},
    };
    for (const Damage &c : imported) {
        SCOPED_TRACE(c.name);
        Bytes record = asImported(full);
        c.apply(record);
        common::SecretBytes out;
        // No expected modulus is passed, so the refusal has to come from the record's own
        // contents.
        EXPECT_EQ(devframe::completeImportedRsaPrivate(nullptr, record.data(), nullptr, out), KSV_E_BAD_DATA);
        // A refused import must leave the output empty, with no partly completed key in it.
        EXPECT_EQ(out.size(), 0u);
    }

    // A modulus known from elsewhere that p*q is not.
    const auto other = generateKey(1024);
    ASSERT_NE(other, nullptr);
    BIGNUM *otherModulus = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(other.get(), OSSL_PKEY_PARAM_RSA_N, &otherModulus), 1);
    const common::SecretBignumPtr expected(otherModulus);
    common::SecretBytes out;
    // The record itself is sound and differs only from the expected modulus. The temporary vector
    // lives until the call returns, so its data pointer stays valid.
    EXPECT_EQ(devframe::completeImportedRsaPrivate(nullptr, asImported(full).data(), expected.get(), out),
              KSV_E_BAD_DATA);
}

TEST_F(RsaRecord, NumbersThatHaveNoRecordAreRefusedAndNothingIsWritten) {
    const auto n = modulus();
    const common::SecretBignumPtr f4(BN_new());
    ASSERT_TRUE(f4 && BN_set_word(f4.get(), RSA_F4) == 1);
    const common::SecretBignumPtr wide(BN_new());
    // The value is 2^40 + 1, which needs 41 bits, while a record holds the exponent in four bytes.
    ASSERT_TRUE(wide && BN_set_word(wide.get(), 0x10000000001ull) == 1);  // five bytes
    const common::SecretBignumPtr odd(BN_dup(n.get()));
    // Shifting a duplicate keeps n whole for the first case. 1024 less 8 is 1016 bits, or 63 times
    // 16 plus 8.
    ASSERT_TRUE(odd && BN_rshift(odd.get(), odd.get(), 8) == 1);  // 1016 bits
    const common::SecretBignumPtr zero(BN_new());
    ASSERT_TRUE(zero);
    BN_zero(zero.get());
    struct Case {
        const char *name;
        const BIGNUM *n;
        const BIGNUM *e;
    };
    for (const Case &c : {Case{"exponent wider than its field", n.get(), wide.get()},
                          Case{"modulus of bits not a multiple of 16", odd.get(), f4.get()},
                          Case{"zero modulus", zero.get(), f4.get()}}) {
        SCOPED_TRACE(c.name);
        // A nonzero fill shows any write, even one of zeros, when the buffer is compared after the
        // refusal.
        Bytes record(KSV_RSA_PUBLIC_KEY_SIZE, 0xA5);
        EXPECT_EQ(devframe::encodeRsaPublicRecord(c.n, c.e, record.data()), KSV_E_BAD_DATA);
        EXPECT_EQ(record, Bytes(KSV_RSA_PUBLIC_KEY_SIZE, 0xA5));
    }
}

}  // namespace
