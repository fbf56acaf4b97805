// Kestrune.dll's entry under the Windows loader, on a device library that
// counts its calls: the first attach initialises the device library, a
// second load of the same process only counts, the detach that ends the
// last load finalises it, a failed initialisation still loads, and a failed
// connect reaches the caller unchanged.
#include "kestrune.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using GenRandom = uint32_t(KESTRUNE_CALL *)(DataBlob *);

// Cuts the program's full path at its last separator of either kind, so C:\t\x.exe gives C:\t,
// with no trailing separator.
std::string programFolder() {
    std::array<char, MAX_PATH> file{};
    const DWORD length = ::GetModuleFileNameA(nullptr, file.data(), static_cast<DWORD>(file.size()));
    std::string path(file.data(), length);
    return path.substr(0, path.find_last_of("\\/"));
}

// Points the library at the counting device and gives the device an empty log. This has to happen
// before a test loads Kestrune.dll, because the attach already calls the device. Passing null
// removes the status variables, so answers set by an earlier test do not carry over.
class LibraryEntry : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time out of each other's log; the
        // device appends, so an old file must go first.
        logFile = programFolder() + "\\library_entry_" + std::to_string(::GetCurrentProcessId()) + ".log";
        ::DeleteFileA(logFile.c_str());
        ::SetEnvironmentVariableA("COUNTING_DEVICE_LOG", logFile.c_str());
        ::SetEnvironmentVariableA("KESTRUNE_DEVICE_LIBRARY", (programFolder() + "\\counting_device.dll").c_str());
        ::SetEnvironmentVariableA("COUNTING_DEVICE_INITIALIZE", nullptr);
        ::SetEnvironmentVariableA("COUNTING_DEVICE_CONNECT", nullptr);
    }
    void TearDown() override { ::DeleteFileA(logFile.c_str()); }

    // Can be read while the library is loaded, since the device closes the log after each line. A
    // log not yet written reads as empty text.
    [[nodiscard]] std::string calls() const {
        std::ifstream in(logFile);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string logFile;
};

// The exact texts hold only if nothing else in the process has Kestrune.dll loaded, as a further
// reference would prevent both the attach and the detach.
TEST_F(LibraryEntry, TheFirstAttachInitialisesAndTheLastDetachFinalises) {
    HMODULE first = ::LoadLibraryA("Kestrune.dll");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(calls(), "Initialize 0\n");
    HMODULE second = ::LoadLibraryA("Kestrune.dll");
    EXPECT_EQ(second, first);
    EXPECT_EQ(calls(), "Initialize 0\n");
    ::FreeLibrary(second);
    // One reference is left, so there is no detach yet.
    EXPECT_EQ(calls(), "Initialize 0\n");
    ::FreeLibrary(first);
    EXPECT_EQ(calls(), "Initialize 0\nFinalize\n");

    HMODULE again = ::LoadLibraryA("Kestrune.dll");
    ASSERT_NE(again, nullptr);
    ::FreeLibrary(again);
    EXPECT_EQ(calls(), "Initialize 0\nFinalize\nInitialize 0\nFinalize\n");
}

TEST_F(LibraryEntry, AFailedInitialisationStillLoadsAndAFailedConnectIsPassedBack) {
    ::SetEnvironmentVariableA("COUNTING_DEVICE_INITIALIZE", "E0100055");
    ::SetEnvironmentVariableA("COUNTING_DEVICE_CONNECT", "E0100066");
    HMODULE library = ::LoadLibraryA("Kestrune.dll");
    ASSERT_NE(library, nullptr);
    const auto genRandom = reinterpret_cast<GenRandom>(reinterpret_cast<void *>(::GetProcAddress(library, "TS_GenRandom")));
    ASSERT_NE(genRandom, nullptr);
    std::array<uint8_t, 8> bytes{};
    DataBlob blob{8, bytes.data()};
    // The device's connect status, parsed from the hexadecimal text set above, must come back from
    // TS_GenRandom as it is.
    EXPECT_EQ(genRandom(&blob), 0xE0100066u);
    ::FreeLibrary(library);
    // Connect is still tried after the failed initialisation, and the unload still finalises.
    EXPECT_EQ(calls(), "Initialize 0\nConnect 0x10000\nFinalize\n");
}

}  // namespace
