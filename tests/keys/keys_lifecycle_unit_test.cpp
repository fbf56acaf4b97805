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

std::vector<uint8_t> publicBlob(uint32_t algId, uint32_t bits = 1024) {
    std::vector<uint8_t> blob(20 + bits / 8, 0);
    blob[0] = 6;
    blob[1] = 2;
    storeU32(blob.data() + 4, algId);
    storeU32(blob.data() + 8, 0x31415352);
    storeU32(blob.data() + 12, bits);
    storeU32(blob.data() + 16, 17);  // not 65537: the library uses 65537 anyway
    for (size_t i = 20; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7);
    return blob;
}

class Lifecycle : public ::testing::Test {
protected:
    FakeDevice device;

    // Nothing reached the token, not even a connection.
    void expectUntouched() {
        EXPECT_EQ(device.count("KSV_Connect"), 0u);
        device.clearLog();
    }
};

TEST_F(Lifecycle, GenerateRefusesBeforeConnectingAndAnswersSizeQueries) {
    Record pub, pri;
    EXPECT_EQ(TS_GenAsymmetricKey("c", &pub.blob, &pri.blob, 2048, 0, 1), TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_GenAsymmetricKey(nullptr, &pub.blob, &pri.blob, 1024, 0, 1), TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_GenAsymmetricKey("c", nullptr, &pri.blob, 1024, 0, 1), TS_E_INVALID_PARAM);

    DataBlob query{3, nullptr};
    EXPECT_EQ(TS_GenAsymmetricKey("c", &query, &pri.blob, 1024, 0, 1), TS_OK);
    EXPECT_EQ(query.length, 24u);
    EXPECT_EQ(pri.blob.length, 24u) << "both records answer the size query";

    Record shortPublic(23);
    EXPECT_EQ(TS_GenAsymmetricKey("c", &shortPublic.blob, &pri.blob, 1024, 0, 1), TS_E_BUFFER_TOO_SMALL);
    Record shortPrivate(0);
    EXPECT_EQ(TS_GenAsymmetricKey("c", &pub.blob, &shortPrivate.blob, 1024, 0, 1), TS_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(pub.bytes[0], 0xEE);
    expectUntouched();
}

TEST_F(Lifecycle, GenerateWithABadKeySpecStillCreatesTheContainer) {
    Record pub, pri;
    EXPECT_EQ(TS_GenAsymmetricKey("fresh", &pub.blob, &pri.blob, 1024, 0, 3), TS_E_INVALID_PARAM);
    EXPECT_EQ(device.containers.count("fresh"), 1u);
    EXPECT_EQ(device.ops(), (std::vector<std::string>{"KSV_Connect", "KSV_GetConNum", "KSV_CreateCon",
                                                      "KSV_Disconnect"}));
    EXPECT_EQ(pub.bytes[0], 0xEE);

    device.clearLog();
    EXPECT_EQ(TS_GenAsymmetricKey("fresh", &pub.blob, &pri.blob, 1024, 0, 3), TS_E_INVALID_PARAM);
    EXPECT_EQ(device.count("KSV_CreateCon"), 0u) << "the second call finds it";
}

TEST_F(Lifecycle, GeneratedExchangePairRecordsDifferInTheThirdIdByte) {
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
    pubId[2] = priId[2];
    EXPECT_EQ(pubId, priId);

    const auto generated = device.callsOf("KSV_GenKeyPair");
    ASSERT_EQ(generated.size(), 1u);
    EXPECT_EQ(generated[0].args[2], 1024u);
    EXPECT_EQ(generated[0].args[3], 0u);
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
    EXPECT_EQ(rec.bytes[0], 0xEE);
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(Lifecycle, SoftwareKeyExportsTheImportedModulusAndIsDestroyedOnce) {
    const std::vector<uint8_t> signBlob = publicBlob(CALG_RSA_SIGN);
    DataBlob blob{148, const_cast<uint8_t *>(signBlob.data())};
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
    EXPECT_TRUE(std::equal(exported.begin() + 20, exported.end(), signBlob.begin() + 20));

    Record copy = rec;
    copy.blob.data = copy.bytes.data();
    EXPECT_EQ(TS_DestroyKey(&rec.blob), TS_OK);
    EXPECT_EQ(rec.blob.length, 0u);
    EXPECT_EQ(rec.record().algId, 0u);
    EXPECT_EQ(TS_DestroyKey(&rec.blob), TS_E_INVALID_PARAM) << "a destroyed record";
    EXPECT_EQ(TS_DestroyKey(&copy.blob), TS_E_INVALID_PARAM) << "a copy of it: the handle is gone";
    EXPECT_EQ(TS_ExportPublicKey(&copy.blob, &out), TS_E_DEVICE_FAILED);
    EXPECT_TRUE(device.calls.empty()) << "software keys never touch the token";
}

TEST_F(Lifecycle, SmallerSoftwareKeysExportAtTheirOwnSize) {
    const std::vector<uint8_t> small = publicBlob(CALG_RSA_KEYX, 512);
    DataBlob blob{static_cast<uint32_t>(small.size()), const_cast<uint8_t *>(small.data())};
    Record rec;
    ASSERT_EQ(TS_ImportPublicKey(&blob, AT_KEYEXCHANGE, &rec.blob), TS_OK);
    EXPECT_EQ(rec.record().bitLength, 512u);

    DataBlob query{0, nullptr};
    ASSERT_EQ(TS_ExportPublicKey(&rec.blob, &query), TS_OK);
    EXPECT_EQ(query.length, 84u);
    std::vector<uint8_t> exported(84);
    DataBlob out{84, exported.data()};
    ASSERT_EQ(TS_ExportPublicKey(&rec.blob, &out), TS_OK);
    EXPECT_EQ(loadU32(exported.data() + 12), 512u);
    EXPECT_TRUE(std::equal(exported.begin() + 20, exported.end(), small.begin() + 20));
    EXPECT_EQ(TS_DestroyKey(&rec.blob), TS_OK);
}

std::vector<uint8_t> privateBlob() {
    std::vector<uint8_t> blob(596);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 13 + 1);
    return blob;
}

TEST_F(Lifecycle, PrivateImportRefusesBeforeConnecting) {
    std::vector<uint8_t> bytes = privateBlob();
    Record pub, pri;
    for (const uint32_t length : {595u, 597u, 0u}) {
        SCOPED_TRACE(length);
        DataBlob blob{length, bytes.data()};
        EXPECT_EQ(TS_ImportPrivateKey("c", &blob, 1, &pub.blob, &pri.blob), TS_E_BAD_LENGTH);
    }
    DataBlob blob{596, bytes.data()};
    EXPECT_EQ(TS_ImportPrivateKey("c", &blob, 0, &pub.blob, &pri.blob), TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_ImportPrivateKey("c", nullptr, 1, &pub.blob, &pri.blob), TS_E_INVALID_PARAM);
    DataBlob noData{596, nullptr};
    EXPECT_EQ(TS_ImportPrivateKey("c", &noData, 1, &pub.blob, &pri.blob), TS_E_INVALID_PARAM);
    Record small(23);
    EXPECT_EQ(TS_ImportPrivateKey("c", &blob, 1, &pub.blob, &small.blob), TS_E_BUFFER_TOO_SMALL);

    DataBlob query{0, nullptr};
    EXPECT_EQ(TS_ImportPrivateKey("c", &blob, 2, &query, &pri.blob), TS_OK);
    EXPECT_EQ(query.length, 24u);
    EXPECT_EQ(pri.blob.length, 24u);
    expectUntouched();
}

TEST_F(Lifecycle, PrivateImportWritesBothHalvesInOrder) {
    const std::vector<uint8_t> bytes = privateBlob();
    DataBlob blob{596, const_cast<uint8_t *>(bytes.data())};
    Record pub(32), pri(24);
    ASSERT_EQ(TS_ImportPrivateKey("imported", &blob, AT_SIGNATURE, &pub.blob, &pri.blob), TS_OK);
    EXPECT_EQ(device.ops(), (std::vector<std::string>{"KSV_Connect", "KSV_GetConNum", "KSV_CreateCon",
                                                      "KSV_GetConObjPath", "KSV_WritePub", "KSV_GetConObjPath",
                                                      "KSV_WritePri", "KSV_Disconnect"}));
    const auto paths = device.callsOf("KSV_GetConObjPath");
    EXPECT_EQ(paths[0].args[3], KSV_KIND_SIGNATURE_PUBLIC);
    EXPECT_EQ(paths[1].args[3], KSV_KIND_SIGNATURE_PRIVATE);

    const std::vector<uint8_t> writtenPublic = device.callsOf("KSV_WritePub")[0].data[1];
    const std::vector<uint8_t> writtenPrivate = device.callsOf("KSV_WritePri")[0].data[1];
    EXPECT_EQ(loadU32(writtenPublic.data()), 1024u);
    EXPECT_EQ(std::vector<uint8_t>(writtenPublic.begin() + 4, writtenPublic.begin() + 8),
              (std::vector<uint8_t>{0, 1, 0, 1}));
    EXPECT_EQ(writtenPublic[8], bytes[147]);
    EXPECT_EQ(writtenPrivate[264], bytes[595]) << "d, big-endian";
    EXPECT_EQ(writtenPrivate[520], bytes[211]) << "p, big-endian";

    EXPECT_EQ(pub.blob.length, 32u) << "the record lengths stay as the caller gave them";
    EXPECT_EQ(pri.blob.length, 24u);
    const KeyRecord p = pub.record();
    const KeyRecord s = pri.record();
    EXPECT_EQ(p.algId, CALG_RSA_SIGN);
    EXPECT_EQ(p.isPublic, 1u);
    EXPECT_EQ(s.isPublic, 0u);
    EXPECT_EQ(s.onDevice, 1u);
    const KSV_ObjectPath publicPath = FakeDevice::keyPath(1, KSV_KIND_SIGNATURE_PUBLIC);
    const KSV_ObjectPath privatePath = FakeDevice::keyPath(1, KSV_KIND_SIGNATURE_PRIVATE);
    EXPECT_EQ(std::memcmp(&p.objectId, publicPath.idBytes, 4), 0);
    EXPECT_EQ(std::memcmp(&s.objectId, privatePath.idBytes, 4), 0);
}

TEST_F(Lifecycle, PrivateImportFailureAfterThePublicHalfLeavesItWritten) {
    const std::vector<uint8_t> bytes = privateBlob();
    DataBlob blob{596, const_cast<uint8_t *>(bytes.data())};
    device.failOn("KSV_WritePri", KSV_E_NO_ROOM);
    Record pub, pri;
    EXPECT_EQ(TS_ImportPrivateKey("half", &blob, AT_KEYEXCHANGE, &pub.blob, &pri.blob), TS_E_DEVICE_FAILED);
    EXPECT_EQ(device.keyObjects.count(kestrune::testing::keyOf(FakeDevice::keyPath(1, KSV_KIND_EXCHANGE_PUBLIC))), 1u);
    EXPECT_EQ(pub.bytes[0], 0xEE);
    EXPECT_EQ(device.openConnections(), 0);

    device.clearFailures();
    device.failOn("KSV_CreateCon", KSV_E_NO_ROOM);
    EXPECT_EQ(TS_ImportPrivateKey("other", &blob, AT_KEYEXCHANGE, &pub.blob, &pri.blob), KSV_E_NO_ROOM);
}

TEST_F(Lifecycle, TokenKeyExportReadsThePublicKey) {
    Record pub, pri;
    ASSERT_EQ(TS_GenAsymmetricKey("pair", &pub.blob, &pri.blob, 1024, 0, AT_SIGNATURE), TS_OK);
    device.clearLog();

    DataBlob query{0, nullptr};
    EXPECT_EQ(TS_ExportPublicKey(&pub.blob, &query), TS_OK);
    EXPECT_EQ(query.length, 148u);
    std::array<uint8_t, 148> exported;
    exported.fill(0xEE);
    DataBlob small{147, exported.data()};
    EXPECT_EQ(TS_ExportPublicKey(&pub.blob, &small), TS_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(exported[0], 0xEE);
    EXPECT_EQ(TS_ExportPublicKey(&pub.blob, nullptr), TS_E_INVALID_PARAM);
    expectUntouched();

    DataBlob out{148, exported.data()};
    ASSERT_EQ(TS_ExportPublicKey(&pri.blob, &out), TS_OK) << "either record of the pair names its public key";
    const std::vector<uint8_t> header{6, 2, 0, 0, 0x00, 0x24, 0, 0, 'R', 'S', 'A', '1', 0, 4, 0, 0, 1, 0, 1, 0};
    EXPECT_EQ(std::vector<uint8_t>(exported.begin(), exported.begin() + 20), header);
    EXPECT_EQ(exported[20], 0xFF) << "the fake key's last modulus byte comes first";
    EXPECT_EQ(exported[147], 0x80);
    const auto read = device.callsOf("KSV_ReadPub");
    ASSERT_EQ(read.size(), 1u);
    const KSV_ObjectPath expected = kestrune::keys::pathOfObjectId(pri.record().objectId);
    EXPECT_EQ(read[0].data[0], std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(&expected),
                                                     reinterpret_cast<const uint8_t *>(&expected) + 20));

    device.failOn("KSV_ReadPub", KSV_E_FILE_NOT_FOUND);
    EXPECT_EQ(TS_ExportPublicKey(&pub.blob, &out), TS_E_DEVICE_FAILED);
    EXPECT_EQ(device.openConnections(), 0);
}

TEST_F(Lifecycle, DestroyingATokenKeyDeletesBothHalvesThroughOnePath) {
    Record pub, pri;
    ASSERT_EQ(TS_GenAsymmetricKey("pair", &pub.blob, &pri.blob, 1024, 0, AT_KEYEXCHANGE), TS_OK);
    Record kept = pub;
    kept.blob.data = kept.bytes.data();
    device.clearLog();

    device.failOn("KSV_DelPubKey", KSV_E_NOT_LOGGED_IN, 1);
    EXPECT_EQ(TS_DestroyKey(&pub.blob), TS_E_DEVICE_FAILED);
    EXPECT_EQ(device.count("KSV_DelPriKey"), 0u);
    EXPECT_EQ(pub.blob.length, 24u);
    EXPECT_EQ(pub.record().algId, CALG_RSA_KEYX) << "a failed destroy leaves the record";

    device.clearLog();
    ASSERT_EQ(TS_DestroyKey(&pub.blob), TS_OK);
    EXPECT_EQ(device.ops(), (std::vector<std::string>{"KSV_Connect", "KSV_DelPubKey", "KSV_DelPriKey",
                                                      "KSV_Disconnect"}));
    EXPECT_EQ(device.callsOf("KSV_DelPubKey")[0].data[0], device.callsOf("KSV_DelPriKey")[0].data[0]);
    EXPECT_TRUE(device.keyObjects.empty());
    EXPECT_EQ(pub.blob.length, 0u);
    EXPECT_EQ(pub.record().algId, 0u);
    EXPECT_EQ(pub.record().objectId, 0u);
    EXPECT_EQ(pub.record().bitLength, 1024u) << "only algId and objectId are cleared";

    EXPECT_EQ(TS_DestroyKey(&kept.blob), TS_E_DEVICE_FAILED) << "the pair is gone from the token";
    device.failOn("KSV_DelPriKey", KSV_E_STORE);
    pub.blob.length = 24;
    ASSERT_EQ(TS_GenAsymmetricKey("pair", &pub.blob, &pri.blob, 1024, 0, AT_KEYEXCHANGE), TS_OK);
    EXPECT_EQ(TS_DestroyKey(&pri.blob), TS_E_DEVICE_FAILED);
    EXPECT_EQ(pri.blob.length, 24u);
    EXPECT_EQ(device.openConnections(), 0);
}

TEST_F(Lifecycle, DestroyingOtherRecords) {
    Record symmetric;
    symmetric.set(KeyRecord{CALG_3DES, 192, 0, 1, 7, 0});
    EXPECT_EQ(TS_DestroyKey(&symmetric.blob), TS_OK);
    EXPECT_EQ(symmetric.blob.length, 0u);
    EXPECT_EQ(symmetric.record().algId, CALG_3DES) << "only the length changes";

    Record noHandle;
    noHandle.set(KeyRecord{CALG_RSA_SIGN, 1024, 1, 0, 0, 0});
    EXPECT_EQ(TS_DestroyKey(&noHandle.blob), TS_E_DEVICE_FAILED);
    Record unknown;
    unknown.set(KeyRecord{CALG_RSA_SIGN, 1024, 1, 0, 0, 0x7FFFFFF0u});
    EXPECT_EQ(TS_DestroyKey(&unknown.blob), TS_E_INVALID_PARAM);
    EXPECT_EQ(unknown.blob.length, 24u);
    EXPECT_EQ(TS_DestroyKey(nullptr), TS_E_INVALID_PARAM);
    expectUntouched();
}

// Every reader of a record takes only a DataBlob of length 24.
TEST_F(Lifecycle, EveryReaderRefusesRecordsNotOfLength24) {
    Record pub, pri;
    ASSERT_EQ(TS_GenAsymmetricKey("pair", &pub.blob, &pri.blob, 1024, 0, AT_SIGNATURE), TS_OK);
    std::array<uint8_t, 148> blob{};
    std::array<uint8_t, 128> result{};
    const uint8_t input[20] = {1};

    struct Reader {
        const char *name;
        std::function<uint32_t(DataBlob *)> call;
    } readers[] = {
        {"TS_ExportPublicKey",
         [&](DataBlob *r) {
             DataBlob out{148, blob.data()};
             return TS_ExportPublicKey(r, &out);
         }},
        {"TS_AsymmetricDecrypt",
         [&](DataBlob *r) {
             uint32_t length = 128;
             return TS_AsymmetricDecrypt(r, 0, 0, result.data(), &length, input, 20, CALG_RSA_KEYX);
         }},
        {"TS_AsymmetricSignData",
         [&](DataBlob *r) {
             uint32_t length = 128;
             return TS_AsymmetricSignData(r, input, 20, result.data(), &length, CALG_RSA_SIGN);
         }},
        {"TS_DestroyKey", [&](DataBlob *r) { return TS_DestroyKey(r); }},
    };
    for (const Reader &reader : readers) {
        for (const uint32_t length : {23u, 25u, 0u}) {
            SCOPED_TRACE(::testing::Message() << reader.name << " with length " << length);
            Record record = pri;
            record.blob = {length, record.bytes.data()};
            EXPECT_EQ(reader.call(&record.blob), TS_E_INVALID_PARAM);
        }
    }
    device.clearLog();
    expectUntouched();
    for (const Reader &reader : readers) {
        SCOPED_TRACE(reader.name);
        Record record = pri;
        record.blob = {24, record.bytes.data()};
        EXPECT_EQ(reader.call(&record.blob), TS_OK);  // destroy comes last: it removes the pair
    }
}

}  // namespace
