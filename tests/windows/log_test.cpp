// The diagnostic log on Windows: records in text mode (CRLF), the last-error
// code afterwards, the fixed file name, and a log that cannot be opened,
// whose message box must not hold the call up when there is no display.
#include "fake_device.h"
#include "call/log.h"
#include "kestrune.h"
#include "platform/log_file.h"
#include "temp_store.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using kestrune::testing::FakeDevice;

// Checks the log by making calls that write to it and comparing the bytes that reach the disk. The
// fixture points KESTRUNE_LOG_FILE into a fresh store before each test, so the calls and the
// reader meet at one path. The reader opens in binary mode because text mode would fold CRLF to LF
// and hide the line endings.
std::string readBinary(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WindowsLog : public ::testing::Test {
protected:
    void SetUp() override {
        logFile = kestrune::testing::useFreshStore() + "\\windows-log.txt";
        ASSERT_EQ(_putenv_s("KESTRUNE_LOG_FILE", logFile.c_str()), 0);
        ::DeleteFileA(logFile.c_str());
    }
    // An empty value removes the variable, so later tests in this process do not inherit the path.
    void TearDown() override { (void)_putenv_s("KESTRUNE_LOG_FILE", ""); }

    FakeDevice device;
    std::string logFile;
};

TEST_F(WindowsLog, RecordsAccumulateAsCrLfLinesAndLeaveNoErrorCode) {
    DataBlob key{0, nullptr};
    ::SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(TS_ImportSymmetricKey(nullptr, CALG_3DES, &key), TS_E_INVALID_PARAM);
    // The code was seeded with ERROR_ACCESS_DENIED, so success here cannot be a leftover. It has
    // to be read before any other system call, which could replace it.
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    uint8_t bytes[28] = {};
    DataBlob blob{sizeof bytes, bytes};
    EXPECT_EQ(TS_ImportSymmetricKey(&blob, CALG_3DES, nullptr), TS_E_INVALID_PARAM);

    const std::string ids = "/* P:" + std::to_string(::GetCurrentProcessId()) +
                            " T:" + std::to_string(::GetCurrentThreadId()) + " TS_ImportSymmetricKey(): ";
    // Comparing the whole file proves that the second record was appended after the first and that
    // nothing else was written.
    EXPECT_EQ(readBinary(logFile), ids + "keyvalue == NULL */\r\n" + ids + "keyid = NULL */\r\n");
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(WindowsLog, NullNamesAndFormatsAreWrittenAsNull) {
    kestrune::call::CI_VarLogEntry(nullptr, nullptr);
    const std::string text = readBinary(logFile);
    EXPECT_NE(text.find(" (NULL)(): (NULL) */\r\n"), std::string::npos) << text;
}

TEST_F(WindowsLog, AnUnopenableLogCostsTheCallNothingButTheNotice) {
    const std::string missing = "Z:\\kestrune-no-such-folder\\sub\\log.txt";
    ASSERT_EQ(_putenv_s("KESTRUNE_LOG_FILE", missing.c_str()), 0);
    DataBlob key{0, nullptr};
    EXPECT_EQ(TS_ImportSymmetricKey(nullptr, CALG_3DES, &key), TS_E_INVALID_PARAM);
    // The repeat shows that one failed opening does not change the answer of the next call.
    EXPECT_EQ(TS_ImportSymmetricKey(nullptr, CALG_3DES, &key), TS_E_INVALID_PARAM);
    EXPECT_EQ(::GetFileAttributesA(missing.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(WindowsLog, TheFileIsAtTheRootOfDriveCUnlessMoved) {
    EXPECT_EQ(kestrune::platform::logFilePath(), logFile);
    ASSERT_EQ(_putenv_s("KESTRUNE_LOG_FILE", ""), 0);
    // Only the path is compared; no record is written there.
    EXPECT_EQ(kestrune::platform::logFilePath(), "c:\\KSVT_LOG.txt");
}

}  // namespace
