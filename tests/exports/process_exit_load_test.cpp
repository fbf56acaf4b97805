// A process that exits while its threads are inside the library: each mode
// of exit_harness, run many times, must end with status 0 every time.
#include "temp_store.h"

#include <kestrune.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

constexpr int kRuns = 20;

// A run that has not ended by then hangs: it is stopped and counted as failed.
constexpr auto kRunDeadline = std::chrono::seconds(30);

// Runs the harness with `arguments` and the current environment; returns its
// exit status, or 128 plus the signal that ended it (SIGKILL for a hang).
int runHarness(const std::vector<std::string> &arguments) {
    std::vector<std::string> words{EXIT_HARNESS_FILE};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (auto &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        if (ended < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            if (::waitpid(child, &status, 0) != child) return -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every run's status, so that a failure shows how many runs crashed and how.
void expectEveryRunEndsWell(const std::vector<std::string> &arguments) {
    std::string statuses;
    int failed = 0;
    for (int run = 0; run < kRuns; ++run) {
        const int status = runHarness(arguments);
        statuses += std::to_string(status) + " ";
        if (status != 0) ++failed;
    }
    EXPECT_EQ(failed, 0) << failed << " of " << kRuns << " runs failed; statuses: " << statuses;
}

class ProcessExit : public ::testing::Test {
protected:
    void SetUp() override { folder_ = kestrune::testing::useFreshStore(); }
    void TearDown() override {
        ::unsetenv("KESTRUNE_TRACE");
        ::unsetenv("KESTRUNE_DEVICE_LIBRARY");
        ::unsetenv("KSV_SLOW_HOLD_MS");
    }
    std::string folder_;
};

TEST_F(ProcessExit, ThreadsUsingSoftwareKeysDoNotCrashIt) {
    ::setenv("KESTRUNE_DEVICE_LIBRARY", SLOW_DEVICE_FILE, 1);
    expectEveryRunEndsWell({"keys"});
}

TEST_F(ProcessExit, ThreadsInsideATracedDeviceCallDoNotCrashIt) {
    ::setenv("KESTRUNE_DEVICE_LIBRARY", SLOW_DEVICE_FILE, 1);
    ::setenv("KSV_SLOW_HOLD_MS", "0", 1);
    ::setenv("KESTRUNE_TRACE", (folder_ + "/trace.txt").c_str(), 1);
    expectEveryRunEndsWell({"random"});
}

TEST_F(ProcessExit, ThreadsInsideTheSoftwareTokenDoNotCrashIt) {
    ::setenv("KESTRUNE_DEVICE_LIBRARY", KSV_SOFT_FILE, 1);
    expectEveryRunEndsWell({"random"});
}

TEST_F(ProcessExit, ThreadsSigningOnTheSoftwareTokenDoNotCrashIt) {
    ::setenv("KESTRUNE_DEVICE_LIBRARY", KSV_SOFT_FILE, 1);
    const std::string record = folder_ + "/signing-record";
    ASSERT_EQ(runHarness({"setup", record}), 0);
    expectEveryRunEndsWell({"sign", record});
}

// Telling exit from dlclose must not keep an unload from cleaning up: after
// exports ran (and registered the exit watch again), a dlclose still unloads
// the device library and frees the software keys (a leak-checking build
// reports the table otherwise).
TEST(UnloadAfterUse, StillUnloadsTheDeviceAndFreesTheKeys) {
    (void)kestrune::testing::useFreshStore();
    ::setenv("KESTRUNE_DEVICE_LIBRARY", SLOW_DEVICE_FILE, 1);
    void *library = ::dlopen(KESTRUNE_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    ::unsetenv("KESTRUNE_DEVICE_LIBRARY");
    void *device = ::dlopen(SLOW_DEVICE_FILE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(device, nullptr) << "the library did not load the device";
    ::dlclose(device);

    const auto genRandom = reinterpret_cast<uint32_t (*)(DataBlob *)>(::dlsym(library, "TS_GenRandom"));
    const auto importKey =
        reinterpret_cast<uint32_t (*)(const DataBlob *, uint32_t, DataBlob *)>(::dlsym(library, "TS_ImportPublicKey"));
    ASSERT_NE(genRandom, nullptr);
    ASSERT_NE(importKey, nullptr);
    uint8_t bytes[4] = {};
    DataBlob random{sizeof bytes, bytes};
    EXPECT_EQ(genRandom(&random), TS_OK);
    uint8_t blob[KESTRUNE_PUBLIC_KEY_BLOB_SIZE] = {0x06, 0x02, 0, 0, 0x00, 0xA4, 0, 0, 'R', 'S', 'A', '1', 0x00, 0x04,
                                                   0, 0, 0x01, 0x00, 0x01, 0};
    blob[sizeof blob - 1] = 0x80;
    const DataBlob in{sizeof blob, blob};
    KeyRecord record{};
    DataBlob key{sizeof record, reinterpret_cast<uint8_t *>(&record)};
    EXPECT_EQ(importKey(&in, AT_KEYEXCHANGE, &key), TS_OK);

    ASSERT_EQ(::dlclose(library), 0);
    EXPECT_EQ(::dlopen(SLOW_DEVICE_FILE, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the device library is still loaded";
}

}  // namespace
