// RSA key lifecycle on the fake token: generation, imports, export and
// destruction, with the order of device calls and injected failures.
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

// A record buffer whose claimed capacity may differ from its storage: it owns 24 bytes whatever
// the capacity says, which is enough even for Record(64) because a record is 24 bytes long. A
// default copy leaves the blob pointing at the original's bytes, so whoever copies one has to
// reset blob.data.
struct Record {
    std::array<uint8_t, 24> bytes;
    DataBlob blob;
    explicit Record(uint32_t capacity = 24, uint8_t fill = 0xEE) : blob{capacity, nullptr} {
        bytes.fill(fill);
        blob.data = bytes.data();
    }
    [[nodiscard]] KeyRecord record() const {
        KeyRecord value;
        std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    }
    void set(const KeyRecord &value) {
        std::memcpy(bytes.data(), &value, sizeof value);
        blob.length = 24;
    }
};

// Builds a valid little-endian blob of 20 + bits / 8 bytes, so 148 for 1024 bits. The modulus is a
// pattern: offset 20 holds 140, offset 21 holds 147, and neighbours always differ, so a shifted
// copy would not match.
std::vector<uint8_t> publicBlob(uint32_t algId, uint32_t bits = 1024) {
    std::vector<uint8_t> blob(20 + bits / 8, 0);
    blob[0] = 6;
    blob[1] = 2;
    storeU32(blob.data() + 4, algId);
    storeU32(blob.data() + 8, 0x31415352);
    storeU32(blob.data() + 12, bits);
    storeU32(blob.data() + 16, 65537);
    for (size_t i = 20; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7);
    return blob;
}

// A 596-byte private key blob; the numbers are patterns, the fake token
// stores whatever it is given.
std::vector<uint8_t> privateBlob(uint32_t algId, uint32_t exponent = 65537) {
    // 596 is the 20-byte header, a 128-byte modulus, five numbers of 64 bytes and the 128-byte
    // private exponent.
    std::vector<uint8_t> blob(596, 0);
    blob[0] = 7;
    blob[1] = 2;
    storeU32(blob.data() + 4, algId);
    storeU32(blob.data() + 8, 0x32415352);
    storeU32(blob.data() + 12, 1024);
    storeU32(blob.data() + 16, exponent);
    for (size_t i = 20; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 13);
    return blob;
}

class Lifecycle : public ::testing::Test {
protected:
    FakeDevice device;

    // Nothing reached the token, not even a connection.
    void expectUntouched() {
        EXPECT_EQ(device.count("KSV_Connect"), 0u);
        // Clearing the log lets a test call this helper once per round without counting earlier
        // rounds.
        device.clearLog();
    }
};

TEST_F(Lifecycle, GenerateRefusesBeforeConnectingAndAnswersSizeQueries) {
    Record pub, pri;
    // The bad bit length and the null pointers are refused while the buffers would be good, so the
    // status can only come from the argument under test.
    EXPECT_EQ(TS_GenAsymmetricKey("c", &pub.blob, &pri.blob, 2048, 0, 1), TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_GenAsymmetricKey(nullptr, &pub.blob, &pri.blob, 1024, 0, 1), TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_GenAsymmetricKey("c", nullptr, &pri.blob, 1024, 0, 1), TS_E_INVALID_PARAM);

    // A null data pointer in one blob turns the whole call into a size query, although the private
    // blob has a buffer. The wrong length of 3 is no capacity then and is replaced.
    DataBlob query{3, nullptr};
    EXPECT_EQ(TS_GenAsymmetricKey("c", &query, &pri.blob, 1024, 0, 1), TS_OK);
    EXPECT_EQ(query.length, 24u);
    EXPECT_EQ(pri.blob.length, 24u) << "both records answer the size query";

    Record shortPublic(23);
    EXPECT_EQ(TS_GenAsymmetricKey("c", &shortPublic.blob, &pri.blob, 1024, 0, 1), TS_E_BUFFER_TOO_SMALL);
    // A capacity of 0 with a data pointer is a short buffer and not a size query; only the null
    // pointer asks for the size.
    Record shortPrivate(0);
    EXPECT_EQ(TS_GenAsymmetricKey("c", &pub.blob, &shortPrivate.blob, 1024, 0, 1), TS_E_BUFFER_TOO_SMALL);
    // The public buffer was large enough, yet it stays untouched: both capacities are checked
    // before anything is written.
    EXPECT_EQ(pub.bytes[0], 0xEE);
    expectUntouched();
}

TEST_F(Lifecycle, GenerateWithABadKeySpecStillCreatesTheContainer) {
    Record pub, pri;
    EXPECT_EQ(TS_GenAsymmetricKey("fresh", &pub.blob, &pri.blob, 1024, 0, 3), TS_E_INVALID_PARAM);
    EXPECT_EQ(device.containers.count("fresh"), 1u);
    // The order shows where the key spec is checked: after the lookup and creation of the
    // container, but before a path is asked for or a key is generated. The connection is closed on
    // this way out too.
    EXPECT_EQ(device.ops(), (std::vector<std::string>{"KSV_Connect", "KSV_GetConNum", "KSV_CreateCon",
                                                      "KSV_Disconnect"}));
    EXPECT_EQ(pub.bytes[0], 0xEE);

    // The log is emptied so that the count below covers the second call alone, which finds the
    // container left by the first.
    device.clearLog();
    EXPECT_EQ(TS_GenAsymmetricKey("fresh", &pub.blob, &pri.blob, 1024, 0, 3), TS_E_INVALID_PARAM);
    EXPECT_EQ(device.count("KSV_CreateCon"), 0u) << "the second call finds it";
}

TEST_F(Lifecycle, GeneratedExchangePairRecordsDifferInTheThirdIdByte) {
    // The public buffer claims 40 bytes and comes back as 24: the length returned is that of the
    // record, not of the buffer.
    Record pub(40), pri(24);
    ASSERT_EQ(TS_GenAsymmetricKey("pair", &pub.blob, &pri.blob, 1024, 0, AT_KEYEXCHANGE), TS_OK);
    EXPECT_EQ(pub.blob.length, 24u);
    EXPECT_EQ(pri.blob.length, 24u);
    const KeyRecord p = pub.record();
    const KeyRecord s = pri.record();
    EXPECT_EQ(p.algId, CALG_RSA_KEYX);
    EXPECT_EQ(s.algId, CALG_RSA_KEYX);
    EXPECT_EQ(p.bitLength, 1024u);
    EXPECT_EQ(p.isPublic, 1u);
    EXPECT_EQ(s.isPublic, 0u);
    EXPECT_EQ(p.onDevice, 1u);
    EXPECT_EQ(p.softKeyHandle, 0u);

    const KSV_ObjectPath privatePath = FakeDevice::keyPath(1, KSV_KIND_EXCHANGE_PRIVATE);
    EXPECT_EQ(std::memcmp(&s.objectId, privatePath.idBytes, 4), 0);
    std::array<uint8_t, 4> pubId, priId;
    std::memcpy(pubId.data(), &p.objectId, 4);
    std::memcpy(priId.data(), &s.objectId, 4);
    EXPECT_EQ(pubId[2], 0x12);
    // With the third byte made equal, the comparison shows that the other three bytes of the two
    // ids agree.
    pubId[2] = priId[2];
    EXPECT_EQ(pubId, priId);

    const auto generated = device.callsOf("KSV_GenKeyPair");
    ASSERT_EQ(generated.size(), 1u);
    EXPECT_EQ(generated[0].args[2], 1024u);
    EXPECT_EQ(generated[0].args[3], 0u);
    // The first path asked for is that of the private key. The public record's id follows from it
    // by the change of the third byte checked above.
    EXPECT_EQ(device.callsOf("KSV_GetConObjPath")[0].args[3], KSV_KIND_EXCHANGE_PRIVATE);
}

TEST_F(Lifecycle, GenerateMapsDeviceFailures) {
    struct Case {
        const char *op;
        uint32_t status;
        uint32_t expected;
    } cases[] = {
        {"KSV_Connect", 0xE0100077u, 0xE0100077u},
        {"KSV_GetConNum", KSV_E_STORE, TS_E_DEVICE_FAILED},
        {"KSV_CreateCon", KSV_E_NO_ROOM, KSV_E_NO_ROOM},
        {"KSV_GetConObjPath", KSV_E_STORE, TS_E_DEVICE_FAILED},
        {"KSV_GenKeyPair", KSV_E_NOT_LOGGED_IN, TS_E_DEVICE_FAILED},
    };
    // Connection and container creation pass their status on unchanged, while the lookups and the
    // generation are mapped. KSV_E_NOT_LOGGED_IN is therefore lost when it comes from
    // KSV_GenKeyPair.
    for (const Case &failure : cases) {
        SCOPED_TRACE(failure.op);
        device.clearFailures();
        device.failOn(failure.op, failure.status);
        Record pub, pri;
        EXPECT_EQ(TS_GenAsymmetricKey("pair", &pub.blob, &pri.blob, 1024, 0, 2), failure.expected);
        EXPECT_EQ(pub.bytes[0], 0xEE);
        EXPECT_EQ(device.openConnections(), 0);
    }
}

TEST_F(Lifecycle, PublicImportChecksTheBlobAndTouchesNoToken) {
    const std::vector<uint8_t> signBlob = publicBlob(CALG_RSA_SIGN);
    // DataBlob has no const data pointer, so the input needs the cast.
    DataBlob blob{static_cast<uint32_t>(signBlob.size()), const_cast<uint8_t *>(signBlob.data())};
    Record rec;
    EXPECT_EQ(TS_ImportPublicKey(&blob, AT_KEYEXCHANGE, &rec.blob), TS_E_INVALID_PARAM) << "algorithm mismatch";
    EXPECT_EQ(TS_ImportPublicKey(&blob, 3, &rec.blob), TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_ImportPublicKey(nullptr, AT_SIGNATURE, &rec.blob), TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_ImportPublicKey(&blob, AT_SIGNATURE, nullptr), TS_E_INVALID_PARAM);

    struct Case {
        uint32_t bits;
        uint32_t length;
    } tooShort[] = {{1024, 147}, {1024, 19}, {2048, 148}, {4096, 148}, {1020, 148}};
    for (const Case &c : tooShort) {
        SCOPED_TRACE(::testing::Message() << c.bits << " bits in " << c.length);
        std::vector<uint8_t> bytes = signBlob;
        storeU32(bytes.data() + 12, c.bits);
        DataBlob shortBlob{c.length, bytes.data()};
        EXPECT_EQ(TS_ImportPublicKey(&shortBlob, AT_SIGNATURE, &rec.blob), TS_E_BAD_LENGTH);
    }

    DataBlob query{0, nullptr};
    EXPECT_EQ(TS_ImportPublicKey(&blob, AT_SIGNATURE, &query), TS_OK);
    EXPECT_EQ(query.length, 24u);
    Record small(23);
    EXPECT_EQ(TS_ImportPublicKey(&blob, AT_SIGNATURE, &small.blob), TS_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.bytes[0], 0xEE);
    // The same record served every refused import above, so this one check covers them all.
    EXPECT_EQ(rec.bytes[0], 0xEE);
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(Lifecycle, ImportsRefuseAnExponentOtherThan65537AndCreateNothing) {
    // 65539 differs from 65537 only in its low bits and 0 is the empty case, so the full value has
    // to be compared.
    for (const uint32_t exponent : {3u, 17u, 65539u, 0u}) {
        SCOPED_TRACE(exponent);
        std::vector<uint8_t> pubBytes = publicBlob(CALG_RSA_SIGN);
        storeU32(pubBytes.data() + 16, exponent);
        DataBlob pubBlob{static_cast<uint32_t>(pubBytes.size()), pubBytes.data()};
        Record soft;
        EXPECT_EQ(TS_ImportPublicKey(&pubBlob, AT_SIGNATURE, &soft.blob), TS_E_INVALID_PARAM);
        EXPECT_EQ(soft.bytes[0], 0xEE);
        EXPECT_EQ(soft.blob.length, 24u);

        std::vector<uint8_t> priBytes = privateBlob(CALG_RSA_SIGN, exponent);
        DataBlob priBlob{596, priBytes.data()};
        Record pub, pri;
        EXPECT_EQ(TS_ImportPrivateKey("odd", &priBlob, AT_SIGNATURE, &pub.blob, &pri.blob), TS_E_INVALID_PARAM);
        EXPECT_EQ(pub.bytes[0], 0xEE);
        EXPECT_EQ(pri.bytes[0], 0xEE);
        // Here the refusal comes before the container is made, unlike a bad key spec in
        // generation, which leaves a new container behind.
        EXPECT_TRUE(device.containers.empty());
        EXPECT_TRUE(device.keyObjects.empty());
        expectUntouched();
    }
}

TEST_F(Lifecycle, PrivateImportSizeQueryComesBeforeTheBlobsDataPointer) {
    // The key blob has neither length nor data, so the first call can succeed only if the size
    // query is answered before the blob is looked at.
    DataBlob noData{0, nullptr};
    Record pri(64);
    DataBlob queryPublic{64, nullptr};
    EXPECT_EQ(TS_ImportPrivateKey("c", &noData, AT_SIGNATURE, &queryPublic, &pri.blob), TS_OK);
    EXPECT_EQ(queryPublic.length, 24u);
    EXPECT_EQ(pri.blob.length, 24u) << "both records answer the size query";

    Record pub(64), pri2(64);
    // The record buffers are good this time, so the same empty blob becomes the reason for the
    // refusal, and the public length keeps its 64.
    EXPECT_EQ(TS_ImportPrivateKey("c", &noData, AT_SIGNATURE, &pub.blob, &pri2.blob), TS_E_INVALID_PARAM)
        << "no size query: the blob's data is needed";
    EXPECT_EQ(pub.blob.length, 64u);
    expectUntouched();
}

TEST_F(Lifecycle, PrivateImportSetsBothRecordLengthsTo24AndTheRecordsWork) {
    // A record is read only when its length is exactly 24. With a capacity of 64 the import
    // therefore has to lower the length, or the export and the destroy below would refuse the
    // record they are handed. The second round imports into the container that the first one left.
    for (const uint32_t capacity : {24u, 64u}) {
        SCOPED_TRACE(capacity);
        std::vector<uint8_t> bytes = privateBlob(CALG_RSA_KEYX);
        DataBlob blob{596, bytes.data()};
        Record pub(capacity), pri(capacity);
        ASSERT_EQ(TS_ImportPrivateKey("imp", &blob, AT_KEYEXCHANGE, &pub.blob, &pri.blob), TS_OK);
        EXPECT_EQ(pub.blob.length, 24u);
        EXPECT_EQ(pri.blob.length, 24u);
        EXPECT_EQ(pub.record().isPublic, 1u);
        EXPECT_EQ(pri.record().algId, CALG_RSA_KEYX);

        std::array<uint8_t, 148> exported{};
        DataBlob out{148, exported.data()};
        EXPECT_EQ(TS_ExportPublicKey(&pub.blob, &out), TS_OK) << "a reader takes the record as it came back";
        EXPECT_EQ(TS_DestroyKey(&pri.blob), TS_OK);
        EXPECT_EQ(pri.blob.length, 0u);
    }
}

TEST_F(Lifecycle, SoftwareKeyExportsTheImportedModulusAndIsDestroyedOnce) {
    const std::vector<uint8_t> signBlob = publicBlob(CALG_RSA_SIGN);
    DataBlob blob{148, const_cast<uint8_t *>(signBlob.data())};
    // The unusual fill makes the caller's old bytes recognisable in the one field that a software
    // key does not set.
    Record rec(24, 0x5A);
    ASSERT_EQ(TS_ImportPublicKey(&blob, AT_SIGNATURE, &rec.blob), TS_OK);
    const KeyRecord soft = rec.record();
    EXPECT_EQ(soft.algId, CALG_RSA_SIGN);
    EXPECT_EQ(soft.bitLength, 1024u);
    EXPECT_EQ(soft.isPublic, 1u);
    EXPECT_EQ(soft.onDevice, 0u);
    EXPECT_NE(soft.softKeyHandle, 0u);
    EXPECT_EQ(soft.objectId, 0x5A5A5A5Au) << "objectId is left as the caller's buffer held it";

    std::array<uint8_t, 148> exported{};
    DataBlob out{148, exported.data()};
    ASSERT_EQ(TS_ExportPublicKey(&rec.blob, &out), TS_OK);
    EXPECT_EQ(out.length, 148u);
    EXPECT_EQ(loadU32(exported.data() + 4), CALG_RSA_SIGN);
    EXPECT_EQ(loadU32(exported.data() + 12), 1024u);
    EXPECT_EQ(loadU32(exported.data() + 16), 65537u);
    // The modulus goes through the stored key and back, so it has to be reversed an even number of
    // times to match the input.
    EXPECT_TRUE(std::equal(exported.begin() + 20, exported.end(), signBlob.begin() + 20));

    Record copy = rec;
    // The copy still points at the original's bytes; without this line both blobs would describe
    // the same record and the destroy would end the copy as well.
    copy.blob.data = copy.bytes.data();
    EXPECT_EQ(TS_DestroyKey(&rec.blob), TS_OK);
    EXPECT_EQ(rec.blob.length, 0u);
    EXPECT_EQ(rec.record().algId, 0u);
    EXPECT_EQ(TS_DestroyKey(&rec.blob), TS_E_INVALID_PARAM) << "a destroyed record";
    // The copy still has its length, algorithm and handle, so only the lookup of the handle can
    // refuse it. That is what keeps a key from being destroyed twice through two records.
    EXPECT_EQ(TS_DestroyKey(&copy.blob), TS_E_INVALID_PARAM) << "a copy of it: the handle is gone";
    EXPECT_EQ(TS_ExportPublicKey(&copy.blob, &out), TS_E_DEVICE_FAILED);
    EXPECT_TRUE(device.calls.empty()) << "software keys never touch the token";
}

TEST_F(Lifecycle, SoftwareKeysOfOtherSizesDoNotExport) {
    // These keys need blobs of 20 + 64 = 84 and 20 + 256 = 276 bytes. Both sizes import, and the
    // record keeps the true bit length, but only 1024-bit keys export.
    for (const uint32_t bits : {512u, 2048u}) {
        SCOPED_TRACE(bits);
        const std::vector<uint8_t> other = publicBlob(CALG_RSA_KEYX, bits);
        DataBlob blob{static_cast<uint32_t>(other.size()), const_cast<uint8_t *>(other.data())};
        Record rec;
        ASSERT_EQ(TS_ImportPublicKey(&blob, AT_KEYEXCHANGE, &rec.blob), TS_OK);
        EXPECT_EQ(rec.record().bitLength, bits);

        std::array<uint8_t, 148> exported;
        exported.fill(0xEE);
        DataBlob out{148, exported.data()};
        EXPECT_EQ(TS_ExportPublicKey(&rec.blob, &out), TS_E_NOT_SUPPORTED)
            << "a 148-byte blob cannot hold this key; part of its modulus would be another key";
        EXPECT_EQ(exported[0], 0xEE);
        // The refused export leaves the key alive, so it still has to be destroyed, and the record
        // is still good for that.
        EXPECT_EQ(TS_DestroyKey(&rec.blob), TS_OK);
    }
}

}  // namespace
