// A fresh software token store for each test, reached through the KSV_*
// operations the way the library reaches it.
#pragma once

#include <ksv_api.h>

#include "common/sqlite.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace softtoken_test {

using Bytes = std::vector<uint8_t>;

inline const std::string kPin = "123456";
inline constexpr uint32_t kTries = 6;
// The KDF cost the tests' stores are made with (log2 of scrypt's N).
inline constexpr const char *kTestKdfCost = "4";

Bytes bytesOf(const std::string &text);
KSV_ObjectPath dataPath(uint8_t fourth);
// A status as text, for failure messages.
std::string hex(uint32_t status);

// The store at `path` opened directly, beside the token's own connection;
// null (with the failure reported) when it cannot be opened.
kestrune::common::SqlitePtr openStoreDirectly(const std::string &path,
                                              int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
// Runs `sql`, expecting it to succeed.
void runSql(sqlite3 *db, const std::string &sql);
// The number in the first column of the first row `query` answers (-1,
// with the failure reported, when there is none).
int64_t queryNumber(sqlite3 *db, const std::string &query);

// Starts the actor program (softtoken_token_actor, another process on the
// test's store) with `arguments`; -1 when it cannot be started.
pid_t startAnotherProgram(std::vector<std::string> arguments);
// Waits for it: true when it exited 0, that is, made its change or found
// what it was to expect.
bool finishedWell(pid_t program);
// Both: true when the program did what it was asked.
bool inAnotherProgram(std::vector<std::string> arguments);

class TokenTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // KSV_InitDev and KSV_CreateApp as a format does: every PIN `pin`, six tries.
    void format(const std::string &pin = kPin);
    uint32_t login(uint32_t pinType, const std::string &pin);
    // Finalize and start again in this process: the login ends, the store
    // is opened anew.
    void restart();
    uint32_t writeData(const KSV_ObjectPath &path, const Bytes &data);
    Bytes readData(const KSV_ObjectPath &path, uint32_t *status = nullptr);
    uint32_t createContainer(const std::string &name, uint32_t &number);
    uint32_t userTriesLeft();
    uint32_t freeBytes();

    std::string folder_;
    std::string storePath_;
    uint32_t handle_ = 0;
    KSV_ObjectPath app_{};
};

}  // namespace softtoken_test
