// The status memory and its mutex across processes on Windows: another
// process (status_writer.exe) writes the memory, holds the mutex, or ends
// while holding it, and tells this one through a named event when it has.
#include "fake_device.h"
#include "kestrune.h"
#include "platform/status_memory.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace {

using kestrune::platform::StatusMemory;
using kestrune::platform::StatusMemoryOpen;
using kestrune::platform::StatusMemoryRead;
using kestrune::testing::FakeDevice;

constexpr uint32_t kSize = 1024;
// Wine starts a process in a second or more; this bounds every wait for one.
constexpr DWORD kProcessWaitMs = 60000;

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle) ::CloseHandle(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string programFolder() {
    std::array<char, MAX_PATH> file{};
    const DWORD length = ::GetModuleFileNameA(nullptr, file.data(), static_cast<DWORD>(file.size()));
    std::string path(file.data(), length);
    return path.substr(0, path.find_last_of("\\/"));
}

// A private name for this process and `what`, so that runs never meet.
std::string privateName(const char *what) {
    return "kestrune-test-" + std::to_string(::GetCurrentProcessId()) + "-" + what;
}

// One run of status_writer.exe. The constructor returns once the writer has
// signalled the event (or ended without doing so).
class Writer {
public:
    Writer(const std::string &memory, const std::string &mutex, const std::string &arguments) {
        const std::string eventName = privateName("event");
        event_.reset(::CreateEventA(nullptr, TRUE, FALSE, eventName.c_str()));
        EXPECT_NE(event_.get(), nullptr);
        std::string command = "\"" + programFolder() + "\\status_writer.exe\" \"" + memory + "\" \"" + mutex +
                              "\" \"" + eventName + "\" " + arguments;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        const BOOL started =
            ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
        EXPECT_TRUE(started) << command;
        if (!started) return;
        ::CloseHandle(info.hThread);
        process_.reset(info.hProcess);
        const std::array<HANDLE, 2> either{event_.get(), process_.get()};
        signalled_ = ::WaitForMultipleObjects(2, either.data(), FALSE, kProcessWaitMs) == WAIT_OBJECT_0;
        // A writer that ended first may still have signalled just before.
        if (!signalled_) signalled_ = ::WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0;
    }

    [[nodiscard]] bool signalled() const { return signalled_; }

    // Waits for the writer to end; its exit code, or -1.
    int finish() {
        if (!process_) return -1;
        if (::WaitForSingleObject(process_.get(), kProcessWaitMs) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_.get(), &code)) return -1;
        return static_cast<int>(code);
    }

    ~Writer() {
        if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
            ::TerminateProcess(process_.get(), 1);
            ::WaitForSingleObject(process_.get(), kProcessWaitMs);
        }
    }

    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

private:
    Handle event_;
    Handle process_;
    bool signalled_ = false;
};

uint8_t byteZero(StatusMemory &memory, StatusMemoryRead &result) {
    uint8_t byte = 0xFF;
    result = memory.read(0, &byte, 1, 1000);
    return byte;
}

class StatusMemoryProcesses : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(memory.open(memoryName, mutexName, kSize), StatusMemoryOpen::Ok); }

    const std::string memoryName = privateName(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    const std::string mutexName = memoryName + "-mutex";
    StatusMemory memory;
};

TEST_F(StatusMemoryProcesses, ANewMemoryIsZeroAndAnotherProcessesWriteIsSeen) {
    std::array<uint8_t, kSize> all{};
    all.fill(0xFF);
    ASSERT_EQ(memory.read(0, all.data(), kSize, 1000), StatusMemoryRead::Ok);
    EXPECT_EQ(all, (std::array<uint8_t, kSize>{}));
    EXPECT_EQ(memory.read(1, all.data(), kSize, 1000), StatusMemoryRead::OutOfRange);

    Writer writer(memoryName, mutexName, "set 0x5A");
    ASSERT_TRUE(writer.signalled());
    ASSERT_EQ(writer.finish(), 0);
    StatusMemoryRead result{};
    EXPECT_EQ(byteZero(memory, result), 0x5A);
    EXPECT_EQ(result, StatusMemoryRead::Ok);
}

TEST_F(StatusMemoryProcesses, AMutexHeldByAnotherProcessTimesTheReadOutAfterTheWait) {
    Writer writer(memoryName, mutexName, "hold 5000");
    ASSERT_TRUE(writer.signalled());
    const auto start = std::chrono::steady_clock::now();
    StatusMemoryRead result{};
    (void)byteZero(memory, result);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result, StatusMemoryRead::NoMutex);
    EXPECT_GE(waited, std::chrono::milliseconds(900));

    ASSERT_EQ(writer.finish(), 0);
    (void)byteZero(memory, result);
    EXPECT_EQ(result, StatusMemoryRead::Ok);
}

TEST_F(StatusMemoryProcesses, AnAbandonedMutexFailsOneReadAndIsNotLeftOwned) {
    Writer writer(memoryName, mutexName, "abandon");
    ASSERT_TRUE(writer.signalled());
    ASSERT_EQ(writer.finish(), 0);
    StatusMemoryRead result{};
    (void)byteZero(memory, result);
    EXPECT_EQ(result, StatusMemoryRead::NoMutex);

    // The failed read let the mutex go: the next read and another process
    // both get it.
    EXPECT_EQ(byteZero(memory, result), 0xEE);
    EXPECT_EQ(result, StatusMemoryRead::Ok);
    Writer next(memoryName, mutexName, "set 1");
    EXPECT_TRUE(next.signalled());
    EXPECT_EQ(next.finish(), 0);
}

// The export over the token software's own names, on the fake device.
TEST(DeviceStatusProcesses, KindOneFollowsTheWriterAndAHeldMutexFailsEveryKind) {
    FakeDevice device;
    const char *memoryName = "QORT KSV SHARE MEMORY";
    const char *mutexName = "QORT MutexName";
    uint32_t value = 99;
    ASSERT_EQ(TSCA_GetDeviceStatus(1, &value), TS_OK);
    EXPECT_EQ(value, 1u);
    {
        Writer writer(memoryName, mutexName, "set 3");
        ASSERT_TRUE(writer.signalled());
        ASSERT_EQ(writer.finish(), 0);
    }
    ASSERT_EQ(TSCA_GetDeviceStatus(1, &value), TS_OK);
    EXPECT_EQ(value, 0u);

    device.clearLog();
    {
        Writer writer(memoryName, mutexName, "hold 9000");
        ASSERT_TRUE(writer.signalled());
        for (uint32_t kind = 1; kind <= 4; ++kind) {
            SCOPED_TRACE(kind);
            value = 99;
            EXPECT_EQ(TSCA_GetDeviceStatus(kind, &value), TS_E_BUFFER_TOO_SMALL);
            EXPECT_EQ(value, 99u);
        }
        EXPECT_TRUE(device.calls.empty());
        ASSERT_EQ(writer.finish(), 0);
    }
    EXPECT_EQ(TSCA_GetDeviceStatus(1, &value), TS_OK);
}

}  // namespace
