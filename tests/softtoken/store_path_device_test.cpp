// Where the store lives: always an absolute path, never one relative to the
// folder a caller happens to be in.
#include "store.h"

#include <ksv_api.h>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace softtoken_test {
namespace {

using ksvsoft::Store;
using ksvsoft::StorePathSources;

// Checks how the store's path is chosen, first as a pure function and then in a real process. The
// table feeds storePathFrom made-up sources, where an empty expected value means that no path is
// given. StoreEnvironmentTest clears the variables and moves into a temporary folder, so
// Store::defaultPath sees only what a test sets. The last test opens a store by a relative
// setting, changes folder and forks, to show that parent and child still share one store.
struct PathCase {
    const char *what;
    StorePathSources sources;
    std::optional<std::string> expected;
};

// The sources are, in order, the store setting, XDG_DATA_HOME, HOME, the account's home and the
// current folder. The first usable one wins. A relative store setting is joined to the folder and
// normalized, so "t/../x.db" in "/cwd" gives "/cwd/x.db"; without a folder it is refused and does
// not fall through to "/data". Relative values of the other sources are skipped.
TEST(StorePathTest, TheStorePathIsAbsoluteOrRefused) {
    const PathCase cases[] = {
        {"an absolute store setting", {"/s/token.db", "/data", "/home/u", "/acct", "/cwd"}, "/s/token.db"},
        {"a relative store setting, against the folder", {"t/../x.db", nullptr, "/home/u", nullptr, "/cwd"},
         "/cwd/x.db"},
        {"a relative store setting, no folder known", {"x.db", "/data", "/home/u", "/acct", nullptr}, std::nullopt},
        {"an empty store setting is unset", {"", "/data", "/home/u", nullptr, nullptr}, "/data/ksv-soft/token.db"},
        {"XDG_DATA_HOME", {nullptr, "/data", "/home/u", "/acct", "/cwd"}, "/data/ksv-soft/token.db"},
        {"a relative XDG_DATA_HOME is ignored", {nullptr, "data", "/home/u", "/acct", "/cwd"},
         "/home/u/.local/share/ksv-soft/token.db"},
        {"HOME", {nullptr, nullptr, "/home/u", "/acct", "/cwd"}, "/home/u/.local/share/ksv-soft/token.db"},
        {"HOME unset: the account's home", {nullptr, nullptr, nullptr, "/acct", "/cwd"},
         "/acct/.local/share/ksv-soft/token.db"},
        {"a relative HOME: the account's home", {nullptr, "", "home", "/acct", "/cwd"},
         "/acct/.local/share/ksv-soft/token.db"},
        {"nothing absolute", {nullptr, "data", "home", "acct", "/cwd"}, std::nullopt},
        {"nothing at all", {nullptr, nullptr, nullptr, nullptr, "/cwd"}, std::nullopt},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ksvsoft::storePathFrom(c.sources), c.expected);
    }
}

// The process's own environment and folder, restored afterwards.
class StoreEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An unset variable is saved as nullopt, distinct from an empty one, so that TearDown can
        // unset it again.
        for (const char *name : {"KSV_SOFT_STORE", "XDG_DATA_HOME", "HOME"}) {
            const char *value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "ksv-soft-path-XXXXXX").string();
        // mkdtemp writes the real name into the string's own buffer, so the pattern holds the
        // folder's path afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(folder_);
    }
    void TearDown() override {
        // Leaves the temporary folder before it is removed.
        std::filesystem::current_path(previous_);
        for (const auto &[name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        std::error_code error;
        // The error_code form does not throw when the removal fails.
        std::filesystem::remove_all(folder_, error);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::filesystem::path previous_;
    std::string folder_;
};

TEST_F(StoreEnvironmentTest, WithoutHomeTheStoreIsInTheAccountsHomeNotTheCurrentFolder) {
    // With all three variables cleared by SetUp, the account entry is the only source left for a
    // home.
    const struct passwd *entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->pw_dir[0], '/');
    std::string path;
    ASSERT_EQ(Store::defaultPath(path), KSV_OK);
    EXPECT_EQ(path, std::string(entry->pw_dir) + "/.local/share/ksv-soft/token.db");

    // Relative values must count as unset, so the same path is expected as before.
    setenv("HOME", "relative", 1);
    setenv("XDG_DATA_HOME", "also/relative", 1);
    ASSERT_EQ(Store::defaultPath(path), KSV_OK);
    EXPECT_EQ(path, std::string(entry->pw_dir) + "/.local/share/ksv-soft/token.db");
}

TEST_F(StoreEnvironmentTest, ARelativeStoreSettingIsTakenAgainstTheCurrentFolder) {
    setenv("KSV_SOFT_STORE", "sub/token.db", 1);
    std::string path;
    ASSERT_EQ(Store::defaultPath(path), KSV_OK);
    // Compared with current_path() and not folder_, because the temporary path may run through a
    // symbolic link that the system resolves.
    EXPECT_EQ(path, (std::filesystem::current_path() / "sub/token.db").string());
    EXPECT_EQ(path[0], '/');
}

TEST_F(StoreEnvironmentTest, AChildForkedInAnotherFolderReachesTheStoreOfItsParent) {
    setenv("KSV_SOFT_STORE", "sub/token.db", 1);
    const std::string pin = "123456";
    const auto *text = reinterpret_cast<const uint8_t *>(pin.data());
    uint32_t handle = 0;
    KSV_ObjectPath app{};
    ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    // Opens the store while the process is still in the temporary folder, which fixes where
    // "sub/token.db" lies.
    ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle), KSV_OK);
    ASSERT_EQ(KSV_InitDev(handle, text, 6, 0, text, 6, 6, text, 6, 6, 1), KSV_OK);
    // Fills in app, which the child needs for its login.
    ASSERT_EQ(KSV_CreateApp(handle, reinterpret_cast<const uint8_t *>("Tarnsley"), 8, text, 6, &app, 2), KSV_OK);
    ASSERT_EQ(mkdir("elsewhere", 0700), 0);
    // From here the unchanged setting would resolve to "elsewhere/sub/token.db" if it were taken
    // against the current folder again. The child inherits both the folder and the setting.
    std::filesystem::current_path("elsewhere");

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's first operation opens the store again.
        KSV_ObjectPath path{};
        path.idBytes[1] = 0x03;
        path.idBytes[2] = 0x15;
        path.level = 4;
        const uint8_t byte = 'c';
        uint32_t own = 0;
        // Stops at the first failing call. The login would fail in a new, empty store, which has
        // no such application.
        const bool ok = KSV_Connect(KSV_CONNECT_FLAGS, &own) == KSV_OK &&
                        KSV_Login(own, &app, KSV_PIN_USER, text, 6) == KSV_OK &&
                        KSV_WriteData(own, &path, &byte, 1, 1, 1) == KSV_OK;
        _exit(ok ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    // Relative to "elsewhere": a "sub" here would mean that the child had made a second store.
    EXPECT_FALSE(std::filesystem::exists("sub"));
    // Has to name the same object as the path in the child.
    KSV_ObjectPath path{};
    path.idBytes[1] = 0x03;
    path.idBytes[2] = 0x15;
    path.level = 4;
    uint8_t byte = 0;
    uint32_t len = 1;
    // The parent reads through the handle it opened before the fork, so finding the child's byte
    // proves that both use one store.
    EXPECT_EQ(KSV_ReadData(handle, &path, &byte, &len), KSV_OK);
    EXPECT_EQ(byte, 'c');
    // Closes the store before TearDown removes its folder.
    EXPECT_EQ(KSV_Finalize(), KSV_OK);
}

}  // namespace
}  // namespace softtoken_test
