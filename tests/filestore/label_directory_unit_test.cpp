// The label directory on FakeDevice, where the exact device reads and writes
// are the point: one read of a category's region per export, and writes of
// only the bytes that change, leaving exactly the bytes a write of the whole
// label and its length byte would leave.
#include <kestrune.h>

#include "fake_device.h"
#include "filestore/internal.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using kestrune::call::Connection;
using kestrune::testing::FakeDevice;
using kestrune::testing::keyOf;
using kestrune::testing::makePath;
using Ops = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;
namespace fs = kestrune::filestore;

constexpr uint32_t kFailure = 0xE0104444u;

Bytes pathBytes(const KSV_ObjectPath &path) {
    const auto key = keyOf(path);
    return {key.begin(), key.end()};
}

const uint8_t *bytesOf(const std::string &text) { return reinterpret_cast<const uint8_t *>(text.data()); }
uint32_t lengthOf(const std::string &text) { return static_cast<uint32_t>(text.size()); }

// A directory as the library lays it out: `label` in slot `slot` of caller's
// category `category`, its length byte set; the field's bytes behind the
// label are left as they were.
void putLabel(Bytes &directory, size_t category, size_t slot, const std::string &label) {
    directory.at(category * 640 + slot) = static_cast<uint8_t>(label.size());
    std::copy(label.begin(), label.end(), directory.begin() + static_cast<std::ptrdiff_t>(category * 640 + 10 + 63 * slot));
}

// One KSV_WriteDataEx on the directory: offset and bytes.
using Write = std::pair<uint32_t, Bytes>;

class LabelDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(connection.connect().ok());
        device.clearLog();
    }

    Bytes &directory() {
        auto &bytes = device.dataObjects[keyOf(fs::labelDirectoryPath())];
        if (bytes.empty()) bytes.resize(fs::kDirectorySize, 0);
        return bytes;
    }
    bool hasDirectory() const { return device.dataObjects.count(keyOf(fs::labelDirectoryPath())) != 0; }
    void putLabel(size_t category, size_t slot, const std::string &label) {
        ::putLabel(directory(), category, slot, label);
    }

    // The region of `categoryBit`, loaded with a clean call log behind it.
    fs::CategoryRegion loaded(uint32_t categoryBit) {
        fs::CategoryRegion region;
        EXPECT_EQ(region.load(connection, categoryBit), 0u);
        device.clearLog();
        return region;
    }
    std::vector<Write> directoryWrites() const {
        std::vector<Write> writes;
        for (const auto &call : device.callsOf("KSV_WriteDataEx")) {
            EXPECT_EQ(call.data[0], pathBytes(fs::labelDirectoryPath()));
            writes.emplace_back(static_cast<uint32_t>(call.args[2]), call.data[1]);
        }
        return writes;
    }
    // Label number `index` of the region, or "<none>".
    static std::string nth(const fs::CategoryRegion &region, uint32_t index) {
        uint32_t length = 0xFFFFu;
        const uint8_t *label = region.nthLabel(index, length);
        if (label == nullptr) return "<none>";
        return {label, label + length};
    }

    FakeDevice device;
    Connection connection;
};

TEST_F(LabelDirectory, PathsFollowFromCategoryAndSlot) {
    EXPECT_EQ(keyOf(fs::labelDirectoryPath()), keyOf(makePath({0x00, 0x03, 0x15, 0x40})));
    EXPECT_EQ(keyOf(fs::filePathOf(4, 3)), keyOf(makePath({0x00, 0x03, 0x15, 0x23})));
    EXPECT_EQ(keyOf(fs::filePathOf(8, 9)), keyOf(makePath({0x00, 0x03, 0x15, 0x39})));
    EXPECT_EQ(fs::categoryBitOf(0), 1u);
    EXPECT_EQ(fs::categoryBitOf(3), 8u);
    EXPECT_EQ(fs::categoryBitOf(4), 0u);
    directory();
    for (const uint32_t bit : {1u, 2u, 4u, 8u}) {
        const fs::CategoryRegion region = loaded(bit);
        EXPECT_EQ(keyOf(region.filePath(7)), keyOf(fs::filePathOf(bit, 7)));
    }
}

// Each category's 640 bytes come in one read at the region's offset.
TEST_F(LabelDirectory, ARegionIsReadInOneCall) {
    for (size_t category = 0; category < 4; ++category) {
        putLabel(category, 9, "category " + std::to_string(category) + std::string(53, '.'));
        putLabel(category, category, "c" + std::to_string(category));
    }
    for (uint32_t category = 0; category < 4; ++category) {
        SCOPED_TRACE(category);
        device.clearLog();
        fs::CategoryRegion region;
        ASSERT_EQ(region.load(connection, fs::categoryBitOf(category)), 0u);
        EXPECT_EQ(device.ops(), Ops{"KSV_ReadDataEx"});
        const auto read = device.callsOf("KSV_ReadDataEx")[0];
        EXPECT_EQ(read.data[0], pathBytes(fs::labelDirectoryPath()));
        EXPECT_EQ(read.args[2], 640u * category);
        EXPECT_EQ(read.args[5], 640u);
        EXPECT_EQ(region.labelCount(), 2u);
        EXPECT_EQ(nth(region, 0), "c" + std::to_string(category));
        EXPECT_EQ(nth(region, 1), "category " + std::to_string(category) + std::string(53, '.'));
        EXPECT_EQ(nth(region, 2), "<none>");
    }
}

TEST_F(LabelDirectory, AMissingDirectoryIsCreatedAllZeroThenRead) {
    fs::CategoryRegion region;
    ASSERT_EQ(region.load(connection, 2), 0u);
    EXPECT_EQ(device.ops(), (Ops{"KSV_ReadDataEx", "KSV_ReadData", "KSV_WriteData", "KSV_ReadDataEx"}));
    EXPECT_EQ(device.callsOf("KSV_ReadData")[0].args[2], 0u) << "the probe passes no buffer";
    const auto write = device.callsOf("KSV_WriteData")[0];
    EXPECT_EQ(write.data[0], pathBytes(fs::labelDirectoryPath()));
    EXPECT_EQ(write.args[3], 2560u);
    EXPECT_EQ(write.args[4], 0u);
    EXPECT_EQ(write.args[5], 1u);
    EXPECT_EQ(directory(), Bytes(2560, 0));
    EXPECT_EQ(region.labelCount(), 0u);
    EXPECT_EQ(region.importSlot(bytesOf("a"), 1), 0);
}

// What a read, a probe or a creation that fails answers, and what it leaves.
TEST_F(LabelDirectory, FailedOrShortReadsEndTheLoad) {
    struct Case {
        const char *name;
        bool directoryThere;
        const char *op;
        int nth;
        uint32_t injected;
        uint32_t status;
        Ops ops;
    } cases[] = {
        {"region read", true, "KSV_ReadDataEx", 1, kFailure, kFailure, {"KSV_ReadDataEx"}},
        {"probe after a missing directory", false, "KSV_ReadData", 1, kFailure, kFailure,
         {"KSV_ReadDataEx", "KSV_ReadData"}},
        {"creation", false, "KSV_WriteData", 1, kFailure, kFailure, {"KSV_ReadDataEx", "KSV_ReadData", "KSV_WriteData"}},
        {"read after the creation", false, "KSV_ReadDataEx", 2, kFailure, kFailure,
         {"KSV_ReadDataEx", "KSV_ReadData", "KSV_WriteData", "KSV_ReadDataEx"}},
        // A token that answers "not found" to the read but has the object:
        // the probe says so, nothing is created, and the read is not tried
        // a third time.
        {"read not found twice", true, "KSV_ReadDataEx", 0, KSV_E_FILE_NOT_FOUND, KSV_E_FILE_NOT_FOUND,
         {"KSV_ReadDataEx", "KSV_ReadData", "KSV_ReadDataEx"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        device.dataObjects.clear();
        if (c.directoryThere) putLabel(0, 0, "kept");
        device.clearFailures();
        device.clearLog();
        device.failOn(c.op, c.injected, c.nth);
        fs::CategoryRegion region;
        EXPECT_EQ(region.load(connection, 1), c.status);
        EXPECT_EQ(device.ops(), c.ops);
    }
    device.clearFailures();

    // A read that answers fewer bytes than the region is a device failure.
    putLabel(0, 0, "kept");
    device.readDataEx = [](uint32_t, const KSV_ObjectPath *, uint32_t, uint8_t *, uint32_t *length) {
        *length -= 1;
        return uint32_t{KSV_OK};
    };
    fs::CategoryRegion region;
    EXPECT_EQ(region.load(connection, 1), TS_E_DEVICE_FAILED);
    device.readDataEx = nullptr;

    device.clearLog();
    EXPECT_EQ(region.load(connection, 3), TS_E_INVALID_PARAM);
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(LabelDirectory, ImportTakesTheEqualLabelsSlotElseTheLowestFreeOne) {
    const std::vector<std::pair<uint32_t, std::string>> full = {{0, "0"}, {1, "1"}, {2, "2"}, {3, "3"}, {4, "4"},
                                                                {5, "5"}, {6, "6"}, {7, "7"}, {8, "8"}, {9, "last"}};
    struct Case {
        const char *name;
        std::vector<std::pair<uint32_t, std::string>> slots;  // in category 1
        std::vector<uint32_t> freed;                          // slots removed again: their bytes stay
        std::string label;
        int found;       // slotOf
        int importSlot;  // importSlot
    } cases[] = {
        {"empty category", {}, {}, "cert", -1, 0},
        {"lowest free slot", {{0, "a"}, {2, "c"}}, {}, "b", -1, 1},
        {"equal label", {{0, "a"}, {3, "cert"}}, {}, "cert", 3, 3},
        {"case matters", {{0, "Cert"}}, {}, "cert", -1, 1},
        {"a trailing blank matters", {{0, "cert "}, {1, "cert"}}, {}, "cert ", 0, 0},
        {"full category, equal label in slot 9", full, {}, "last", 9, 9},
        {"full category, new label", full, {}, "new", -1, -1},
        // Labels of equal length in slots 0 to 2, only slot 2's equal: each
        // slot is compared against its own field.
        {"equal lengths", {{0, "abc"}, {1, "abd"}, {2, "abe"}, {3, "abefg"}}, {}, "abe", 2, 2},
        {"a removed label is not found", {{0, "abc"}, {1, "x"}}, {0}, "abc", -1, 0},
        {"nor is the prefix of its stale bytes", {{0, "abcdef"}}, {0}, "abc", -1, 0},
        {"empty label", {{0, "a"}}, {}, "", -1, 1},
        {"64-byte label", {{0, std::string(63, 'a')}}, {}, std::string(64, 'a'), -1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        device.dataObjects.clear();
        for (const auto &[slot, label] : c.slots) putLabel(1, slot, label);
        for (const uint32_t slot : c.freed) directory()[640 + slot] = 0;
        putLabel(0, 0, c.label.substr(0, 63));  // the same label in another category is unrelated
        const fs::CategoryRegion region = loaded(2);
        EXPECT_EQ(region.slotOf(bytesOf(c.label), lengthOf(c.label)), c.found);
        EXPECT_EQ(region.importSlot(bytesOf(c.label), lengthOf(c.label)), c.importSlot);
        EXPECT_TRUE(device.calls.empty()) << "the search is done in memory";
    }
}

// recordLabel leaves the bytes that writing the whole label into its field
// and then its length byte leave, and writes only the bytes that differ:
// the label's span first, then the length byte.
TEST_F(LabelDirectory, RecordingWritesOnlyTheChangedBytesLabelFirst) {
    struct Case {
        const char *name;
        size_t category;
        std::vector<std::pair<uint32_t, std::string>> slots;
        std::vector<uint32_t> freed;
        uint32_t slot;
        std::string label;
        std::vector<Write> writes;
    } cases[] = {
        {"a new label in a free slot", 1, {{0, "a"}}, {}, 1, "cert", {{640 + 73, Bytes{'c', 'e', 'r', 't'}}, {641, {4}}}},
        {"the same label again", 1, {{3, "cert"}}, {}, 3, "cert", {}},
        {"over its own removed bytes", 0, {{0, "abc"}}, {0}, 0, "abc", {{0, {3}}}},
        {"a prefix of a removed longer label", 0, {{0, "abcdef"}}, {0}, 0, "abc", {{0, {3}}}},
        {"differing inside the field", 2, {{4, "abcdef"}}, {4}, 4, "abXdeY",
         {{1280 + 10 + 63 * 4 + 2, Bytes{'X', 'd', 'e', 'Y'}}, {1284, {6}}}},
        {"longer than the removed label", 0, {{0, "ab"}}, {0}, 0, "abcd", {{12, Bytes{'c', 'd'}}, {0, {4}}}},
        {"category 3, slot 9: the directory's last byte", 3,
         {{0, "0"}, {1, "1"}, {2, "2"}, {3, "3"}, {4, "4"}, {5, "5"}, {6, "6"}, {7, "7"}, {8, "8"}}, {}, 9,
         std::string(63, 'z'), {{1920 + 10 + 63 * 9, Bytes(63, 'z')}, {1929, {63}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        device.dataObjects.clear();
        for (const auto &[slot, label] : c.slots) putLabel(c.category, slot, label);
        for (const uint32_t slot : c.freed) directory()[c.category * 640 + slot] = 0;
        Bytes expected = directory();
        ::putLabel(expected, c.category, c.slot, c.label);

        fs::CategoryRegion region = loaded(fs::categoryBitOf(static_cast<uint32_t>(c.category)));
        ASSERT_EQ(region.recordLabel(connection, c.slot, bytesOf(c.label), lengthOf(c.label)), 0u);
        EXPECT_EQ(directoryWrites(), c.writes);
        EXPECT_EQ(device.ops(), Ops(c.writes.size(), "KSV_WriteDataEx")) << "writes only";
        EXPECT_EQ(directory(), expected);
        EXPECT_EQ(directory().size(), 2560u);
        EXPECT_EQ(region.slotOf(bytesOf(c.label), lengthOf(c.label)), static_cast<int>(c.slot)) << "kept in memory";
    }
}

TEST_F(LabelDirectory, RecordLabelWritesTheLabelBeforeItsLengthByte) {
    putLabel(0, 0, "old label");
    directory()[0] = 0;
    const Bytes before = directory();

    fs::CategoryRegion region = loaded(1);
    device.failOn("KSV_WriteDataEx", kFailure, 1);
    EXPECT_EQ(region.recordLabel(connection, 0, bytesOf("new"), 3), kFailure);
    EXPECT_EQ(device.count("KSV_WriteDataEx"), 1u) << "no length byte after a failed label write";
    EXPECT_EQ(directory(), before);

    device.clearFailures();
    region = loaded(1);
    device.failOn("KSV_WriteDataEx", kFailure, 2);
    EXPECT_EQ(region.recordLabel(connection, 0, bytesOf("new"), 3), kFailure);
    EXPECT_EQ(directory()[0], 0) << "the old length byte stays";
    EXPECT_EQ(std::string(directory().begin() + 10, directory().begin() + 13), "new");
}

TEST_F(LabelDirectory, RecordLabelRefusesWhatCannotBeStored) {
    directory();
    fs::CategoryRegion region = loaded(1);
    EXPECT_EQ(region.recordLabel(connection, 0, bytesOf(""), 0), TS_E_BAD_LENGTH);
    const std::string tooLong(64, 'a');
    EXPECT_EQ(region.recordLabel(connection, 0, bytesOf(tooLong), 64), TS_E_BAD_LENGTH);
    EXPECT_EQ(region.recordLabel(connection, 10, bytesOf("abc"), 3), TS_E_INVALID_PARAM)
        << "slot 10 lies outside the region";
    EXPECT_EQ(region.recordLabel(connection, 0, nullptr, 3), TS_E_INVALID_PARAM);
    EXPECT_EQ(region.removeLabel(connection, 10), TS_E_INVALID_PARAM);
    EXPECT_TRUE(device.calls.empty());
    EXPECT_EQ(directory(), Bytes(2560, 0));
}

// Removal writes the one length byte; the label's bytes stay in the field,
// and no lookup or list finds them again.
TEST_F(LabelDirectory, RemovedLabelsLeaveTheirBytesButAreNeverFoundAgain) {
    putLabel(2, 0, "first");
    putLabel(2, 1, "abcdef");
    putLabel(2, 2, "third");
    Bytes expected = directory();
    expected[1281] = 0;
    fs::CategoryRegion region = loaded(4);
    ASSERT_EQ(region.removeLabel(connection, 1), 0u);
    EXPECT_EQ(directoryWrites(), (std::vector<Write>{{1281, {0}}}));
    EXPECT_EQ(directory(), expected);
    EXPECT_EQ(region.slotOf(bytesOf("abcdef"), 6), -1);
    EXPECT_EQ(nth(region, 1), "third");
    EXPECT_EQ(region.labelCount(), 2u);

    region = loaded(4);
    EXPECT_EQ(region.slotOf(bytesOf("abcdef"), 6), -1) << "read back from the token";
    EXPECT_EQ(region.importSlot(bytesOf("abc"), 3), 1);

    device.failOn("KSV_WriteDataEx", kFailure, 1);
    EXPECT_EQ(region.removeLabel(connection, 0), kFailure);
    EXPECT_EQ(region.slotOf(bytesOf("first"), 5), 0) << "a failed write changes nothing in memory";
    EXPECT_EQ(directory(), expected);
}

TEST_F(LabelDirectory, LabelsAreCountedAndNumberedInSlotOrder) {
    putLabel(2, 1, "second");
    putLabel(2, 4, "x");
    putLabel(2, 7, std::string(63, 'q'));
    putLabel(0, 0, "other category");
    const fs::CategoryRegion region = loaded(4);
    EXPECT_EQ(region.labelCount(), 3u);
    EXPECT_EQ(nth(region, 0), "second");
    EXPECT_EQ(nth(region, 1), "x");
    EXPECT_EQ(nth(region, 2), std::string(63, 'q'));
    EXPECT_EQ(nth(region, 3), "<none>");
    EXPECT_EQ(region.slotOf(bytesOf("x"), 1), 4);
    EXPECT_EQ(region.slotOf(bytesOf("X"), 1), -1);
    EXPECT_EQ(region.slotOf(bytesOf("other category"), 14), -1) << "not in category 2";
}

// A directory that this library did not write may hold a length byte over 63:
// the label is cut to the 63 bytes of its field, never more, and no label
// matches it.
TEST_F(LabelDirectory, AnOverlongLengthByteNeverReadsPastItsField) {
    putLabel(0, 9, std::string(63, 'k'));
    directory()[9] = 200;
    const fs::CategoryRegion region = loaded(1);
    EXPECT_EQ(nth(region, 0), std::string(63, 'k'));
    EXPECT_EQ(region.slotOf(bytesOf(std::string(63, 'k')), 63), -1);
    EXPECT_EQ(region.importSlot(bytesOf("new"), 3), 0);
}

}  // namespace
