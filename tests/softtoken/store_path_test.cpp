// Where the store lives: always an absolute path, never one relative to the
// folder a caller happens to be in.
#include "store.h"

#include <ksv_api.h>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace softtoken_test {
namespace {

using ksvsoft::Store;
using ksvsoft::StorePathSources;

// Checks the choice of the store's path in two ways. A table passes made-up sources to
// storePathFrom and compares the result, with nullopt for a refusal. StoreEnvironmentTest then
// sets real variables in a temporary folder and asks Store::defaultPath, restoring variables and
// folder afterwards.
struct PathCase {
    const char *what;
    StorePathSources sources;
    std::optional<std::string> expected;
};

// Each row lists the store setting, XDG_DATA_HOME, HOME, the account's home and the current
// folder. The current folder serves only to complete a relative store setting; it is never a
// fallback, so the last row is refused although "/cwd" is known.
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
        // Adds the row's description to a failure, which would otherwise show only the two paths.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ksvsoft::storePathFrom(c.sources), c.expected);
    }
}

// The process's own environment and folder, restored afterwards.
class StoreEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared as well as saved, so that values from the caller's environment cannot decide a
        // test.
        for (const char *name : {"KSV_SOFT_STORE", "XDG_DATA_HOME", "HOME"}) {
            const char *value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "ksv-soft-path-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        // Must be read before the change of folder, as TearDown returns to it.
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(folder_);
    }
    void TearDown() override {
        // Comes before the removal, so the process is not left in a deleted folder.
        std::filesystem::current_path(previous_);
        for (const auto &[name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        std::error_code error;
        std::filesystem::remove_all(folder_, error);
    }

    // Holds name and former value; nullopt means the variable was not set.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::filesystem::path previous_;
    std::string folder_;
};

TEST_F(StoreEnvironmentTest, WithoutHomeTheStoreIsInTheAccountsHomeNotTheCurrentFolder) {
    // Looks up the effective user, whose home is the expected base once HOME is cleared.
    const struct passwd *entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->pw_dir[0], '/');
    std::string path;
    ASSERT_EQ(Store::defaultPath(path), KSV_OK);
    EXPECT_EQ(path, std::string(entry->pw_dir) + "/.local/share/ksv-soft/token.db");

    // Both variables are now set but relative, and must be passed over in favour of the account's
    // home.
    setenv("HOME", "relative", 1);
    setenv("XDG_DATA_HOME", "also/relative", 1);
    ASSERT_EQ(Store::defaultPath(path), KSV_OK);
    EXPECT_EQ(path, std::string(entry->pw_dir) + "/.local/share/ksv-soft/token.db");
}

TEST_F(StoreEnvironmentTest, ARelativeStoreSettingIsTakenAgainstTheCurrentFolder) {
    setenv("KSV_SOFT_STORE", "sub/token.db", 1);
    std::string path;
    ASSERT_EQ(Store::defaultPath(path), KSV_OK);
    // Built from current_path(), which may differ in spelling from folder_ when the temporary path
    // contains a symbolic link.
    EXPECT_EQ(path, (std::filesystem::current_path() / "sub/token.db").string());
    EXPECT_EQ(path[0], '/');
}

}  // namespace
}  // namespace softtoken_test
