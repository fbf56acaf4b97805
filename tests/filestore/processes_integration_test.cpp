// Several processes importing into one category of one software token at the
// same moment. The test program runs copies of itself as the importers.
#include <kestrune.h>

#include "soft_token_file_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using kestrune::testing::importText;

constexpr const char *kWorkerFlag = "--file-store-importer";

// Each file's content names its label, long enough to span several pages of
// the store.
std::string contentOf(const std::string &label) {
    std::string content;
    while (content.size() < 5000) content += label + ";";
    return content;
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// argv: flag, category, start time (ms since the epoch), labels...
int runImporter(int argc, char **argv) {
    if (argc < 4) return 2;
    const auto category = static_cast<uint32_t>(std::stoul(argv[2]));
    const int64_t start = std::stoll(argv[3]);
    if (const uint32_t status = TSCA_Login(KESTRUNE_PIN_USER, kestrune::testing::defaultPin().c_str()); status != 0) {
        std::fprintf(stderr, "login: 0x%08X\n", status);
        return 1;
    }
    while (nowMs() < start) std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (int i = 4; i < argc; ++i) {
        if (const uint32_t status = importText(argv[i], category, contentOf(argv[i])); status != 0) {
            std::fprintf(stderr, "import %s: 0x%08X\n", argv[i], status);
            return 1;
        }
    }
    return 0;
}

pid_t spawnImporter(uint32_t category, int64_t start, const std::vector<std::string> &labels) {
    std::vector<std::string> args{"/proc/self/exe", kWorkerFlag, std::to_string(category), std::to_string(start)};
    args.insert(args.end(), labels.begin(), labels.end());
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

class FileStoreAcrossProcesses : public kestrune::testing::SoftTokenFileStore {};

// Five processes, two labels each, all ten slots of one category, on a token
// whose label directory does not exist yet: every label ends up listed once
// and every file holds its own content.
TEST_F(FileStoreAcrossProcesses, ConcurrentImportsIntoOneCategoryLoseNothing) {
    constexpr uint32_t kCategory = 1;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(TSCA_Format(1, 1), TS_OK);
        std::vector<std::string> expected;
        std::vector<pid_t> importers;
        const int64_t start = nowMs() + 300;
        for (int worker = 0; worker < 5; ++worker) {
            std::vector<std::string> mine;
            for (int i = 0; i < 2; ++i)
                mine.push_back("process " + std::to_string(worker) + " file " + std::to_string(i));
            expected.insert(expected.end(), mine.begin(), mine.end());
            const pid_t pid = spawnImporter(kCategory, start, mine);
            ASSERT_GT(pid, 0);
            importers.push_back(pid);
        }
        for (const pid_t pid : importers) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an importer failed";
        }
        ASSERT_EQ(TSCA_Login(KESTRUNE_PIN_USER, kestrune::testing::defaultPin().c_str()), TS_OK);
        std::vector<std::string> listed = labels(kCategory);
        std::sort(listed.begin(), listed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed, expected);
        for (const std::string &label : expected) EXPECT_EQ(content(label, kCategory), contentOf(label)) << label;
    }
}

// Another process of the user that holds the file store's lock (here a plain
// flock on the documented lock file) makes an export fail once the export's
// 30-second deadline has passed: it never waits longer, and the lock is
// where the documentation says.
TEST_F(FileStoreAcrossProcesses, AnExportGivesUpOnALockHeldByAnotherProcessAtItsDeadline) {
    char runtime[] = "/tmp/kestrune-files-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(runtime), nullptr);
    ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    ASSERT_EQ(importText("held", 1, "content"), TS_OK);
    const std::string lockFile = std::string(runtime) + "/kestrune/filestore.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open(lockFile.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
        (void)::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the holder took the lock";
    ::close(ready[0]);

    uint32_t length = 0;
    const auto start = std::chrono::steady_clock::now();
    const uint32_t status = TSCA_ExportFile("held", 1, nullptr, &length);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(status, TS_E_DEVICE_FAILED);
    EXPECT_GE(waited, 29900);
    // It gives up rather than waiting on: the bound leaves room for a loaded
    // machine, where the wake-up after the deadline can come late.
    EXPECT_LT(waited, 90000);

    ::kill(holder, SIGKILL);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    uint32_t again = 0;
    EXPECT_EQ(kestrune::testing::exportText("held", 1, again), "content");
    EXPECT_EQ(again, TS_OK) << "the holder's death let the lock go";
    ::unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(runtime);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], kWorkerFlag) == 0) return runImporter(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
