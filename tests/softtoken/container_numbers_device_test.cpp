// Container numbers come back as late as possible: one past the highest
// issued while there is one, then the number freed longest ago, so that a
// key record of a destroyed container names a later one only after every
// other number has been issued since.
#include "token_fixture.h"
#include "common/sqlite.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace softtoken_test {
namespace {

constexpr uint32_t kHighestNumber = 0x3FFF;  // what a key object's path can carry

class ContainerNumberTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        format();
        ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    }

    uint32_t destroy(uint32_t number) { return KSV_DestroyCon(handle_, &app_, number, 0); }

    KSV_ObjectPath privatePath(uint32_t number) {
        KSV_ObjectPath path{};
        EXPECT_EQ(KSV_GetConObjPath(handle_, &app_, number, KSV_KIND_SIGNATURE_PRIVATE, &path), KSV_OK);
        return path;
    }

    uint32_t sign(const KSV_ObjectPath &path) {
        const Bytes digest = bytesOf("0123456789abcdefghij0123456789abcde");
        uint8_t out[128];
        uint32_t len = sizeof out;
        return KSV_PriEnc(handle_, &path, nullptr, 0, digest.data(), static_cast<uint32_t>(digest.size()), out, &len);
    }

    // Runs SQL on the store beside the token's own connection.
    void sql(const std::string &statement) {
        const kestrune::common::SqlitePtr db = openStoreDirectly(storePath_, SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(db);
        sqlite3_busy_timeout(db.get(), 5000);
        runSql(db.get(), statement);
    }
};

TEST_F(ContainerNumberTest, ARecordOfADestroyedContainerNeverReachesTheKeysOfALaterOne) {
    uint32_t first = 0;
    ASSERT_EQ(createContainer("first", first), KSV_OK);
    const KSV_ObjectPath oldRecord = privatePath(first);
    ASSERT_EQ(KSV_GenKeyPair(handle_, &oldRecord, 1024, 0), KSV_OK);
    ASSERT_EQ(destroy(first), KSV_OK);

    uint32_t second = 0;
    ASSERT_EQ(createContainer("second", second), KSV_OK);
    EXPECT_GT(second, first);
    const KSV_ObjectPath newKey = privatePath(second);
    ASSERT_EQ(KSV_GenKeyPair(handle_, &newKey, 1024, 0), KSV_OK);
    EXPECT_EQ(sign(newKey), KSV_OK);
    EXPECT_EQ(sign(oldRecord), KSV_E_FILE_NOT_FOUND);
    EXPECT_EQ(KSV_DelPriKey(handle_, &oldRecord), KSV_E_FILE_NOT_FOUND);
    EXPECT_EQ(destroy(first), KSV_E_NO_CONTAINER);
    EXPECT_EQ(sign(newKey), KSV_OK);

    // Nor after a restart, which reads the counter back from the store.
    ASSERT_EQ(destroy(second), KSV_OK);
    restart();
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    uint32_t third = 0;
    ASSERT_EQ(createContainer("third", third), KSV_OK);
    EXPECT_GT(third, second);
}

TEST_F(ContainerNumberTest, ANumberIssuedInAnotherProcessIsNotIssuedAgain) {
    uint32_t mine = 0;
    ASSERT_EQ(createContainer("mine", mine), KSV_OK);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint32_t handle = 0;
        uint32_t number = 0;
        const std::string name = "theirs";
        const bool ok = KSV_Initialize(0) == KSV_OK && KSV_Connect(KSV_CONNECT_FLAGS, &handle) == KSV_OK &&
                        KSV_Login(handle, &app_, KSV_PIN_USER, reinterpret_cast<const uint8_t *>(kPin.data()),
                                  static_cast<uint32_t>(kPin.size())) == KSV_OK &&
                        KSV_CreateCon(handle, &app_, reinterpret_cast<const uint8_t *>(name.data()),
                                      static_cast<uint32_t>(name.size()), &number) == KSV_OK &&
                        KSV_DestroyCon(handle, &app_, number, 0) == KSV_OK;
        // The exit code carries the number the child was given.
        _exit(ok && number < 200 ? static_cast<int>(number) : 255);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 255) << wstatus;
    const auto theirs = static_cast<uint32_t>(WEXITSTATUS(wstatus));
    EXPECT_GT(theirs, mine);
    uint32_t next = 0;
    ASSERT_EQ(createContainer("next", next), KSV_OK);
    EXPECT_GT(next, theirs);
}

TEST_F(ContainerNumberTest, AFormatDoesNotStartTheNumbersAgain) {
    uint32_t before = 0;
    ASSERT_EQ(createContainer("before", before), KSV_OK);
    format();
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    uint32_t after = 0;
    ASSERT_EQ(createContainer("after", after), KSV_OK);
    EXPECT_GT(after, before);
}

TEST_F(ContainerNumberTest, AStoreWithoutTheCounterCountsFromItsHighestContainer) {
    // A store of an earlier release: containers, no counter.
    uint32_t number = 0;
    ASSERT_EQ(createContainer("one", number), KSV_OK);
    sql("INSERT INTO containers(number, name) VALUES(5, x'66697665'), (9, x'6E696E65');"
        "DELETE FROM meta WHERE key = 'highest_container';");
    ASSERT_EQ(createContainer("ten", number), KSV_OK);
    EXPECT_EQ(number, 10u);

    // The highest container destroyed before any was created: still counted.
    sql("DELETE FROM meta WHERE key = 'highest_container';");
    ASSERT_EQ(destroy(10), KSV_OK);
    ASSERT_EQ(createContainer("eleven", number), KSV_OK);
    EXPECT_EQ(number, 11u);

    // And a format of such a store.
    sql("DELETE FROM meta WHERE key = 'highest_container';");
    format();
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    ASSERT_EQ(createContainer("twelve", number), KSV_OK);
    EXPECT_EQ(number, 12u);
}

TEST_F(ContainerNumberTest, OnceEveryNumberIsIssuedTheOneFreedLongestAgoComesBack) {
    // A store that has issued all but the last three numbers.
    sql("INSERT OR REPLACE INTO meta(key, value) VALUES('highest_container', " + std::to_string(kHighestNumber - 3) +
        ")");
    uint32_t a = 0, b = 0, c = 0;
    ASSERT_EQ(createContainer("a", a), KSV_OK);
    ASSERT_EQ(createContainer("b", b), KSV_OK);
    ASSERT_EQ(createContainer("c", c), KSV_OK);
    ASSERT_EQ(c, kHighestNumber);
    const KSV_ObjectPath oldRecord = privatePath(a);
    ASSERT_EQ(KSV_GenKeyPair(handle_, &oldRecord, 1024, 0), KSV_OK);
    // Freed in the order a, c, b.
    ASSERT_EQ(destroy(a), KSV_OK);
    ASSERT_EQ(destroy(c), KSV_OK);
    ASSERT_EQ(destroy(b), KSV_OK);

    const struct {
        const char *name;
        uint32_t expected;
    } cases[] = {{"first", a}, {"second", c}, {"third", b}};
    for (const auto &expected : cases) {
        uint32_t number = 0;
        ASSERT_EQ(createContainer(expected.name, number), KSV_OK) << expected.name;
        EXPECT_EQ(number, expected.expected) << expected.name;
    }
    // The old record names a container again, but no key of it.
    EXPECT_EQ(sign(oldRecord), KSV_E_FILE_NOT_FOUND);
    // Every number freed is in use again: none is left to give.
    uint32_t none = 0;
    EXPECT_EQ(createContainer("none", none), KSV_E_NO_ROOM);

    // A format frees every number at once, lowest first, and survives a
    // restart: the order is kept in the store.
    format();
    restart();
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    uint32_t afterFormat = 0;
    ASSERT_EQ(createContainer("after format", afterFormat), KSV_OK);
    EXPECT_EQ(afterFormat, a);
}

TEST_F(ContainerNumberTest, AStoreFromBeforeTheFreedNumbersGivesBackWhatNoContainerHolds) {
    // All numbers issued, two containers held, and the record of freed
    // numbers missing, as a store of schema version 3 is.
    sql("INSERT OR REPLACE INTO meta(key, value) VALUES('highest_container', " + std::to_string(kHighestNumber - 2) +
        ")");
    uint32_t held = 0, freed = 0;
    ASSERT_EQ(createContainer("held", held), KSV_OK);
    ASSERT_EQ(createContainer("freed", freed), KSV_OK);
    ASSERT_EQ(destroy(freed), KSV_OK);
    sql("DROP TABLE freed_containers; UPDATE meta SET value = 3 WHERE key = 'schema_version'");
    restart();
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);

    // Numbers freed before the store kept their order come first, lowest
    // first; `held` is never given.
    for (const uint32_t expected : {1u, 2u}) {
        uint32_t number = 0;
        ASSERT_EQ(createContainer("new " + std::to_string(expected), number), KSV_OK);
        EXPECT_EQ(number, expected);
    }
    const kestrune::common::SqlitePtr db = openStoreDirectly(storePath_, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    EXPECT_EQ(queryNumber(db.get(), "SELECT count(*) FROM freed_containers WHERE number = " + std::to_string(held)),
              0);
    EXPECT_EQ(queryNumber(db.get(), "SELECT count(*) FROM freed_containers WHERE number = " + std::to_string(freed)),
              1);
}

}  // namespace
}  // namespace softtoken_test
