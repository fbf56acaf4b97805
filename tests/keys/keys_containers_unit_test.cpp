// Container exports on the fake token: call order, status mapping and the
// outputs of the find.
#include <kestrune.h>

#include "fake_device.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kestrune::testing::FakeDevice;

// One output buffer of a find. The fill pattern lets a test tell an untouched buffer from a
// written one. The capacity is only the length the export is told: Record(10) still owns 24 bytes
// but claims 10. The blob points into the object's own array, so a default copy would point into
// the original.
struct Record {
    std::array<uint8_t, 24> bytes;
    DataBlob blob;
    explicit Record(uint32_t capacity = 24, uint8_t fill = 0xEE) : blob{capacity, nullptr} {
        bytes.fill(fill);
        blob.data = bytes.data();
    }
    // Copies the bytes out because a byte array carries no alignment guarantee for KeyRecord.
    [[nodiscard]] KeyRecord record() const {
        KeyRecord value;
        std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    }
};

class Containers : public ::testing::Test {
protected:
    FakeDevice device;

    // A container holding the pairs of the given key specs.
    void makeContainer(const std::string &name, std::initializer_list<uint32_t> keySpecs) {
        // Registers the container directly in the fake, so no export runs and no call is logged.
        // Spec 2 gives the kinds 0x20002 and 0x20003, spec 1 gives 0x10002 and 0x10003, and an
        // empty list leaves a container without keys.
        const uint32_t number = device.nextContainer++;
        device.containers[name] = number;
        for (const uint32_t spec : keySpecs) {
            device.keyObjects[kestrune::testing::keyOf(FakeDevice::keyPath(number, spec * 0x10000 + 2))] = {1};
            device.keyObjects[kestrune::testing::keyOf(FakeDevice::keyPath(number, spec * 0x10000 + 3))] = {1};
        }
    }
};

TEST_F(Containers, CreatePassesTheDeviceStatusOn) {
    EXPECT_EQ(TS_CreateContainer("alpha"), TS_OK);
    const auto created = device.callsOf("KSV_CreateCon");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].data[1], (std::vector<uint8_t>{'a', 'l', 'p', 'h', 'a'})) << "the name without terminator";
    EXPECT_EQ(created[0].args[3], 5u);
    EXPECT_EQ(TS_CreateContainer("alpha"), KSV_E_EXISTS) << "a duplicate is the device's to refuse";
    EXPECT_EQ(device.openConnections(), 0);
    EXPECT_EQ(TS_CreateContainer(nullptr), TS_E_INVALID_PARAM);
}

TEST_F(Containers, FindWritesTheRecordsOfTheKeysPresent) {
    makeContainer("signer", {2});
    Record signPublic, signPrivate, exchangePublic, exchangePrivate;
    ASSERT_EQ(TS_FindContainerAndKeypair("signer", &signPublic.blob, &signPrivate.blob, &exchangePublic.blob,
                                         &exchangePrivate.blob),
              TS_OK);
    EXPECT_EQ(signPublic.blob.length, 24u);
    EXPECT_EQ(signPrivate.blob.length, 24u);
    // An absent pair is no error: the call returns TS_OK and overwrites the incoming length of 24
    // with 0.
    EXPECT_EQ(exchangePublic.blob.length, 0u);
    EXPECT_EQ(exchangePrivate.blob.length, 0u);

    const KeyRecord pub = signPublic.record();
    const KeyRecord pri = signPrivate.record();
    EXPECT_EQ(pub.algId, CALG_RSA_SIGN);
    EXPECT_EQ(pub.bitLength, 1024u);
    EXPECT_EQ(pub.isPublic, 1u);
    EXPECT_EQ(pub.onDevice, 1u);
    EXPECT_EQ(pub.softKeyHandle, 0u);
    EXPECT_EQ(pri.isPublic, 0u);
    const KSV_ObjectPath pubPath = FakeDevice::keyPath(1, KSV_KIND_SIGNATURE_PUBLIC);
    const KSV_ObjectPath priPath = FakeDevice::keyPath(1, KSV_KIND_SIGNATURE_PRIVATE);
    // The object id is the first four path bytes in memory order, so the bytes are compared and
    // not a number.
    EXPECT_EQ(std::memcmp(&pub.objectId, pubPath.idBytes, 4), 0);
    EXPECT_EQ(std::memcmp(&pri.objectId, priPath.idBytes, 4), 0);

    const auto probed = device.callsOf("KSV_GetConObjPath");
    ASSERT_EQ(probed.size(), 4u);
    // One probe per output, in the order of the outputs: the signature pair (spec 2) first, then
    // the exchange pair (spec 1). An absent key is still probed.
    const uint32_t kinds[] = {0x20002, 0x20003, 0x10002, 0x10003};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(probed[i].args[3], kinds[i]) << "probe " << i;
    EXPECT_EQ(device.openConnections(), 0);
}

TEST_F(Containers, FindWithSizesOnlyWritesNoRecord) {
    makeContainer("both", {1, 2});
    makeContainer("empty", {});
    for (const char *name : {"both", "empty"}) {
        SCOPED_TRACE(name);
        // With null data pointers the 99 is no capacity; it is a marker that has to be replaced by
        // 24 or 0.
        DataBlob outputs[4] = {{99, nullptr}, {99, nullptr}, {99, nullptr}, {99, nullptr}};
        ASSERT_EQ(TS_FindContainerAndKeypair(name, &outputs[0], &outputs[1], &outputs[2], &outputs[3]), TS_OK);
        const uint32_t expected = std::string(name) == "both" ? 24u : 0u;
        for (const DataBlob &output : outputs) EXPECT_EQ(output.length, expected);
    }
}

TEST_F(Containers, AShortThirdOutputEndsTheFindWithEarlierOutputsWritten) {
    makeContainer("both", {1, 2});
    // The third output claims 10 bytes where a record needs 24. The outputs are served one after
    // another, so the first two are complete by the time the third fails, and the fourth kind is
    // not probed: three probes instead of four.
    Record first, second, third(10), fourth;
    EXPECT_EQ(TS_FindContainerAndKeypair("both", &first.blob, &second.blob, &third.blob, &fourth.blob),
              TS_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(first.blob.length, 24u);
    EXPECT_EQ(second.blob.length, 24u);
    EXPECT_EQ(first.record().algId, CALG_RSA_SIGN);
    EXPECT_EQ(third.blob.length, 10u);
    EXPECT_EQ(third.bytes[0], 0xEE) << "nothing is written into the short output";
    EXPECT_EQ(fourth.blob.length, 24u);
    EXPECT_EQ(fourth.bytes[0], 0xEE) << "the fourth output is untouched";
    EXPECT_EQ(device.count("KSV_GetConObjPath"), 3u);
    EXPECT_EQ(device.openConnections(), 0);
}

TEST_F(Containers, FindMapsDeviceFailures) {
    Record a, b, c, d;
    EXPECT_EQ(TS_FindContainerAndKeypair("none", &a.blob, &b.blob, &c.blob, &d.blob), TS_E_CONTAINER_NOT_FOUND);

    makeContainer("there", {1});
    struct Case {
        const char *op;
        uint32_t status;
        uint32_t expected;
    } cases[] = {
        {"KSV_Connect", 0xE0100042u, 0xE0100042u},
        {"KSV_GetConNum", KSV_E_STORE, TS_E_DEVICE_FAILED},
        {"KSV_GetConObjPath", KSV_E_STORE, TS_E_DEVICE_FAILED},
        {"KSV_GetObjInfo", KSV_E_FILE_NOT_FOUND, TS_E_DEVICE_FAILED},
    };
    // A failed connection keeps its own status, while failures after it become TS_E_DEVICE_FAILED.
    // That includes a file-not-found from KSV_GetObjInfo, which is not taken for an absent key.
    // Failures are cleared each round so that an earlier one cannot stop the call before the step
    // under test.
    for (const Case &failure : cases) {
        SCOPED_TRACE(failure.op);
        device.clearFailures();
        device.failOn(failure.op, failure.status);
        EXPECT_EQ(TS_FindContainerAndKeypair("there", &a.blob, &b.blob, &c.blob, &d.blob), failure.expected);
        EXPECT_EQ(device.openConnections(), 0);
    }
    device.clearFailures();
    // The rounds above did connect, so the log has to be emptied before the zero count below can
    // show that null arguments are refused before connecting.
    device.clearLog();
    EXPECT_EQ(TS_FindContainerAndKeypair(nullptr, &a.blob, &b.blob, &c.blob, &d.blob), TS_E_INVALID_PARAM);
    EXPECT_EQ(TS_FindContainerAndKeypair("there", &a.blob, &b.blob, nullptr, &d.blob), TS_E_INVALID_PARAM);
    EXPECT_EQ(device.count("KSV_Connect"), 0u);
}

TEST_F(Containers, DestroyMapsNotFoundAndPassesOtherLookupFailuresOn) {
    makeContainer("gone", {1});
    EXPECT_EQ(TS_DestroyContainer("gone"), TS_OK);
    EXPECT_TRUE(device.containers.empty());
    EXPECT_TRUE(device.keyObjects.empty());
    EXPECT_EQ(TS_DestroyContainer("gone"), TS_E_CONTAINER_NOT_FOUND);

    makeContainer("kept", {});
    // The last argument limits the failure to one call, so the next destroy gets past the lookup
    // and reaches KSV_DestroyCon. A busy lookup comes back unchanged, whereas a failure of the
    // destruction itself is mapped.
    device.failOn("KSV_GetConNum", KSV_E_BUSY, 1);
    EXPECT_EQ(TS_DestroyContainer("kept"), KSV_E_BUSY);
    device.failOn("KSV_DestroyCon", KSV_E_STORE, 1);
    EXPECT_EQ(TS_DestroyContainer("kept"), TS_E_DEVICE_FAILED);
    EXPECT_EQ(device.openConnections(), 0);
}

}  // namespace
