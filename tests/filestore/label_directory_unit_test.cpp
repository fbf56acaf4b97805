// The label directory's operations on FakeDevice, where the exact device reads
// and writes are the point.
#include <kestrune.h>

#include "fake_device.h"
#include "filestore/internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kestrune::call::Connection;
using kestrune::testing::FakeDevice;
using kestrune::testing::keyOf;
using kestrune::testing::makePath;
using Ops = std::vector<std::string>;
namespace fs = kestrune::filestore;

constexpr uint32_t kFailure = 0xE0104444u;

std::vector<uint8_t> pathBytes(const KSV_ObjectPath &path) {
    const auto key = keyOf(path);
    return {key.begin(), key.end()};
}

// The five directory operations, so that a table of cases can name one.
enum Operation : uint32_t { kImportSlot, kRecordLabel, kCountLabels, kReadNthLabel, kFindLabel, kRemoveLabel };

uint32_t callOperation(const Connection &connection, Operation operation, uint32_t categoryBit, KSV_ObjectPath *path,
                       uint32_t *index, uint8_t *label, uint32_t labelLength) {
    switch (operation) {
    case kImportSlot:
        return fs::findImportSlot(connection, categoryBit, label, labelLength, path);
    case kRecordLabel:
        return fs::recordLabel(connection, categoryBit, path, label, labelLength);
    case kCountLabels:
        return fs::countLabels(connection, categoryBit, index);
    case kReadNthLabel: {
        uint32_t length = 0;
        return fs::readNthLabel(connection, categoryBit, *index, label, &length);
    }
    case kFindLabel:
        return fs::findLabel(connection, categoryBit, label, labelLength, path);
    case kRemoveLabel:
        return fs::removeLabel(connection, categoryBit, label, labelLength, path);
    }
    return TS_E_INVALID_PARAM;
}

class LabelDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(connection.open(), 0u);
        device.clearLog();
    }

    std::vector<uint8_t> &directory() {
        auto &bytes = device.dataObjects[keyOf(fs::labelDirectoryPath())];
        if (bytes.empty()) bytes.resize(fs::kDirectorySize, 0);
        return bytes;
    }
    bool hasDirectory() const { return device.dataObjects.count(keyOf(fs::labelDirectoryPath())) != 0; }

    // Puts `label` into slot `slot` of caller's category `category` as the
    // library lays it out.
    void putLabel(size_t category, size_t slot, const std::string &label) {
        auto &d = directory();
        d[category * 640 + slot] = static_cast<uint8_t>(label.size());
        std::copy(label.begin(), label.end(), &d.at(category * 640 + 10 + 63 * slot));
    }

    uint32_t importSlot(uint32_t categoryBit, const std::string &label, KSV_ObjectPath &path) {
        return fs::findImportSlot(connection, categoryBit, reinterpret_cast<const uint8_t *>(label.data()),
                                  static_cast<uint32_t>(label.size()), &path);
    }
    uint32_t op(uint32_t categoryBit, Operation operation, const std::string &label, KSV_ObjectPath *path) {
        std::string copy = label;
        return callOperation(connection, operation, categoryBit, path, nullptr,
                             reinterpret_cast<uint8_t *>(copy.data()), static_cast<uint32_t>(copy.size()));
    }
    uint32_t count(uint32_t categoryBit, uint32_t &labels) { return fs::countLabels(connection, categoryBit, &labels); }
    // Label number `index` of the category, or "<none>" if none was written.
    std::string nth(uint32_t categoryBit, uint32_t index) {
        std::vector<uint8_t> buffer(64, 0xEE);
        uint32_t length = 0xFFFFu;
        const uint32_t status =
            fs::readNthLabel(connection, categoryBit, index, buffer.data(), &length);
        EXPECT_EQ(status, 0u);
        if (length == 0xFFFFu) {
            EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xEE)) << "wrote a label that is not there";
            return "<none>";
        }
        EXPECT_EQ(buffer[length], 0xEE) << "wrote past the label";
        return {buffer.begin(), buffer.begin() + length};
    }

    FakeDevice device;
    Connection connection;
};

TEST_F(LabelDirectory, PathsFollowFromCategoryAndSlot) {
    const KSV_ObjectPath directoryPath = fs::labelDirectoryPath();
    EXPECT_EQ(keyOf(directoryPath), keyOf(makePath({0x00, 0x03, 0x15, 0x40})));
    EXPECT_EQ(keyOf(fs::filePathOf(4, 3)), keyOf(makePath({0x00, 0x03, 0x15, 0x23})));
    EXPECT_EQ(keyOf(fs::filePathOf(8, 9)), keyOf(makePath({0x00, 0x03, 0x15, 0x39})));
    EXPECT_EQ(fs::categoryBitOf(0), 1u);
    EXPECT_EQ(fs::categoryBitOf(3), 8u);
    EXPECT_EQ(fs::categoryBitOf(4), 0u);
}

// Every kind of call creates the missing directory first, even one whose
// other arguments are then refused.
TEST_F(LabelDirectory, IsCreatedAllZeroByTheFirstCallOfAnyKind) {
    struct Case {
        const char *name;
        uint32_t categoryBit;
        Operation mode;
        uint32_t status;
    } cases[] = {
        {"findImportSlot", 1, kImportSlot, TS_OK},
        {"recordLabel", 2, kRecordLabel, TS_OK},
        {"countLabels", 4, kCountLabels, TS_OK},
        {"readNthLabel", 8, kReadNthLabel, TS_OK},
        {"findLabel", 1, kFindLabel, TS_E_LABEL_NOT_FOUND},
        {"removeLabel", 1, kRemoveLabel, TS_E_LABEL_NOT_FOUND},
        {"invalid category bit", 3, kCountLabels, TS_E_INVALID_PARAM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        device.dataObjects.clear();
        device.clearLog();
        KSV_ObjectPath path = fs::filePathOf(c.categoryBit == 3 ? 1 : c.categoryBit, 0);
        std::string label = "label";
        auto length = static_cast<uint32_t>(label.size());
        uint32_t index = 0;
        std::vector<uint8_t> out(64);
        const uint32_t status =
            callOperation(connection, c.mode, c.categoryBit, &path, &index,
                          c.mode == kReadNthLabel ? out.data() : reinterpret_cast<uint8_t *>(label.data()), length);
        EXPECT_EQ(status, c.status);
        const auto writes = device.callsOf("KSV_WriteData");
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].data[0], pathBytes(fs::labelDirectoryPath()));
        EXPECT_EQ(writes[0].args[3], 2560u);
        EXPECT_EQ(writes[0].args[4], 0u);
        EXPECT_EQ(writes[0].args[5], 1u);
        EXPECT_EQ(device.ops()[0], "KSV_ReadData") << "the probe comes first";
        EXPECT_EQ(device.callsOf("KSV_ReadData")[0].args[2], 0u) << "the probe passes no buffer";
        const bool recorded = c.mode == kRecordLabel;
        std::vector<uint8_t> expected(2560, 0);
        if (recorded) {
            expected[640] = 5;
            std::copy(label.begin(), label.end(), expected.begin() + 640 + 10);
        }
        EXPECT_EQ(directory(), expected);
    }
}

TEST_F(LabelDirectory, AnExistingDirectoryIsLeftAloneAndAFailedProbeIsPassedOn) {
    directory()[5] = 0x7F;  // not checked: any content, any size
    directory().resize(3000);
    uint32_t labels = 0;
    EXPECT_EQ(count(1, labels), 0u);
    EXPECT_EQ(device.count("KSV_WriteData"), 0u);
    EXPECT_EQ(labels, 1u);

    device.dataObjects.clear();
    device.clearLog();
    device.failOn("KSV_ReadData", kFailure);
    EXPECT_EQ(count(1, labels), kFailure);
    EXPECT_EQ(device.count("KSV_WriteData"), 0u);
    EXPECT_EQ(device.count("KSV_ReadDataEx"), 0u);

    device.clearFailures();
    device.clearLog();
    device.failOn("KSV_WriteData", kFailure);
    EXPECT_EQ(count(1, labels), kFailure) << "a failed creation is passed on";
    EXPECT_EQ(device.count("KSV_ReadDataEx"), 0u);
}

TEST_F(LabelDirectory, ImportTakesTheEqualLabelsSlotElseTheLowestFreeOne) {
    struct Case {
        const char *name;
        std::vector<std::pair<uint32_t, std::string>> slots;  // in category 1
        std::string label;
        uint32_t status;
        uint8_t fourthByte;
    } cases[] = {
        {"empty category", {}, "cert", TS_OK, 0x10},
        {"lowest free slot", {{0, "a"}, {2, "c"}}, "b", TS_OK, 0x11},
        {"equal label", {{0, "a"}, {3, "cert"}}, "cert", TS_OK, 0x13},
        {"case matters", {{0, "Cert"}}, "cert", TS_OK, 0x11},
        {"a trailing blank matters", {{0, "cert "}, {1, "cert"}}, "cert ", TS_OK, 0x10},
        {"full category, equal label in slot 9",
         {{0, "0"}, {1, "1"}, {2, "2"}, {3, "3"}, {4, "4"}, {5, "5"}, {6, "6"}, {7, "7"}, {8, "8"}, {9, "last"}},
         "last",
         TS_OK,
         0x19},
        {"full category, new label",
         {{0, "0"}, {1, "1"}, {2, "2"}, {3, "3"}, {4, "4"}, {5, "5"}, {6, "6"}, {7, "7"}, {8, "8"}, {9, "9"}},
         "new",
         TS_E_CATEGORY_FULL,
         0x10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        device.dataObjects.clear();
        for (const auto &[slot, label] : c.slots) putLabel(1, slot, label);
        putLabel(0, 0, c.label);  // the same label in another category is unrelated
        const std::vector<uint8_t> before = directory();
        device.clearLog();
        KSV_ObjectPath path{};
        EXPECT_EQ(importSlot(2, c.label, path), c.status);
        EXPECT_EQ(keyOf(path), keyOf(makePath({0x00, 0x03, 0x15, c.fourthByte})));
        EXPECT_EQ(directory(), before) << "the search changes nothing";
        EXPECT_EQ(device.count("KSV_WriteDataEx") + device.count("KSV_WriteData"), 0u);
    }
}

// Labels of equal length in slots 0 to 2, only slot 2's equal to the one
// imported: each slot is read at its own field, exactly the label's length.
TEST_F(LabelDirectory, EqualLengthSlotsAreComparedAgainstTheirOwnFields) {
    putLabel(0, 0, "abc");
    putLabel(0, 1, "abd");
    putLabel(0, 2, "abe");
    putLabel(0, 3, "abefg");  // another length: never read
    device.clearLog();
    KSV_ObjectPath path{};
    ASSERT_EQ(importSlot(1, "abe", path), 0u);
    EXPECT_EQ(path.idBytes[3], 0x02);
    const auto reads = device.callsOf("KSV_ReadDataEx");
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[0].args[2], 0u);  // the region's length bytes
    EXPECT_EQ(reads[0].args[5], 10u);
    const uint64_t fields[] = {10, 73, 136};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(reads[i + 1].args[2], fields[i]);
        EXPECT_EQ(reads[i + 1].args[5], 3u);
    }
}

TEST_F(LabelDirectory, CategoryThreeSlotNineReachesTheDirectorysLastByte) {
    for (uint32_t slot = 0; slot < 9; ++slot) putLabel(3, slot, "label " + std::to_string(slot));
    const std::string label(63, 'z');
    KSV_ObjectPath path{};
    ASSERT_EQ(importSlot(8, label, path), 0u);
    EXPECT_EQ(keyOf(path), keyOf(makePath({0x00, 0x03, 0x15, 0x39})));
    device.clearLog();
    ASSERT_EQ(op(8, kRecordLabel, label, &path), 0u);
    const auto writes = device.callsOf("KSV_WriteDataEx");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].args[2], 1920u + 10 + 63 * 9);
    EXPECT_EQ(writes[0].args[4], 63u);
    EXPECT_EQ(writes[0].args[2] + writes[0].args[4], 2560u);
    EXPECT_EQ(writes[1].args[2], 1920u + 9);
    EXPECT_EQ(writes[1].data[1], std::vector<uint8_t>{63});
    EXPECT_EQ(directory().size(), 2560u);
    EXPECT_EQ(directory().back(), 'z');
    EXPECT_EQ(nth(8, 9), label);
    KSV_ObjectPath found{};
    EXPECT_EQ(op(8, kFindLabel, label, &found), 0u);
    EXPECT_EQ(found.idBytes[3], 0x39);
}

TEST_F(LabelDirectory, RecordedLabelsAreCountedListedInSlotOrderAndFound) {
    putLabel(2, 1, "second");
    putLabel(2, 4, "x");
    putLabel(2, 7, std::string(63, 'q'));
    putLabel(0, 0, "other category");
    uint32_t labels = 0;
    ASSERT_EQ(count(4, labels), 0u);
    EXPECT_EQ(labels, 3u);
    EXPECT_EQ(nth(4, 0), "second");
    EXPECT_EQ(nth(4, 1), "x");
    EXPECT_EQ(nth(4, 2), std::string(63, 'q'));
    EXPECT_EQ(nth(4, 3), "<none>");
    EXPECT_EQ(device.callsOf("KSV_ReadDataEx").back().args[5], 10u) << "past the end: only the lengths are read";

    KSV_ObjectPath path{};
    EXPECT_EQ(op(4, kFindLabel, "x", &path), 0u);
    EXPECT_EQ(keyOf(path), keyOf(makePath({0x00, 0x03, 0x15, 0x24})));
    EXPECT_EQ(op(2, kFindLabel, "x", &path), TS_E_LABEL_NOT_FOUND) << "not in category 1";
    EXPECT_EQ(keyOf(path), keyOf(makePath({0x00, 0x03, 0x15, 0x10}))) << "the path prefix only";
    EXPECT_EQ(op(4, kFindLabel, "X", &path), TS_E_LABEL_NOT_FOUND);
}

TEST_F(LabelDirectory, RemovedLabelsLeaveTheirBytesButAreNeverFoundAgain) {
    putLabel(0, 0, "first");
    putLabel(0, 1, "abcdef");
    putLabel(0, 2, "third");
    device.clearLog();
    KSV_ObjectPath path{};
    ASSERT_EQ(op(1, kRemoveLabel, "abcdef", &path), 0u);
    EXPECT_EQ(keyOf(path), keyOf(makePath({0x00, 0x03, 0x15, 0x00}))) << "removal leaves the prefix only";
    const auto writes = device.callsOf("KSV_WriteDataEx");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].args[2], 0u);
    EXPECT_EQ(writes[0].data[1], (std::vector<uint8_t>{5, 0, 5, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::string(directory().begin() + 73, directory().begin() + 79), "abcdef") << "field kept";

    EXPECT_EQ(op(1, kFindLabel, "abcdef", &path), TS_E_LABEL_NOT_FOUND);
    EXPECT_EQ(op(1, kRemoveLabel, "abcdef", &path), TS_E_LABEL_NOT_FOUND);
    EXPECT_EQ(nth(1, 1), "third");

    // A shorter label in the freed slot: the stale tail is not part of it.
    ASSERT_EQ(importSlot(1, "abc", path), 0u);
    EXPECT_EQ(path.idBytes[3], 0x01);
    ASSERT_EQ(op(1, kRecordLabel, "abc", &path), 0u);
    EXPECT_EQ(nth(1, 1), "abc");
    EXPECT_EQ(op(1, kFindLabel, "abcdef", &path), TS_E_LABEL_NOT_FOUND);
    EXPECT_EQ(op(1, kFindLabel, "abc", &path), 0u);
}

TEST_F(LabelDirectory, RecordLabelWritesTheLabelBeforeItsLengthByte) {
    putLabel(0, 0, "old label");
    KSV_ObjectPath path = fs::filePathOf(1, 0);

    device.failOn("KSV_WriteDataEx", kFailure, 1);
    EXPECT_EQ(op(1, kRecordLabel, "new", &path), kFailure);
    EXPECT_EQ(device.count("KSV_WriteDataEx"), 1u) << "no length byte after a failed label write";
    EXPECT_EQ(nth(1, 0), "old label");

    device.clearFailures();
    device.failOn("KSV_WriteDataEx", kFailure, 2);
    EXPECT_EQ(op(1, kRecordLabel, "new", &path), kFailure);
    EXPECT_EQ(directory()[0], 9) << "the old length byte stays";
    EXPECT_EQ(std::string(directory().begin() + 10, directory().begin() + 13), "new");
}

// A lookup reads the category's lengths before anything else, whatever the
// label: a directory that cannot be read is answered with the read's status,
// never with "not found".
TEST_F(LabelDirectory, LookupsOfLabelsNoSlotHoldsStillReadTheLengthsFirst) {
    putLabel(2, 0, "abc");
    for (const Operation mode : {kFindLabel, kRemoveLabel}) {
        for (const std::string &label : {std::string(64, 'a'), std::string(200, 'b'), std::string()}) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << ", label of " << label.size());
            device.clearLog();
            device.clearFailures();
            KSV_ObjectPath path{};
            EXPECT_EQ(op(4, mode, label, &path), TS_E_LABEL_NOT_FOUND);
            const auto reads = device.callsOf("KSV_ReadDataEx");
            ASSERT_EQ(reads.size(), 1u) << "the lengths, and no label field";
            EXPECT_EQ(reads[0].args[2], 1280u);
            EXPECT_EQ(reads[0].args[5], 10u);

            device.failOn("KSV_ReadDataEx", kFailure);
            EXPECT_EQ(op(4, mode, label, &path), kFailure);
        }
    }
    EXPECT_EQ(device.count("KSV_WriteDataEx"), 0u);
}

TEST_F(LabelDirectory, RefusesWhatCannotBeStored) {
    KSV_ObjectPath path{};
    uint32_t length = 3;
    uint8_t label[64] = {'a', 'b', 'c'};
    EXPECT_EQ(importSlot(1, std::string(64, 'a'), path), TS_E_BAD_LENGTH);
    EXPECT_EQ(importSlot(1, "", path), TS_E_BAD_LENGTH);
    EXPECT_TRUE(device.calls.empty()) << "refused before the directory is touched";
    EXPECT_EQ(fs::findImportSlot(connection, 1, nullptr, 3, &path), TS_E_INVALID_PARAM);
    EXPECT_EQ(fs::findImportSlot(connection, 1, label, 3, nullptr), TS_E_INVALID_PARAM);
    EXPECT_EQ(importSlot(16, "abc", path), TS_E_INVALID_PARAM);
    EXPECT_FALSE(hasDirectory());

    // An empty label would match the first free slot; no lookup finds one.
    putLabel(0, 1, "abc");
    device.clearLog();
    for (const Operation mode : {kFindLabel, kRemoveLabel}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(op(1, mode, "", &path), TS_E_LABEL_NOT_FOUND);
        EXPECT_EQ(op(1, mode, std::string(64, 'a'), &path), TS_E_LABEL_NOT_FOUND);
        EXPECT_EQ(op(1, mode, "abc", nullptr), TS_E_INVALID_PARAM);
        EXPECT_EQ(callOperation(connection, mode, 1, &path, nullptr, nullptr, length), TS_E_INVALID_PARAM);
    }
    EXPECT_EQ(op(1, kRecordLabel, "", &path), TS_E_BAD_LENGTH);
    EXPECT_EQ(op(1, kRecordLabel, std::string(64, 'a'), &path), TS_E_BAD_LENGTH);
    KSV_ObjectPath badSlot = makePath({0x00, 0x03, 0x15, 0x0A});
    EXPECT_EQ(op(1, kRecordLabel, "abc", &badSlot), TS_E_INVALID_PARAM) << "slot 10 lies outside the region";
    EXPECT_EQ(fs::readNthLabel(connection, 1, 0, nullptr, &length), TS_E_INVALID_PARAM);
    EXPECT_EQ(fs::readNthLabel(connection, 1, 0, label, nullptr), TS_E_INVALID_PARAM);
    EXPECT_EQ(fs::recordLabel(connection, 1, &path, nullptr, 3), TS_E_INVALID_PARAM);
    EXPECT_EQ(device.count("KSV_WriteDataEx"), 0u);
    EXPECT_EQ(nth(1, 0), "abc");
}

TEST_F(LabelDirectory, DeviceFailuresOfTheSearch) {
    putLabel(0, 0, "abc");
    KSV_ObjectPath path{};
    // Reading a label field: the import's search folds it, lookups pass it on.
    device.failOn("KSV_ReadDataEx", kFailure, 2);
    EXPECT_EQ(importSlot(1, "abc", path), TS_E_DEVICE_FAILED);
    device.clearFailures();
    device.failOn("KSV_ReadDataEx", kFailure, 2);
    EXPECT_EQ(op(1, kFindLabel, "abc", &path), kFailure);
    device.clearFailures();
    device.failOn("KSV_ReadDataEx", kFailure, 2);
    EXPECT_EQ(op(1, kRemoveLabel, "abc", &path), kFailure);
    // Reading the length bytes: passed on everywhere.
    device.clearFailures();
    device.failOn("KSV_ReadDataEx", kFailure);
    uint32_t labels = 0;
    EXPECT_EQ(importSlot(1, "abc", path), kFailure);
    EXPECT_EQ(count(1, labels), kFailure);
    uint32_t index = 0, length = 0;
    uint8_t out[64];
    EXPECT_EQ(fs::readNthLabel(connection, 1, index, out, &length), kFailure);
    EXPECT_EQ(op(1, kRemoveLabel, "abc", &path), kFailure);
    EXPECT_EQ(device.count("KSV_WriteDataEx"), 0u);
    EXPECT_EQ(directory()[0], 3);
}

// A directory that this library did not write may hold a length byte over 63:
// the label read is cut to the 63 bytes of its field, never more.
TEST_F(LabelDirectory, AnOverlongLengthByteNeverReadsPastItsField) {
    putLabel(0, 0, std::string(63, 'k'));
    directory()[0] = 200;
    EXPECT_EQ(nth(1, 0), std::string(63, 'k'));
}

}  // namespace
