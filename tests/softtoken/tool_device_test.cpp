// ksv-soft: the store report and the status memory writer.
#include "token_fixture.h"

#include "common/status_memory_names.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace softtoken_test {
namespace {

namespace common = kestrune::common;

// The tool's status commands work on a memory of this test process's own.
const std::string kStatusName = "/kestrune-test-tool-" + std::to_string(getpid());

struct ToolRun {
    int code = -1;
    std::string out;
};

ToolRun tool(const std::string &arguments) {
    ToolRun run;
    const std::string command = std::string(KSV_SOFT_TOOL) + " " + arguments + " 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    const int status = pclose(pipe);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The status memory as a reader sees it; -1 if it does not exist.
int statusByte(size_t offset) {
    const int fd = shm_open(kStatusName.c_str(), O_RDONLY, 0);
    if (fd < 0) return -1;
    uint8_t byte = 0;
    const ssize_t got = pread(fd, &byte, 1, static_cast<off_t>(offset));
    close(fd);
    return got == 1 ? byte : -1;
}

int objectMode(const std::string &name) {
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return -1;
    struct stat st {};
    const int mode = fstat(fd, &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    close(fd);
    return mode;
}

class ToolInfoTest : public TokenTest {};

TEST_F(ToolInfoTest, InfoReportsTheStoreWithoutSecrets) {
    format("482915");
    ASSERT_EQ(login(KSV_PIN_USER, "482915"), KSV_OK);
    uint32_t number = 0;
    ASSERT_EQ(createContainer("signing", number), KSV_OK);
    KSV_ObjectPath priv{};
    ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, number, KSV_KIND_SIGNATURE_PRIVATE, &priv), KSV_OK);
    ASSERT_EQ(KSV_GenKeyPair(handle_, &priv, 1024, 0), KSV_OK);
    ASSERT_EQ(writeData(dataPath(3), Bytes(300, 1)), KSV_OK);
    ASSERT_EQ(KSV_Logout(handle_, &app_, KSV_PIN_USER), KSV_OK);
    ASSERT_EQ(login(KSV_PIN_USER, "000000"), KSV_E_PIN_INCORRECT | 5);

    const ToolRun text = tool("info");
    ASSERT_EQ(text.code, 0) << text.out;
    for (const std::string &expected :
         {"store: " + storePath_ + "\n", std::string("schema version: 4\n"), std::string("application: Tarnsley\n"),
          std::string("administrator PIN (0): 6 of 6 tries left\n"), std::string("user PIN (1): 5 of 6 tries left\n"),
          std::string("containers: 1\n  1 \"signing\"\n"),
          std::string("objects: 1 data (300 bytes), 1 public keys, 1 private keys\n"),
          std::string("capacity: 65536 bytes")}) {
        EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\n" << text.out;
    }
    EXPECT_EQ(text.out.find("482915"), std::string::npos);

    const ToolRun json = tool("info --json");
    ASSERT_EQ(json.code, 0) << json.out;
    for (const char *expected : {"\"schema_version\": 4", "\"applications\": [{\"name\": \"Tarnsley\"}]",
                                 "\"user\": {\"tries_left\": 5, \"max_tries\": 6, \"blocked\": false}",
                                 "{\"number\": 1, \"name\": \"signing\"}", "\"private_keys\": 1"}) {
        EXPECT_NE(json.out.find(expected), std::string::npos) << expected << "\n" << json.out;
    }
}

TEST_F(ToolInfoTest, InfoOnAMissingStoreOrWithBadArgumentsFails) {
    setenv("KSV_SOFT_STORE", (folder_ + "/none/token.db").c_str(), 1);
    EXPECT_EQ(tool("info").code, 1);
    EXPECT_EQ(tool("info --yaml").code, 2);
    EXPECT_EQ(tool("").code, 2);
    EXPECT_EQ(tool("frobnicate").code, 2);
}

// The man page is made from --help: it must succeed and go to standard
// output, with every command and setting in it.
TEST(ToolHelpTest, HelpGoesToStandardOutputAndSucceeds) {
    for (const char *option : {"--help", "-h"}) {
        const ToolRun help = tool(option);
        EXPECT_EQ(help.code, 0) << option;
        for (const char *expected : {"Usage: ksv-soft info [--json]\n", "status set OFFSET HEX", "status hold MS",
                                     "status clear", "status remove", "KSV_SOFT_STORE", "KSV_SOFT_CAPACITY",
                                     common::kStatusMemorySetting, "Exit status"}) {
            EXPECT_NE(help.out.find(expected), std::string::npos) << option << ": " << expected << "\n" << help.out;
        }
    }
    EXPECT_EQ(tool("--help info").code, 2);
}

class ToolStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv(common::kStatusMemorySetting, kStatusName.c_str(), 1);
        ASSERT_EQ(tool("status remove").code, 0);
    }
    void TearDown() override {
        (void)tool("status remove");
        unsetenv(common::kStatusMemorySetting);
    }
};

TEST_F(ToolStatusTest, SetWritesBytesThatAReaderSeesAndClearZeroesThem) {
    EXPECT_EQ(statusByte(0), -1);
    ASSERT_EQ(tool("status set 0 07").code, 0);
    EXPECT_EQ(statusByte(0), 7);
    EXPECT_EQ(objectMode(kStatusName), 0644);
    EXPECT_EQ(objectMode(kStatusName + "-mutex"), -1) << "no mutex object: the lock is the memory's own";
    ASSERT_EQ(tool("status set 1022 A1b2").code, 0);
    EXPECT_EQ(statusByte(1022), 0xA1);
    EXPECT_EQ(statusByte(1023), 0xB2);
    EXPECT_EQ(statusByte(0), 7);
    ASSERT_EQ(tool("status clear").code, 0);
    EXPECT_EQ(statusByte(0), 0);
    EXPECT_EQ(statusByte(1023), 0);
    ASSERT_EQ(tool("status remove").code, 0);
    EXPECT_EQ(statusByte(0), -1);
    EXPECT_EQ(tool("status remove").code, 0);  // nothing left to remove is fine
}

TEST_F(ToolStatusTest, BadStatusArgumentsAreUsageErrors) {
    for (const char *arguments : {"status", "status set", "status set 0", "status set 1023 0001", "status set 1024 00",
                                  "status set 0 0", "status set 0 zz", "status set -1 00", "status hold",
                                  "status hold soon", "status clear now", "status bogus"}) {
        EXPECT_EQ(tool(arguments).code, 2) << arguments;
    }
    EXPECT_EQ(statusByte(0), -1);  // nothing was created
}

// The writer vouches only for a memory of its own account that no one else
// can write: it refuses to write into anything else at the name.
TEST_F(ToolStatusTest, SetRefusesAnObjectOthersCanWriteAndAMalformedName) {
    const int fd = shm_open(kStatusName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0666), 0);
    ASSERT_EQ(ftruncate(fd, 1024), 0);
    close(fd);
    EXPECT_EQ(tool("status set 0 01").code, 1);
    EXPECT_EQ(statusByte(0), 0) << "not written";
    ASSERT_EQ(tool("status remove").code, 0);
    for (const char *name : {"no-slash", "/a/b"}) {
        setenv(common::kStatusMemorySetting, name, 1);
        EXPECT_EQ(tool("status set 0 01").code, 1) << name;
    }
}

TEST_F(ToolStatusTest, HoldKeepsTheLockForTheGivenTime) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(KSV_SOFT_TOOL, KSV_SOFT_TOOL, "status", "hold", "600", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char line[8] = {};
    ASSERT_EQ(read(out[0], line, 5), 5);
    EXPECT_STREQ(line, "held\n");
    const int fd = shm_open(kStatusName.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_SH | LOCK_NB), 0) << "held exclusively";
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    close(out[0]);
    EXPECT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0) << "let go";
    close(fd);
}

}  // namespace
}  // namespace softtoken_test
