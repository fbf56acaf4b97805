// The file store through libkestrune.so on the software token.
#include <kestrune.h>

#include "soft_token_file_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kestrune::testing::importText;
using Labels = std::vector<std::string>;

// Takes labels() and content() from the base. Tests start able to write: imports succeed until
// TSCA_Logout is called.
class FileStore : public kestrune::testing::SoftTokenFileStore {};

// Deleting "second" frees the middle slot and "fourth" fills it, so the list reads first, fourth,
// third rather than import order.
TEST_F(FileStore, AFreedSlotIsTakenByTheNextLabelAndTheListFollowsSlotOrder) {
    ASSERT_EQ(importText("first", 0, "1st"), TS_OK);
    ASSERT_EQ(importText("second", 0, "2nd"), TS_OK);
    ASSERT_EQ(importText("third", 0, "3rd"), TS_OK);
    ASSERT_EQ(TSCA_DeleteFile("second", 0), TS_OK);
    ASSERT_EQ(importText("fourth", 0, "4th"), TS_OK);
    EXPECT_EQ(labels(0), (Labels{"first", "fourth", "third"}));
    EXPECT_EQ(content("first", 0), "1st");
    EXPECT_EQ(content("fourth", 0), "4th");
    EXPECT_EQ(content("third", 0), "3rd");
    uint32_t length = 0;
    EXPECT_EQ(TSCA_ExportFile("second", 0, nullptr, &length), TS_E_LABEL_NOT_FOUND);
    EXPECT_EQ(TSCA_DeleteFile("second", 0), TS_E_LABEL_NOT_FOUND);
}

TEST_F(FileStore, ReimportReplacesTheDataAndKeepsOneEntry) {
    ASSERT_EQ(importText("cert", 1, "a long first version of the file"), TS_OK);
    ASSERT_EQ(importText("cert", 1, "short"), TS_OK);
    EXPECT_EQ(labels(1), (Labels{"cert"}));
    EXPECT_EQ(content("cert", 1), "short");
}

TEST_F(FileStore, ExportHonoursTheCallersCapacity) {
    std::string file(3000, '\0');
    // The values repeat after 256 bytes, with a zero at 0, 256, 512 and so on, so a copy that
    // stopped at a zero byte would fail.
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);  // zero bytes included
    ASSERT_EQ(importText("blob", 2, file), TS_OK);

    uint32_t length = 0;
    ASSERT_EQ(TSCA_ExportFile("blob", 2, nullptr, &length), TS_OK);
    ASSERT_EQ(length, 3000u);

    // length still holds 3000 from the size query, so the capacity matches the file exactly.
    std::vector<uint8_t> exact(3000, 0xEE);
    ASSERT_EQ(TSCA_ExportFile("blob", 2, exact.data(), &length), TS_OK);
    EXPECT_EQ(length, 3000u);
    EXPECT_EQ(std::string(exact.begin(), exact.end()), file);

    std::vector<uint8_t> shortBuffer(2999, 0xEE);
    // One byte short: the call must report the needed 3000 and leave the buffer as it was.
    length = 2999;
    EXPECT_EQ(TSCA_ExportFile("blob", 2, shortBuffer.data(), &length), TS_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 3000u);
    EXPECT_EQ(shortBuffer, std::vector<uint8_t>(2999, 0xEE));
}

TEST_F(FileStore, AnEmptyFileIsStoredAndReadBack) {
    // A zero-length import still needs a data pointer that is not null, hence this unused byte.
    const uint8_t nothing = 0;
    ASSERT_EQ(TSCA_ImportFile("empty", 0, &nothing, 0), TS_OK);
    // Starts at a wrong value so that the 0 below must have been written by the call.
    uint32_t length = 99;
    ASSERT_EQ(TSCA_ExportFile("empty", 0, nullptr, &length), TS_OK);
    EXPECT_EQ(length, 0u);
    uint8_t buffer[1] = {0xEE};
    length = 1;
    ASSERT_EQ(TSCA_ExportFile("empty", 0, buffer, &length), TS_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(labels(0), Labels{"empty"});
}

// A label is looked up within its category only, so deleting it from category 0 must leave the
// file in category 3.
TEST_F(FileStore, TheSameLabelInTwoCategoriesNamesTwoFiles) {
    ASSERT_EQ(importText("shared", 0, "in zero"), TS_OK);
    ASSERT_EQ(importText("shared", 3, "in three"), TS_OK);
    EXPECT_EQ(content("shared", 0), "in zero");
    EXPECT_EQ(content("shared", 3), "in three");
    ASSERT_EQ(TSCA_DeleteFile("shared", 0), TS_OK);
    EXPECT_EQ(content("shared", 3), "in three");
    EXPECT_EQ(labels(0), Labels{});
    EXPECT_EQ(labels(3), Labels{"shared"});
}

TEST_F(FileStore, LabelLengthsAndCategories) {
    // 63 characters is the longest label, and 3 the highest category. The refused imports must add
    // nothing, so category 1 lists just this label.
    const std::string longest(63, 'x');
    const std::string tooLong(64, 'x');
    EXPECT_EQ(importText(longest, 1, "63"), TS_OK);
    EXPECT_EQ(importText(tooLong, 1, "64"), TS_E_BAD_LENGTH);
    EXPECT_EQ(importText("", 1, "empty"), TS_E_BAD_LENGTH);
    EXPECT_EQ(importText("any", 4, "four"), TS_E_INVALID_PARAM);
    uint32_t count = 0;
    EXPECT_EQ(TSCA_ReadLabelList(4, nullptr, &count), TS_E_INVALID_PARAM);
    EXPECT_EQ(labels(1), Labels{longest});
    EXPECT_EQ(content(longest, 1), "63");
}

// A category has ten slots. After the refusal the contents are read back one by one, to show that
// no file was overwritten to make room.
TEST_F(FileStore, AFullCategoryRefusesANewLabelAndLosesNothing) {
    for (int i = 0; i < 10; ++i) ASSERT_EQ(importText("label" + std::to_string(i), 2, std::to_string(i)), TS_OK);
    EXPECT_EQ(importText("eleventh", 2, "x"), TS_E_CATEGORY_FULL);
    const Labels all = labels(2);
    ASSERT_EQ(all.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(content("label" + std::to_string(i), 2), std::to_string(i));
}

// Logging out blocks writes, not reads. The refused delete must leave both the label and the
// content, which the last two checks confirm.
TEST_F(FileStore, FilesAreKeptAcrossLogoutButNotWrittenWithoutLogin) {
    ASSERT_EQ(importText("kept", 0, "content"), TS_OK);
    ASSERT_EQ(TSCA_Logout(), TS_OK);
    EXPECT_EQ(content("kept", 0), "content") << "files are readable without a login";
    EXPECT_EQ(importText("new", 0, "x"), TS_E_DEVICE_FAILED) << "the token refuses the write";
    EXPECT_NE(TSCA_DeleteFile("kept", 0), TS_OK);
    EXPECT_EQ(labels(0), Labels{"kept"});
    EXPECT_EQ(content("kept", 0), "content");
}

}  // namespace
