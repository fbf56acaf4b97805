/*
 * Runs the log writer, directly and through TS_ImportSymmetricKey, and compares the resulting file
 * or standard error text with the exact expected text. The fixture gives each test its own folder
 * and names the log file through KESTRUNE_LOG_FILE; tests of other locations change the
 * environment before their first log call. Expected records start with prefix(), which describes
 * the calling thread, so logging and checking have to happen on the same thread.
 */
#include <kestrune.h>

#include "call/log.h"
#include "temp_store.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using kestrune::call::CI_VarLogEntry;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Uses the kernel's thread id, which on the main thread equals the process id.
std::string prefix() {
    return "/* P:" + std::to_string(getpid()) + " T:" + std::to_string(syscall(SYS_gettid)) + " ";
}

class Log : public ::testing::Test {
protected:
    // The folder carries the running test's name, and setenv overwrites the path left by the test
    // before.
    void SetUp() override {
        folder_ = kestrune::testing::useFreshStore() + "/" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(folder_);
        path_ = folder_ + "/KSVT_LOG.txt";
        setenv("KESTRUNE_LOG_FILE", path_.c_str(), 1);
    }
    // Only the variable that SetUp does not overwrite has to be cleared here.
    void TearDown() override { unsetenv("XDG_STATE_HOME"); }
    std::string folder_, path_;
};

TEST_F(Log, WritesOneRecordPerCallInTheDocumentedForm) {
    CI_VarLogEntry("TS_ImportSymmetricKey", "keyvalue == NULL");
    EXPECT_EQ(readFile(path_), prefix() + "TS_ImportSymmetricKey(): keyvalue == NULL */\n");
}

TEST_F(Log, FormatsArgumentsAndWritesNullTextAsNULL) {
    const char *noFormat = nullptr;
    CI_VarLogEntry("f", "%d and %s", 42, "text");
    CI_VarLogEntry(nullptr, "plain");
    CI_VarLogEntry("g", noFormat);
    EXPECT_EQ(readFile(path_), prefix() + "f(): 42 and text */\n" + prefix() + "(NULL)(): plain */\n" + prefix() +
                                   "g(): (NULL) */\n");
}

TEST_F(Log, RecordsAccumulateAndTheFileIsNeverShortened) {
    { std::ofstream(path_) << "earlier line\n"; }
    CI_VarLogEntry("a", "one");
    CI_VarLogEntry("b", "two");
    EXPECT_EQ(readFile(path_), "earlier line\n" + prefix() + "a(): one */\n" + prefix() + "b(): two */\n");
}

TEST_F(Log, LeavesNoErrorCodeBehindAndCreatesTheFileForItsOwnerOnly) {
    // Starts from a nonzero errno, so the 0 expected below must have been set by the call.
    errno = EINVAL;
    CI_VarLogEntry("a", "one");
    EXPECT_EQ(errno, 0);
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Log, UnopenableFileGivesOneNoticePerRecordOnStandardError) {
    const std::string missing = folder_ + "/no/such/folder/KSVT_LOG.txt";
    setenv("KESTRUNE_LOG_FILE", missing.c_str(), 1);
    ::testing::internal::CaptureStderr();
    // Cleared first, so a nonzero value afterwards comes from the failed open.
    errno = 0;
    CI_VarLogEntry("a", "one");
    EXPECT_NE(errno, 0) << "the failed open's error code is left";
    CI_VarLogEntry("b", "two");
    const std::string notices = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(notices, "Log Notice: CI_VarLogEntry: could not open Log-file\n"
                       "Log Notice: CI_VarLogEntry: could not open Log-file\n");
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// The link's target exists and is writable, so following the link would succeed and add a record
// to it.
TEST_F(Log, DoesNotFollowALinkAtTheLogsPlace) {
    const std::string target = folder_ + "/elsewhere.txt";
    { std::ofstream(target) << "keep\n"; }
    std::filesystem::create_symlink(target, path_);
    ::testing::internal::CaptureStderr();
    CI_VarLogEntry("a", "one");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("could not open Log-file"), std::string::npos);
    EXPECT_EQ(readFile(target), "keep\n");
}

TEST_F(Log, DefaultsToTheUsersStateFolder) {
    unsetenv("KESTRUNE_LOG_FILE");
    setenv("XDG_STATE_HOME", folder_.c_str(), 1);
    // The test does not create the kestrune subfolder; the record can only arrive if the logger
    // does.
    CI_VarLogEntry("a", "one");
    EXPECT_EQ(readFile(folder_ + "/kestrune/KSVT_LOG.txt"), prefix() + "a(): one */\n");
}

TEST_F(Log, ImportSymmetricKeyLogsItsTwoMissingArguments) {
    uint8_t bytes[16] = {};
    DataBlob blob{16, bytes}, key{16, bytes};
    EXPECT_EQ(TS_ImportSymmetricKey(nullptr, CALG_3DES, &key), TS_E_INVALID_PARAM);
    EXPECT_EQ(readFile(path_), prefix() + "TS_ImportSymmetricKey(): keyvalue == NULL */\n");
    // Both the algorithm and the key are bad here. The algorithm is refused first, so the log
    // gains nothing, and the final comparison finds just two records.
    EXPECT_EQ(TS_ImportSymmetricKey(&blob, 0x6601, nullptr), TS_E_INVALID_PARAM) << "algorithm first, not logged";
    EXPECT_EQ(TS_ImportSymmetricKey(&blob, CALG_3DES, nullptr), TS_E_INVALID_PARAM);
    EXPECT_EQ(readFile(path_), prefix() + "TS_ImportSymmetricKey(): keyvalue == NULL */\n" + prefix() +
                                   "TS_ImportSymmetricKey(): keyid = NULL */\n");
}

TEST_F(Log, ImportStillRefusesWhenTheLogCannotBeOpened) {
    setenv("KESTRUNE_LOG_FILE", (folder_ + "/missing/KSVT_LOG.txt").c_str(), 1);
    ::testing::internal::CaptureStderr();
    // Both pointers are null, yet one notice is expected: the call ends at the first missing
    // argument.
    EXPECT_EQ(TS_ImportSymmetricKey(nullptr, CALG_RC4, nullptr), TS_E_INVALID_PARAM);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Log Notice: CI_VarLogEntry: could not open Log-file\n");
}

}  // namespace
