// RSA operations on the fake token: argument checks, what reaches the
// device, and how its failures come back.
#include <kestrune.h>

#include "fake_device.h"
#include "keys/formats.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using kestrune::testing::FakeDevice;
using kestrune::keys::loadU32;
using kestrune::keys::storeU32;

// Builds the 516-byte structure a caller passes in: the bit length at offset 0 and 128 modulus
// bytes at offset 132, counting from 0x40 to 0xBF so that a shifted or cut copy shows. The modulus
// stays 128 bytes whatever bits says, so a structure for 2048 bits only suits tests that expect a
// refusal.
std::vector<uint8_t> rsaPublicStruct(uint32_t bits) {
    std::vector<uint8_t> key(516, 0);
    storeU32(key.data(), bits);
    for (size_t i = 0; i < 128; ++i) key[132 + i] = static_cast<uint8_t>(0x40 + i);
    key[512] = 0x7F;  // an exponent that is never read
    return key;
}

// Describes a token key by the first four bytes of its path, the one part of the path a record
// keeps. The 1 in the fourth field marks a key on the token; the last field, a software key's
// handle, stays 0.
KeyRecord privateRecord() {
    const KSV_ObjectPath path = FakeDevice::keyPath(3, KSV_KIND_SIGNATURE_PRIVATE);
    uint32_t objectId;
    std::memcpy(&objectId, path.idBytes, 4);
    return KeyRecord{CALG_RSA_SIGN, 1024, 0, 1, objectId, 0};
}

// Valid arguments for both kinds of operation, built anew for each test, so that a test spoils one
// of them and knows the cause of the refusal. The blobs own nothing: they point into publicKey and
// record of the same fixture.
class Rsa : public ::testing::Test {
protected:
    FakeDevice device;
    std::vector<uint8_t> publicKey = rsaPublicStruct(1024);
    // Reads publicKey.data() during construction, so publicKey has to be declared above it.
    DataBlob publicBlob{516, publicKey.data()};
    KeyRecord record = privateRecord();
    DataBlob recordBlob{24, reinterpret_cast<uint8_t *>(&record)};
    std::array<uint8_t, 128> output{};
    // Goes in as the capacity of output and comes back as the length written, so a test that makes
    // several calls may have to set it again.
    uint32_t outputLength = 128;
    const std::array<uint8_t, 35> input{0x30, 0x21};
};

// With no output buffer each call answers 128 even though key, input and algorithm are null or
// zero, which shows that the length query comes ahead of the other checks.
TEST_F(Rsa, ANullOutputAsksForTheLengthBeforeAnyOtherCheck) {
    const std::function<uint32_t(uint32_t *)> operations[] = {
        [](uint32_t *length) { return TS_AsymmetricEncrypt(nullptr, 0, 0, nullptr, length, nullptr, 0, 0); },
        [](uint32_t *length) { return TS_AsymmetricDecrypt(nullptr, 0, 0, nullptr, length, nullptr, 0, 0); },
        [](uint32_t *length) { return TS_AsymmetricSignData(nullptr, nullptr, 0, nullptr, length, 0); },
        [](uint32_t *length) { return TS_AsymmetricVerifySign(nullptr, nullptr, length, nullptr, 0, 0); },
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        uint32_t length = 0;
        EXPECT_EQ(operations[i](&length), TS_OK);
        EXPECT_EQ(length, 128u);
        EXPECT_EQ(operations[i](nullptr), TS_E_INVALID_PARAM) << "no place for the length";
    }
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(Rsa, PublicKeyOperationsCheckKeyAndAlgorithmBeforeConnecting) {
    EXPECT_EQ(TS_AsymmetricEncrypt(&publicBlob, 0, 0, output.data(), &outputLength, input.data(), 35, CALG_RSA_SIGN),
              TS_E_INVALID_PARAM);
    // The two operations want opposite algorithms: encryption takes CALG_RSA_KEYX and verification
    // CALG_RSA_SIGN, and each is given the other's here.
    EXPECT_EQ(TS_AsymmetricVerifySign(&publicBlob, output.data(), &outputLength, input.data(), 35, CALG_RSA_KEYX),
              TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_AsymmetricEncrypt(nullptr, 0, 0, output.data(), &outputLength, input.data(), 35, CALG_RSA_KEYX),
              TS_E_INVALID_PARAM);
    DataBlob noData{516, nullptr};
    EXPECT_EQ(TS_AsymmetricVerifySign(&noData, output.data(), &outputLength, input.data(), 35, CALG_RSA_SIGN),
              TS_E_INVALID_PARAM);
    // The blob is still 516 bytes long and only the bit length inside differs, so the status is
    // TS_E_KEY_SIZE and not TS_E_INVALID_PARAM.
    std::vector<uint8_t> big = rsaPublicStruct(2048);
    DataBlob bigBlob{516, big.data()};
    EXPECT_EQ(TS_AsymmetricEncrypt(&bigBlob, 0, 0, output.data(), &outputLength, input.data(), 35, CALG_RSA_KEYX),
              TS_E_KEY_SIZE);
    EXPECT_EQ(TS_AsymmetricVerifySign(&bigBlob, output.data(), &outputLength, input.data(), 35, CALG_RSA_SIGN),
              TS_E_KEY_SIZE);
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(Rsa, PublicKeyOperationsHandTheDeviceAKeyBuiltFromTheStructure) {
    struct Case {
        const char *op;
        std::function<uint32_t()> call;
    } cases[] = {
        {"KSV_PubEnc",
         [&] {
             return TS_AsymmetricEncrypt(&publicBlob, 11, 22, output.data(), &outputLength, input.data(), 35,
                                         CALG_RSA_KEYX);
         }},
        {"KSV_PubDec",
         [&] { return TS_AsymmetricVerifySign(&publicBlob, output.data(), &outputLength, input.data(), 35,
                                              CALG_RSA_SIGN); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.op);
        // Both cases share the fixture's device; without clearing, the log would still hold the
        // calls of the case before.
        device.clearLog();
        outputLength = 128;
        ASSERT_EQ(c.call(), TS_OK);
        EXPECT_EQ(outputLength, 128u);
        // In the log args[1] is the path, args[2] the key structure, args[3] the flags and args[5]
        // the input length; data[0] and data[1] hold the bytes behind the first two.
        const auto calls = device.callsOf(c.op);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args[1], 0u) << "no path";
        // The 11 and 22 given to TS_AsymmetricEncrypt must not turn up here.
        EXPECT_EQ(calls[0].args[3], 0u) << "flags";
        EXPECT_EQ(calls[0].args[5], 35u);
        // The device gets the caller's own pointers, so it writes the result and its length
        // without a buffer in between.
        EXPECT_EQ(calls[0].args[6], reinterpret_cast<uintptr_t>(output.data()));
        EXPECT_EQ(calls[0].args[7], reinterpret_cast<uintptr_t>(&outputLength));
        const std::vector<uint8_t> key = calls[0].data[1];
        ASSERT_EQ(key.size(), 264u);
        EXPECT_EQ(loadU32(key.data()), 1024u);
        // These bytes are 65537 in big-endian order. They come from the library, since the
        // structure's own exponent holds 0x7F.
        EXPECT_EQ(std::vector<uint8_t>(key.begin() + 4, key.begin() + 8), (std::vector<uint8_t>{0, 1, 0, 1}));
        // The modulus moves from offset 132 of the caller's structure to offset 8 of the device's,
        // behind the bit length and the exponent.
        EXPECT_TRUE(std::equal(key.begin() + 8, key.begin() + 136, publicKey.begin() + 132));
        EXPECT_EQ(device.openConnections(), 0);
    }
}

TEST_F(Rsa, PrivateKeyOperationsRefuseRecordsThatCannotDoThem) {
    const std::function<uint32_t(DataBlob *, uint32_t)> operations[] = {
        [&](DataBlob *r, uint32_t alg) {
            return TS_AsymmetricDecrypt(r, 0, 0, output.data(), &outputLength, input.data(), 35, alg);
        },
        [&](DataBlob *r, uint32_t alg) {
            return TS_AsymmetricSignData(r, input.data(), 35, output.data(), &outputLength, alg);
        },
    };
    // Runs parallel to operations, so required[1 - i] is the algorithm of the other operation:
    // decryption is first tried with CALG_RSA_SIGN.
    const uint32_t required[] = {CALG_RSA_KEYX, CALG_RSA_SIGN};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(operations[i](&recordBlob, required[1 - i]), TS_E_INVALID_PARAM) << "the other algorithm";
        EXPECT_EQ(operations[i](nullptr, required[i]), TS_E_INVALID_PARAM);
        // A copy with one field changed, so that nothing but isPublic can cause the refusal.
        KeyRecord publicRecord = record;
        publicRecord.isPublic = 1;
        DataBlob publicBlobRecord{24, reinterpret_cast<uint8_t *>(&publicRecord)};
        EXPECT_EQ(operations[i](&publicBlobRecord, required[i]), TS_E_INVALID_PARAM) << "a public record";
        KeyRecord softRecord{CALG_RSA_SIGN, 1024, 0, 0, 0, 5};
        DataBlob softBlob{24, reinterpret_cast<uint8_t *>(&softRecord)};
        EXPECT_EQ(operations[i](&softBlob, required[i]), TS_E_INVALID_PARAM) << "a software record";
    }
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(Rsa, PrivateKeyOperationsUseTheRecordsPathAndNotItsAlgorithm) {
    // A signature key's record decrypts: whether it may is the device's call.
    ASSERT_EQ(TS_AsymmetricDecrypt(&recordBlob, 0, 0, output.data(), &outputLength, input.data(), 35, CALG_RSA_KEYX),
              TS_OK);
    ASSERT_EQ(TS_AsymmetricSignData(&recordBlob, input.data(), 35, output.data(), &outputLength, CALG_RSA_SIGN),
              TS_OK);
    EXPECT_EQ(outputLength, 128u);
    // The library has to rebuild the whole 20-byte path from objectId alone, and the device must
    // see exactly these bytes.
    const KSV_ObjectPath expected = kestrune::keys::pathOfObjectId(record.objectId);
    const std::vector<uint8_t> path(reinterpret_cast<const uint8_t *>(&expected),
                                    reinterpret_cast<const uint8_t *>(&expected) + 20);
    for (const char *op : {"KSV_PriDec", "KSV_PriEnc"}) {
        SCOPED_TRACE(op);
        const auto calls = device.callsOf(op);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].data[0], path);
        EXPECT_EQ(calls[0].args[2], 0u) << "no key structure";
        EXPECT_EQ(calls[0].args[3], 0u) << "flags";
    }
    EXPECT_EQ(device.openConnections(), 0);
}

// The public key operations return the device's code unchanged, while signing and decrypting turn
// it into TS_E_CRYPTO_FAILED. Callers that compare codes depend on this difference.
TEST_F(Rsa, VerifyPassesDeviceFailuresOnWhileSignFoldsThem) {
    device.failOn("KSV_PubDec", KSV_E_BAD_DATA);
    device.failOn("KSV_PubEnc", KSV_E_BAD_DATA);
    device.failOn("KSV_PriEnc", KSV_E_NOT_LOGGED_IN);
    device.failOn("KSV_PriDec", KSV_E_BAD_DATA);
    EXPECT_EQ(TS_AsymmetricVerifySign(&publicBlob, output.data(), &outputLength, input.data(), 35, CALG_RSA_SIGN),
              KSV_E_BAD_DATA);
    EXPECT_EQ(TS_AsymmetricEncrypt(&publicBlob, 0, 0, output.data(), &outputLength, input.data(), 35, CALG_RSA_KEYX),
              KSV_E_BAD_DATA);
    EXPECT_EQ(TS_AsymmetricSignData(&recordBlob, input.data(), 35, output.data(), &outputLength, CALG_RSA_SIGN),
              TS_E_CRYPTO_FAILED);
    EXPECT_EQ(TS_AsymmetricDecrypt(&recordBlob, 0, 0, output.data(), &outputLength, input.data(), 35, CALG_RSA_KEYX),
              TS_E_CRYPTO_FAILED);

    device.clearFailures();
    // A failure to connect is passed on by signing too; only failures of the operation itself are
    // folded.
    device.failOn("KSV_Connect", 0xE0100099u);
    EXPECT_EQ(TS_AsymmetricSignData(&recordBlob, input.data(), 35, output.data(), &outputLength, CALG_RSA_SIGN),
              0xE0100099u);
    EXPECT_EQ(TS_AsymmetricVerifySign(&publicBlob, output.data(), &outputLength, input.data(), 35, CALG_RSA_SIGN),
              0xE0100099u);
    // Covers every failing path above: a connection opened before the operation failed must have
    // been closed again.
    EXPECT_EQ(device.openConnections(), 0);
}

}  // namespace
