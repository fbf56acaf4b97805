// The four file exports on FakeDevice: argument checks, the order of the
// device calls, and what each failure leaves behind.
#include <kestrune.h>

#include "fake_device.h"
#include "filestore/internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include <string>
#include <vector>

namespace {

using kestrune::testing::FakeDevice;
using kestrune::testing::keyOf;
using kestrune::testing::makePath;
using Ops = std::vector<std::string>;
namespace fs = kestrune::filestore;

// A test that expects this value shows that the export passes the device's status on; one that
// expects TS_E_DEVICE_FAILED shows that the export replaces it.
constexpr uint32_t kFailure = 0xE0105555u;

using Bytes = std::vector<uint8_t>;

std::vector<uint8_t> bytesOf(const std::string &text) { return {text.begin(), text.end()}; }

// The fourth byte is category * 16 + slot: 0x20 is category 2, slot 0, and 0x39 is category 3,
// slot 9. The result has the form in which the fake logs a path.
std::vector<uint8_t> filePathBytes(uint8_t fourthByte) {
    const auto key = keyOf(makePath({0x00, 0x03, 0x15, fourthByte}));
    return {key.begin(), key.end()};
}

// Runs the exports on a fake whose dataObjects map is the token's storage. The label directory is
// 2560 bytes, one region of 640 per category: ten length bytes, then ten label fields of 63 bytes.
// For category 2, slot 4, the length byte is at 1280 + 4 = 1284 and the label at 1280 + 10 + 63 *
// 4 = 1542. A length byte of 0 marks a free slot, whatever its label field holds.
class FileExports : public ::testing::Test {
protected:
    // Returns the stored bytes themselves, so a test can also change them. A missing directory is
    // added here, filled with zeros; a test that asks whether an export created it must look in
    // dataObjects first.
    std::vector<uint8_t> &directory() {
        auto &bytes = device.dataObjects[keyOf(fs::labelDirectoryPath())];
        if (bytes.empty()) bytes.resize(fs::kDirectorySize, 0);
        return bytes;
    }
    // Looks without inserting, unlike file(), which adds an empty object for a path that is not
    // there. Use this one to check that a file is absent.
    bool hasFile(uint8_t fourthByte) const {
        return device.dataObjects.count(keyOf(makePath({0x00, 0x03, 0x15, fourthByte}))) != 0;
    }
    std::vector<uint8_t> &file(uint8_t fourthByte) {
        return device.dataObjects[keyOf(makePath({0x00, 0x03, 0x15, fourthByte}))];
    }
    // The label ends at its first zero byte because it is passed as a C string. Empty content
    // still gives a pointer that is not null, so it passes the null check.
    uint32_t import(const std::string &label, uint32_t category, const std::string &content) {
        return TSCA_ImportFile(label.c_str(), category, reinterpret_cast<const uint8_t *>(content.data()),
                               static_cast<uint32_t>(content.size()));
    }
    // The label list of a category, through the documented two calls.
    std::vector<uint8_t> list(uint32_t category) {
        // The count from the first call goes back in as the capacity of the second: 64 bytes per
        // label, 63 characters and a zero.
        uint32_t count = 0;
        EXPECT_EQ(TSCA_ReadLabelList(category, nullptr, &count), 0u);
        // The extra byte keeps the vector from being empty when the count is 0; a null data()
        // would turn the second call into another size query.
        std::vector<uint8_t> buffer(size_t{count} * 64 + 1, 0xEE);
        EXPECT_EQ(TSCA_ReadLabelList(category, buffer.data(), &count), 0u);
        // Cuts off the untouched 0xEE filler. A list ends in a zero byte, so trimming stops there;
        // with no labels everything is cut and the result is empty.
        size_t end = buffer.size();
        while (end > 0 && buffer[end - 1] == 0xEE) --end;
        return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(end)};
    }

    // gtest builds a new fixture for each test, so storage, log and planned failures start fresh.
    FakeDevice device;
};

TEST_F(FileExports, RefuseBadArgumentsWithoutTouchingTheToken) {
    uint8_t data[4] = {};
    uint32_t length = 4;
    struct Case {
        const char *name;
        // Holds the result, not the call: the exports all run while the array is being filled, so
        // the single check of the log after the loop covers every case.
        uint32_t status;
    } cases[] = {
        {"import: null label", TSCA_ImportFile(nullptr, 0, data, 4)},
        {"import: null data", TSCA_ImportFile("a", 0, nullptr, 0)},
        {"import: category 4", TSCA_ImportFile("a", 4, data, 4)},
        {"export: null label", TSCA_ExportFile(nullptr, 0, data, &length)},
        {"export: null length", TSCA_ExportFile("a", 0, data, nullptr)},
        {"export: category 4", TSCA_ExportFile("a", 4, data, &length)},
        {"delete: null label", TSCA_DeleteFile(nullptr, 0)},
        {"delete: category 4", TSCA_DeleteFile("a", 4)},
        {"list: category 4", TSCA_ReadLabelList(4, data, &length)},
        {"list: no buffer and no count", TSCA_ReadLabelList(0, nullptr, nullptr)},
        {"list: a buffer of unknown size", TSCA_ReadLabelList(0, data, nullptr)},
        {"list: category 2^32-1", TSCA_ReadLabelList(0xFFFFFFFFu, nullptr, &length)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, TS_E_INVALID_PARAM);
    }
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(FileExports, AFailedConnectIsPassedOnAndNothingElseIsCalled) {
    device.failOn("KSV_Connect", kFailure);
    uint8_t buffer[64];
    uint32_t length = 64;
    EXPECT_EQ(import("a", 0, "x"), kFailure);
    EXPECT_EQ(TSCA_ExportFile("a", 0, buffer, &length), kFailure);
    EXPECT_EQ(TSCA_DeleteFile("a", 0), kFailure);
    EXPECT_EQ(TSCA_ReadLabelList(0, nullptr, &length), kFailure);
    // One connect from each of the four exports and no disconnect, since none of them got a
    // connection.
    EXPECT_EQ(device.ops(), Ops(4, "KSV_Connect"));
}

TEST_F(FileExports, EveryExportCreatesAMissingDirectory) {
    uint32_t length = 0;
    const struct {
        const char *name;
        // Kept as a callable because it has to run after the loop has emptied the token; a result
        // computed in the table would come too early.
        std::function<uint32_t()> call;
        uint32_t status;
    } cases[] = {
        {"import", [&] { return import("a", 1, "x"); }, TS_OK},
        {"export", [&] { return TSCA_ExportFile("a", 1, nullptr, &length); }, TS_E_LABEL_NOT_FOUND},
        {"delete", [&] { return TSCA_DeleteFile("a", 1); }, TS_E_LABEL_NOT_FOUND},
        {"list", [&] { return TSCA_ReadLabelList(1, nullptr, &length); }, TS_OK},
        {"import of an over-long label", [&] { return import(std::string(64, 'a'), 1, "x"); }, TS_E_BAD_LENGTH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        device.dataObjects.clear();
        EXPECT_EQ(c.call(), c.status);
        // The over-long label is refused before the directory is read, so that case alone leaves
        // none behind.
        const bool refusedFirst = c.status == TS_E_BAD_LENGTH;
        EXPECT_EQ(device.dataObjects.count(keyOf(fs::labelDirectoryPath())), refusedFirst ? 0u : 1u);
        // The size is checked only where a directory must exist, and only after the count above,
        // because directory() would itself create a missing one.
        if (!refusedFirst) {
            EXPECT_EQ(directory().size(), 2560u);
        }
    }
}

TEST_F(FileExports, ImportWritesTheFileThenRecordsItsLabel) {
    // On a token without a directory: created, then read.
    ASSERT_EQ(import("cert", 2, "DER bytes"), 0u);
    // The first region read finds no directory, so the export creates one with the first
    // KSV_WriteData and reads the region again. The file follows, then the label's bytes, then its
    // length byte.
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_ReadDataEx", "KSV_ReadData", "KSV_WriteData", "KSV_ReadDataEx",
                                 "KSV_WriteData", "KSV_WriteDataEx", "KSV_WriteDataEx", "KSV_Disconnect"}));
    // Index 0 is the creation of the directory; index 1 is the file.
    auto writes = device.callsOf("KSV_WriteData");
    EXPECT_EQ(writes[1].data[0], filePathBytes(0x20));
    EXPECT_EQ(writes[1].data[1], bytesOf("DER bytes"));
    EXPECT_EQ(writes[1].args[4], 1u);
    EXPECT_EQ(writes[1].args[5], 1u);
    EXPECT_EQ(file(0x20), bytesOf("DER bytes"));
    // The length of "cert" at the start of category 2's region (2 * 640 = 1280); its characters
    // begin after the ten length bytes, at 1290.
    EXPECT_EQ(directory()[1280], 4);
    EXPECT_EQ(std::string(directory().begin() + 1290, directory().begin() + 1294), "cert");
    EXPECT_EQ(device.openConnections(), 0);

    // With the directory in place the three calls that created and reread it drop out, leaving
    // six, and the file takes slot 1, path byte 0x21.
    device.clearLog();
    ASSERT_EQ(import("key", 2, "more"), 0u);
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_ReadDataEx", "KSV_WriteData", "KSV_WriteDataEx",
                                 "KSV_WriteDataEx", "KSV_Disconnect"}));
    const auto regionRead = device.callsOf("KSV_ReadDataEx")[0];
    // Offset and size of the read: only category 2's 640 bytes, not the whole directory.
    EXPECT_EQ(regionRead.args[2], 1280u);
    EXPECT_EQ(regionRead.args[5], 640u);
    EXPECT_EQ(device.callsOf("KSV_WriteData")[0].data[0], filePathBytes(0x21));
}

// With every category full, each export reads the one region it needs in one
// call and writes back only what it changes; the directory then holds
// exactly the bytes that writing each label whole and then its length byte
// (or, on removal, its length byte) leaves. Ten labels of one length are the
// case where a search compares every slot.
TEST_F(FileExports, EveryCategoryFullTheFewestDeviceCallsAndTheSameStoredBytes) {
    // The labels are the same in all four categories, so a read or write in the wrong region would
    // find or damage a label that looks right.
    for (uint32_t category = 0; category < 4; ++category) {
        for (int slot = 0; slot < 10; ++slot) {
            ASSERT_EQ(import("label-" + std::to_string(slot), category, "file " + std::to_string(slot)), 0u);
        }
    }
    // A copy, not a reference: the cases below change the token and start again from this state.
    const auto full = device.dataObjects;
    // Category 2, slot 4 removed: its bytes "label-4" stay in the field.
    auto freed = full;
    // Path byte 0x24 is category 2, slot 4, and 1284 is that slot's length byte. Together the two
    // changes give the state that a delete leaves.
    freed.erase(keyOf(makePath({0x00, 0x03, 0x15, 0x24})));
    freed[keyOf(fs::labelDirectoryPath())][1284] = 0;

    uint8_t buffer[64];
    std::vector<uint8_t> listBuffer(640);
    uint32_t length = 0;
    uint32_t count = 0;
    const Ops connect{"KSV_Connect"};
    struct Case {
        const char *name;
        const std::map<kestrune::testing::PathKey, Bytes> *start;
        std::function<uint32_t()> call;
        uint32_t status;
        Ops ops;                                      // between connect and disconnect
        std::vector<std::pair<uint32_t, Bytes>> writes;  // to the directory: offset, bytes
        std::function<void(Bytes &)> effect;          // on the directory's bytes
        // An upper bound beside the exact list in ops. A full export uses all 5 calls, while its
        // size query needs 4.
        size_t limit;                                 // device calls, connect and disconnect included
    } cases[] = {
        {"export", &full, [&] { length = sizeof buffer; return TSCA_ExportFile("label-9", 2, buffer, &length); }, 0,
         {"KSV_ReadDataEx", "KSV_ReadData", "KSV_ReadData"}, {}, [](Bytes &) {}, 5},
        {"export's size query", &full, [&] { return TSCA_ExportFile("label-9", 2, nullptr, &length); }, 0,
         {"KSV_ReadDataEx", "KSV_ReadData"}, {}, [](Bytes &) {}, 5},
        {"export of a label not there", &full, [&] { return TSCA_ExportFile("label-X", 2, nullptr, &length); },
         TS_E_LABEL_NOT_FOUND, {"KSV_ReadDataEx"}, {}, [](Bytes &) {}, 5},
        {"import again under a label that is there", &full, [&] { return import("label-9", 2, "new data"); }, 0,
         {"KSV_ReadDataEx", "KSV_WriteData"}, {}, [](Bytes &) {}, 6},
        {"import of a new label into a freed slot", &freed, [&] { return import("label-X", 2, "new data"); }, 0,
         {"KSV_ReadDataEx", "KSV_WriteData", "KSV_WriteDataEx", "KSV_WriteDataEx"},
         {{1280 + 10 + 63 * 4 + 6, Bytes{'X'}}, {1284, Bytes{7}}},
         [](Bytes &d) {
             d[1284] = 7;
             // The device sees a single byte written at 1280 + 10 + 252 + 6 = 1548, because the
             // old "label-4" differs from "label-X" only in its last character. Copying all seven
             // characters here must give the same directory.
             std::memcpy(&d[1280 + 10 + 63 * 4], "label-X", 7);
         },
         6},
        {"import of a new label into a full category", &full, [&] { return import("label-X", 2, "new data"); },
         TS_E_CATEGORY_FULL, {"KSV_ReadDataEx"}, {}, [](Bytes &) {}, 6},
        {"delete", &full, [&] { return TSCA_DeleteFile("label-9", 2); }, 0,
         {"KSV_ReadDataEx", "KSV_DelData", "KSV_WriteDataEx"}, {{1289, Bytes{0}}}, [](Bytes &d) { d[1289] = 0; }, 5},
        {"label list", &full, [&] { count = 10; return TSCA_ReadLabelList(2, listBuffer.data(), &count); }, 0,
         {"KSV_ReadDataEx"}, {}, [](Bytes &) {}, 3},
        {"label list's size query", &full, [&] { return TSCA_ReadLabelList(2, nullptr, &count); }, 0,
         {"KSV_ReadDataEx"}, {}, [](Bytes &) {}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own copy of the start state, so no case depends on the one before it.
        device.dataObjects = *c.start;
        // Also a copy, taken before the call; effect then applies to it the change the call should
        // make.
        Bytes expected = directory();
        c.effect(expected);
        device.clearLog();
        EXPECT_EQ(c.call(), c.status);
        Ops ops = connect;
        ops.insert(ops.end(), c.ops.begin(), c.ops.end());
        ops.push_back("KSV_Disconnect");
        EXPECT_EQ(device.ops(), ops);
        EXPECT_LE(device.calls.size(), c.limit);
        const auto reads = device.callsOf("KSV_ReadDataEx");
        // Must stop the test on a mismatch, since the next lines index the first read.
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].args[2], 1280u);
        EXPECT_EQ(reads[0].args[5], 640u);
        std::vector<std::pair<uint32_t, Bytes>> writes;
        for (const auto &call : device.callsOf("KSV_WriteDataEx"))
            writes.emplace_back(static_cast<uint32_t>(call.args[2]), call.data[1]);
        // Compares order as well as content, so the label's bytes must go out before the length
        // byte that makes the slot count as used.
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(directory(), expected);
    }

    // The list itself, from the one read: ten labels in slot order.
    device.dataObjects = full;
    std::vector<uint8_t> list(640, 0xEE);
    count = 10;
    ASSERT_EQ(TSCA_ReadLabelList(1, list.data(), &count), 0u);
    std::string expected;
    for (int slot = 0; slot < 10; ++slot) expected += "label-" + std::to_string(slot) + '\0';
    // Ten labels of seven characters and a zero make 80 bytes, and the byte after them must be
    // untouched.
    EXPECT_EQ(Bytes(list.begin(), list.begin() + 80), bytesOf(expected));
    EXPECT_EQ(list[80], 0xEE);
}

// A delete that ended between its two steps (the process killed there) left
// the label of a file that is gone: deleting again removes the label.
TEST_F(FileExports, DeletingALabelWhoseFileIsGoneRemovesTheLabel) {
    ASSERT_EQ(import("a", 0, "content"), 0u);
    ASSERT_EQ(import("b", 0, "content"), 0u);
    // Path byte 0x01 is the file of "b" in slot 1; removing it by hand gives the state of the
    // interrupted delete.
    device.dataObjects.erase(keyOf(makePath({0x00, 0x03, 0x15, 0x01})));
    ASSERT_EQ(TSCA_DeleteFile("b", 0), 0u);
    // The explicit length keeps the zero in the string; without it the constructor would stop
    // after "a".
    EXPECT_EQ(list(0), bytesOf(std::string("a\0", 2)));
    EXPECT_EQ(directory()[1], 0);

    device.clearLog();
    // A missing object is accepted as already deleted, but this status is not: the file may still
    // be there, so the length byte must not be cleared.
    device.failOn("KSV_DelData", kFailure, 1);
    EXPECT_EQ(TSCA_DeleteFile("a", 0), TS_E_DEVICE_FAILED) << "any other failure keeps the label";
    EXPECT_EQ(device.count("KSV_WriteDataEx"), 0u);
    EXPECT_EQ(directory()[0], 1);
}

TEST_F(FileExports, ReimportReplacesTheDataAndKeepsOneEntry) {
    ASSERT_EQ(import("one", 0, "first"), 0u);
    ASSERT_EQ(import("two", 0, "second"), 0u);
    // Equality with this copy later shows that the second import took no new slot and left the
    // label bytes as they were.
    const std::vector<uint8_t> before = directory();
    ASSERT_EQ(import("one", 0, "replaced"), 0u);
    EXPECT_EQ(file(0x00), bytesOf("replaced"));
    EXPECT_EQ(file(0x01), bytesOf("second"));
    EXPECT_EQ(directory(), before);
    EXPECT_EQ(list(0), bytesOf(std::string("one\0two\0", 8)));
}

// Slot 1 stays free until its length byte is written, which is the last step. A failure before
// that can leave a file or label bytes behind, but never a listed label without its file. A failed
// file write is reported as TS_E_DEVICE_FAILED, failed directory access with the device's status.
TEST_F(FileExports, ImportFailuresLeaveTheDirectoryAsTheStepsBeforeLeftIt) {
    ASSERT_EQ(import("kept", 0, "k"), 0u);
    const std::vector<uint8_t> before = directory();
    struct Case {
        const char *name;
        const char *op;
        int nth;
        uint32_t status;
        bool fileWritten;
        bool labelBytesWritten;
    } cases[] = {
        {"directory read", "KSV_ReadDataEx", 1, kFailure, false, false},
        {"file write", "KSV_WriteData", 1, TS_E_DEVICE_FAILED, false, false},
        {"label write", "KSV_WriteDataEx", 1, kFailure, true, false},
        {"length byte write", "KSV_WriteDataEx", 2, kFailure, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the token back to holding only "kept", so that hasFile and the label bytes tell
        // about this case alone.
        device.dataObjects.erase(keyOf(makePath({0x00, 0x03, 0x15, 0x01})));
        directory() = before;
        device.clearFailures();
        device.clearLog();
        device.failOn(c.op, kFailure, c.nth);
        // Shares its length and first three characters with "kept", so a loose comparison would
        // take slot 0 instead of slot 1.
        EXPECT_EQ(import("kep!", 0, "new"), c.status);
        EXPECT_EQ(hasFile(0x01), c.fileWritten);
        EXPECT_EQ(directory()[1], 0) << "the new slot stays free";
        EXPECT_EQ(directory()[0], 4);
        // Byte 73 is 10 + 63, the first character of slot 1's label field.
        EXPECT_EQ(directory()[73] == 'k', c.labelBytesWritten);
        EXPECT_EQ(device.openConnections(), 0);
        EXPECT_EQ(device.ops().back(), "KSV_Disconnect");
    }
}

TEST_F(FileExports, LabelsThatCannotBeStoredAreRefused) {
    const std::string longest(63, 'L');
    const std::string tooLong(64, 'L');
    ASSERT_EQ(import(longest, 1, "x"), 0u);
    device.clearLog();
    // Both are near matches for something stored: the 64 characters begin with the whole stored
    // label, and the empty label has length 0 like a free slot. Neither may be found, or a delete
    // would remove the wrong file.
    for (const std::string &label : {tooLong, std::string()}) {
        SCOPED_TRACE(label.size());
        EXPECT_EQ(import(label, 1, "x"), TS_E_BAD_LENGTH);
        EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_Disconnect"})) << "directory and files untouched";
        device.clearLog();
        uint32_t length = 0;
        EXPECT_EQ(TSCA_ExportFile(label.c_str(), 1, nullptr, &length), TS_E_LABEL_NOT_FOUND);
        EXPECT_EQ(TSCA_DeleteFile(label.c_str(), 1), TS_E_LABEL_NOT_FOUND);
        EXPECT_EQ(device.count("KSV_DelData"), 0u);
        device.clearLog();
    }
    EXPECT_EQ(list(1), bytesOf(longest + '\0'));
}

TEST_F(FileExports, AFullCategoryRefusesANewLabelAndKeepsEveryFile) {
    for (int i = 0; i < 10; ++i) ASSERT_EQ(import("file " + std::to_string(i), 3, "content " + std::to_string(i)), 0u);
    const auto before = device.dataObjects;
    device.clearLog();
    EXPECT_EQ(import("eleventh", 3, "x"), TS_E_CATEGORY_FULL);
    EXPECT_EQ(device.dataObjects, before);
    EXPECT_EQ(device.count("KSV_WriteData") + device.count("KSV_WriteDataEx"), 0u);
    // The search for the label comes before the need for a free slot, so replacing works even when
    // all ten are taken.
    EXPECT_EQ(import("file 9", 3, "again"), 0u) << "an existing label still takes its slot";
    EXPECT_EQ(file(0x39), bytesOf("again"));
    EXPECT_EQ(import("eleventh", 2, "x"), 0u) << "other categories have their own room";
}

TEST_F(FileExports, ExportAnswersSizeQueriesAndHonoursTheCapacity) {
    ASSERT_EQ(import("cert", 1, "0123456789"), 0u);
    device.clearLog();
    uint32_t length = 0;
    ASSERT_EQ(TSCA_ExportFile("cert", 1, nullptr, &length), 0u);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_ReadDataEx", "KSV_ReadData", "KSV_Disconnect"}));
    EXPECT_EQ(device.callsOf("KSV_ReadData")[0].args[2], 0u) << "the size query passes no buffer";
    EXPECT_EQ(device.callsOf("KSV_ReadData")[0].data[0], filePathBytes(0x10));

    for (const uint32_t capacity : {10u, 64u}) {
        SCOPED_TRACE(capacity);
        // One byte more than the stated capacity, so that index 10 exists for the exact fit of 10
        // as well.
        std::vector<uint8_t> buffer(capacity + 1, 0xEE);
        length = capacity;
        ASSERT_EQ(TSCA_ExportFile("cert", 1, buffer.data(), &length), 0u);
        EXPECT_EQ(length, 10u);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 10), bytesOf("0123456789"));
        EXPECT_EQ(buffer[10], 0xEE);
    }

    device.clearLog();
    std::vector<uint8_t> buffer(10, 0xEE);
    // One less than the file needs. The size query alone shows this, so the log holds one
    // KSV_ReadData and the second one, which would fetch the data, is not made.
    length = 9;
    EXPECT_EQ(TSCA_ExportFile("cert", 1, buffer.data(), &length), TS_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 10u) << "the size is reported";
    EXPECT_EQ(buffer, std::vector<uint8_t>(10, 0xEE));
    EXPECT_EQ(device.count("KSV_ReadData"), 1u) << "nothing read";
    EXPECT_EQ(device.openConnections(), 0);
}

TEST_F(FileExports, ExportFailures) {
    ASSERT_EQ(import("cert", 0, "abc"), 0u);
    uint8_t buffer[8] = {};
    uint32_t length = 8;
    // The label exists only in category 0 and in lower case; both misses leave length at the 8
    // that was passed in.
    EXPECT_EQ(TSCA_ExportFile("cert", 1, buffer, &length), TS_E_LABEL_NOT_FOUND) << "other category";
    EXPECT_EQ(TSCA_ExportFile("Cert", 0, buffer, &length), TS_E_LABEL_NOT_FOUND);
    EXPECT_EQ(length, 8u);
    for (const int nth : {1, 2}) {  // the size query, the read
        SCOPED_TRACE(nth);
        device.clearFailures();
        device.failOn("KSV_ReadData", kFailure, nth);
        length = 8;
        EXPECT_EQ(TSCA_ExportFile("cert", 0, buffer, &length), TS_E_DEVICE_FAILED);
        EXPECT_EQ(device.openConnections(), 0);
    }
    device.clearFailures();
    device.failOn("KSV_ReadDataEx", kFailure, 1);
    EXPECT_EQ(TSCA_ExportFile("cert", 0, buffer, &length), kFailure) << "directory reads are passed on";
}

// The read step answers a count of its own; only the size step's answer is
// the file's size, and a count that differs from it is a device fault.
TEST_F(FileExports, ExportReportsTheSizeStepsAnswerNeverTheReadsCount) {
    ASSERT_EQ(import("cert", 0, "abcdefgh"), 0u);
    const kestrune::testing::PathKey filePath = keyOf(makePath({0x00, 0x03, 0x15, 0x00}));
    // The file has 8 bytes, so these are far above, one above, one below and nothing at all.
    for (const uint32_t reported : {4096u, 9u, 7u, 0u}) {
        SCOPED_TRACE(reported);
        device.readData = [&](uint32_t, const KSV_ObjectPath *path, uint8_t *buf, uint32_t *len) -> uint32_t {
            const auto &bytes = device.dataObjects.at(keyOf(*path));
            // Size queries and reads of other objects are answered truthfully; only the read of
            // the file's data goes on to report a false count.
            if (buf == nullptr || keyOf(*path) != filePath) {
                *len = static_cast<uint32_t>(bytes.size());
                return 0;
            }
            // The data is copied correctly and within the buffer, which leaves the count as the
            // only thing wrong.
            std::copy_n(bytes.begin(), std::min<size_t>(*len, bytes.size()), buf);
            *len = reported;
            return 0;
        };
        uint8_t buffer[8] = {};
        uint32_t length = 8;
        EXPECT_EQ(TSCA_ExportFile("cert", 0, buffer, &length), TS_E_DEVICE_FAILED);
        EXPECT_EQ(length, 8u) << "a failed read leaves the capacity";
        EXPECT_EQ(device.openConnections(), 0);
    }
    // The hook refers to the loop's variable, so it has to go before the next export. The same
    // call then succeeds, which shows that the false count alone caused the failures.
    device.readData = nullptr;
    uint8_t buffer[8] = {};
    uint32_t length = 8;
    EXPECT_EQ(TSCA_ExportFile("cert", 0, buffer, &length), TS_OK);
    EXPECT_EQ(length, 8u);
}

TEST_F(FileExports, DeleteRemovesTheObjectThenTheLabel) {
    for (const char *label : {"a", "b", "c"}) ASSERT_EQ(import(label, 0, label), 0u);
    device.clearLog();
    Bytes expected = directory();
    // Slot 1 is "b": its length byte is the only directory byte that a delete changes.
    expected[1] = 0;
    ASSERT_EQ(TSCA_DeleteFile("b", 0), 0u);
    // The object goes before the label, so a delete that stops in between can be repeated by name.
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_ReadDataEx", "KSV_DelData", "KSV_WriteDataEx", "KSV_Disconnect"}));
    const auto del = device.callsOf("KSV_DelData")[0];
    EXPECT_EQ(del.data[0], filePathBytes(0x01));
    EXPECT_EQ(del.args[2], 0u);
    const auto freed = device.callsOf("KSV_WriteDataEx")[0];
    EXPECT_EQ(freed.args[2], 1u) << "the one length byte";
    EXPECT_EQ(freed.data[1], Bytes{0});
    EXPECT_EQ(directory(), expected) << "the label's bytes stay";
    EXPECT_FALSE(hasFile(0x01));
    EXPECT_EQ(list(0), bytesOf(std::string("a\0c\0", 4)));

    device.clearLog();
    EXPECT_EQ(TSCA_DeleteFile("b", 0), TS_E_LABEL_NOT_FOUND);
    EXPECT_EQ(device.count("KSV_DelData"), 0u);
    uint32_t length = 0;
    EXPECT_EQ(TSCA_ExportFile("b", 0, nullptr, &length), TS_E_LABEL_NOT_FOUND);
}

TEST_F(FileExports, DeleteFailuresKeepTheLabel) {
    ASSERT_EQ(import("a", 0, "content"), 0u);
    device.failOn("KSV_DelData", kFailure, 1);
    EXPECT_EQ(TSCA_DeleteFile("a", 0), TS_E_DEVICE_FAILED);
    EXPECT_TRUE(hasFile(0x00));
    EXPECT_EQ(list(0), bytesOf(std::string("a\0", 2)));

    // The earlier failure is used up, so this time the object is deleted and clearing the length
    // byte fails. The label then outlives its file until the delete is repeated.
    device.failOn("KSV_WriteDataEx", kFailure, 1);
    EXPECT_EQ(TSCA_DeleteFile("a", 0), kFailure);
    EXPECT_FALSE(hasFile(0x00)) << "the object went first";
    EXPECT_EQ(list(0), bytesOf(std::string("a\0", 2)));
    EXPECT_EQ(device.openConnections(), 0);
}

TEST_F(FileExports, TheLabelListRunsInSlotOrderEachLabelFollowedByAZero) {
    const std::string five = "five5", longest(63, 'L'), one = "1";
    ASSERT_EQ(import(five, 0, "a"), 0u);
    ASSERT_EQ(import("gone", 0, "b"), 0u);
    ASSERT_EQ(import(longest, 0, "c"), 0u);
    ASSERT_EQ(TSCA_DeleteFile("gone", 0), 0u);
    ASSERT_EQ(import(one, 0, "d"), 0u);  // takes slot 1
    uint32_t count = 0;
    ASSERT_EQ(TSCA_ReadLabelList(0, nullptr, &count), 0u);
    ASSERT_EQ(count, 3u);
    std::vector<uint8_t> buffer(192, 0xEE);
    ASSERT_EQ(TSCA_ReadLabelList(0, buffer.data(), &count), 0u);
    EXPECT_EQ(count, 3u);
    const std::string expected = five + '\0' + one + '\0' + longest + '\0';
    // 72 bytes: 5 + 1 for "five5", 1 + 1 for "1" and 63 + 1 for the longest. "1" was imported last
    // but comes second, because it took the freed slot.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 72), bytesOf(expected));
    EXPECT_EQ(buffer[72], 0xEE);
}

TEST_F(FileExports, TheLabelListOnATokenWithoutADirectory) {
    // Starts at 7 so that the 0 below must come from the call.
    uint32_t count = 7;
    ASSERT_EQ(TSCA_ReadLabelList(2, nullptr, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(directory(), std::vector<uint8_t>(2560, 0)) << "created by the count";

    device.dataObjects.clear();
    uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // A buffer with a count of 0 has no room at all; that is enough for an empty list, so the call
    // succeeds and writes nothing.
    count = 0;
    ASSERT_EQ(TSCA_ReadLabelList(2, buffer, &count), 0u);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(count, 0u);
}

// The list has no capacity argument: the buffer holds 64 bytes for each label
// that the caller's size query counted, and that count is the one in *count.
TEST_F(FileExports, TheLabelListNeverOutgrowsTheCountedBuffer) {
    ASSERT_EQ(import(std::string(63, 'a'), 1, "x"), 0u);
    uint32_t count = 0;
    ASSERT_EQ(TSCA_ReadLabelList(1, nullptr, &count), 0u);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(import(std::string(63, 'b'), 1, "x"), 0u);  // added in between

    // Room for the one label counted, while two labels of 63 characters now need 128 bytes.
    std::vector<uint8_t> buffer(64, 0xEE);
    EXPECT_EQ(TSCA_ReadLabelList(1, buffer.data(), &count), TS_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xEE)) << "nothing written";
    EXPECT_EQ(count, 2u) << "the new number, for the next try";

    buffer.assign(size_t{count} * 64, 0xEE);
    ASSERT_EQ(TSCA_ReadLabelList(1, buffer.data(), &count), 0u);
    // Bytes 63 and 127 are the zeros that end the two labels, the second being the last byte of
    // the buffer.
    EXPECT_EQ(buffer[63], 0);
    EXPECT_EQ(buffer[127], 0);

    // Short labels added in between still fit in the counted room.
    ASSERT_EQ(TSCA_DeleteFile(std::string(63, 'b').c_str(), 1), 0u);
    ASSERT_EQ(import("c", 1, "x"), 0u);
    ASSERT_EQ(import("d", 1, "x"), 0u);
    // Three labels are stored now, but they need only 64 + 2 + 2 = 68 of the 128 bytes that a
    // count of 2 stands for. Room is judged in bytes, not in labels, so the call succeeds and
    // count stays 2.
    count = 2;
    ASSERT_EQ(TSCA_ReadLabelList(1, buffer.data(), &count), 0u);
    EXPECT_EQ(count, 2u) << "left alone on success";
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 64, buffer.begin() + 68), bytesOf(std::string("c\0d\0", 4)));
}

TEST_F(FileExports, AFailedDirectoryReadEndsTheListWithNothingWritten) {
    ASSERT_EQ(import("a", 0, "x"), 0u);
    ASSERT_EQ(import("b", 0, "x"), 0u);
    device.failOn("KSV_ReadDataEx", kFailure, 1);
    uint8_t buffer[128];
    // The buffer has room for both labels, so only the failed read can stop the list; the filler
    // shows that nothing was copied.
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    uint32_t count = 2;
    EXPECT_EQ(TSCA_ReadLabelList(0, buffer, &count), kFailure);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(device.openConnections(), 0);
}

}  // namespace
