#include "token_fixture.h"

#include "common/endian.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

extern char **environ;

namespace softtoken_test {

pid_t startAnotherProgram(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), KSV_SOFT_ACTOR);
    std::vector<char *> argv;
    for (std::string &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    return posix_spawn(&child, KSV_SOFT_ACTOR, nullptr, nullptr, argv.data(), environ) == 0 ? child : -1;
}

bool finishedWell(pid_t program) {
    if (program <= 0) return false;
    int wstatus = 0;
    pid_t waited = 0;
    do {
        waited = waitpid(program, &wstatus, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == program && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

bool inAnotherProgram(std::vector<std::string> arguments) {
    return finishedWell(startAnotherProgram(std::move(arguments)));
}

Bytes bytesOf(const std::string &text) { return Bytes(text.begin(), text.end()); }

// dataPath(3) gives the bytes 00 03 15 03 at level 4.
KSV_ObjectPath dataPath(uint8_t fourth) {
    KSV_ObjectPath path{};
    path.idBytes[0] = 0x00;
    path.idBytes[1] = 0x03;
    path.idBytes[2] = 0x15;
    path.idBytes[3] = fourth;
    path.level = 4;
    return path;
}

std::string hex(uint32_t status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", status);
    return text;
}

kestrune::common::SqlitePtr openStoreDirectly(const std::string &path, int flags) {
    sqlite3 *db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // SQLite usually hands back a connection even when the open fails, so it gets its owner before
    // the result is judged.
    kestrune::common::SqlitePtr owner(db);
    EXPECT_EQ(opened, SQLITE_OK) << "cannot open " << path;
    if (opened != SQLITE_OK) owner.reset();
    return owner;
}

void runSql(sqlite3 *db, const std::string &sql) {
    char *message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "") << "\n" << sql;
    // SQLite allocates the message, and freeing null does nothing when there was no error.
    sqlite3_free(message);
}

int64_t queryNumber(sqlite3 *db, const std::string &query) {
    sqlite3_stmt *statement = nullptr;
    const int prepared = sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr);
    const kestrune::common::SqliteStmtPtr owner(statement);
    EXPECT_EQ(prepared, SQLITE_OK) << query;
    if (prepared != SQLITE_OK) return -1;
    const int stepped = sqlite3_step(statement);
    EXPECT_EQ(stepped, SQLITE_ROW) << query;
    return stepped == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
}

void TokenTest::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ksv-soft-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so folder_ is set only afterwards; on failure it stays
    // empty and TearDown removes nothing.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    storePath_ = folder_ + "/token.db";
    // Programs that a test starts inherit this setting and so reach the same store.
    setenv("KSV_SOFT_STORE", storePath_.c_str(), 1);
    // A cheap KDF: the tests judge what the PINs do, not what a guess costs.
    setenv("KSV_SOFT_KDF_COST", kTestKdfCost, 1);
    ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle_), KSV_OK);
}

void TokenTest::TearDown() {
    (void)KSV_Finalize();
    // The error_code form keeps a failed removal from throwing out of the teardown.
    std::error_code error;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, error);
}

void TokenTest::format(const std::string &pin) {
    const auto *text = reinterpret_cast<const uint8_t *>(pin.data());
    const auto len = static_cast<uint32_t>(pin.size());
    ASSERT_EQ(KSV_InitDev(handle_, text, len, 0, text, len, kTries, text, len, kTries, 1), KSV_OK);
    const std::string name = "Tarnsley";
    // The 8 is the length of the name and has to change with it. No other fixture method sets
    // app_.
    ASSERT_EQ(KSV_CreateApp(handle_, reinterpret_cast<const uint8_t *>(name.data()), 8, text, len, &app_, 2), KSV_OK);
}

uint32_t TokenTest::login(uint32_t pinType, const std::string &pin) {
    return KSV_Login(handle_, &app_, pinType, reinterpret_cast<const uint8_t *>(pin.data()),
                     static_cast<uint32_t>(pin.size()));
}

// The handle is replaced but app_ is kept, so a test can log in again without another format.
void TokenTest::restart() {
    ASSERT_EQ(KSV_Finalize(), KSV_OK);
    ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle_), KSV_OK);
}

uint32_t TokenTest::writeData(const KSV_ObjectPath &path, const Bytes &data) {
    return KSV_WriteData(handle_, &path, data.data(), static_cast<uint32_t>(data.size()), 1, 1);
}

// The first call, with a null buffer, asks for the size; the second fills the buffer, which is
// then cut to the size reported. Without `status`, a caller cannot tell a failure from an empty
// object.
Bytes TokenTest::readData(const KSV_ObjectPath &path, uint32_t *status) {
    uint32_t size = 0;
    uint32_t rc = KSV_ReadData(handle_, &path, nullptr, &size);
    Bytes data;
    if (rc == KSV_OK) {
        data.resize(size);
        rc = KSV_ReadData(handle_, &path, data.data(), &size);
        data.resize(size);
    }
    if (status) *status = rc;
    return data;
}

uint32_t TokenTest::createContainer(const std::string &name, uint32_t &number) {
    return KSV_CreateCon(handle_, &app_, reinterpret_cast<const uint8_t *>(name.data()),
                         static_cast<uint32_t>(name.size()), &number);
}

uint32_t TokenTest::userTriesLeft() {
    // 0xEE is 238, far above the six tries, so a call that wrote nothing would not pass for a real
    // count.
    uint8_t tries = 0xEE;
    uint32_t len = 1;
    EXPECT_EQ(KSV_GetAppParam(handle_, &app_, KSV_APP_PARAM_USER_TRIES, &tries, &len), KSV_OK);
    return tries;
}

uint32_t TokenTest::freeBytes() {
    uint32_t len = 0;
    EXPECT_EQ(KSV_GetDevParam(handle_, KSV_DEV_PARAM_FREE_SPACE, nullptr, &len), KSV_OK);
    EXPECT_EQ(len, 4u);
    uint8_t word[4] = {};
    EXPECT_EQ(KSV_GetDevParam(handle_, KSV_DEV_PARAM_FREE_SPACE, word, &len), KSV_OK);
    return kestrune::common::loadU32(word);
}

}  // namespace softtoken_test
