// A PIN guess costs a try before it is judged: child processes present
// PINs while the store cannot take their writes (a file-size limit that kills
// them at a chosen write, or makes the write fail), and the parent looks at
// what they were told and at the counter the store kept.
#include "token_fixture.h"
#include "common/sqlite.h"

#include <sqlite3.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>

namespace softtoken_test {
namespace {

// How a child's presentation of a PIN ended.
struct ChildOutcome {
    std::optional<uint32_t> status;  // what KSV_Login answered, if the child lived to see it
    int signal = 0;                  // the signal that ended it otherwise
};

constexpr rlim_t kNoLimit = RLIM_INFINITY;
constexpr rlim_t kWalHeaderSize = 32;

class PinCountingTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        format();
    }

    // Empties the WAL, so that a child's first write to the store extends it
    // from size 0 and the file-size limit lands on exactly that write.
    void truncateWal() {
        const kestrune::common::SqlitePtr owner = openStoreDirectly(storePath_, SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(owner);
        sqlite3 *db = owner.get();
        // A first read shows the connection that the store is in WAL mode.
        ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
        int logFrames = -1;
        int copied = -1;
        EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &copied), SQLITE_OK);
        std::error_code error;
        EXPECT_EQ(std::filesystem::file_size(storePath_ + "-wal", error), 0u);
    }

    // What one counted guess writes to an empty WAL: its header and the
    // decrement's frames. Measured with a wrong guess here, then undone.
    rlim_t decrementCommitSize() {
        truncateWal();
        EXPECT_EQ(login(KSV_PIN_USER, "000000"), KSV_E_PIN_INCORRECT | (kTries - 1));
        std::error_code error;
        const auto size = std::filesystem::file_size(storePath_ + "-wal", error);
        EXPECT_FALSE(error);
        EXPECT_GT(size, 32u);
        EXPECT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
        EXPECT_EQ(KSV_Logout(handle_, &app_, KSV_PIN_USER), KSV_OK);
        return static_cast<rlim_t>(size);
    }

    // A child that opens the store, then may write no file past `limit`
    // bytes, and presents `pin`. With `ignoreLimitSignal` a write past the
    // limit fails (EFBIG) instead of killing the child.
    ChildOutcome presentInChild(uint32_t pinType, const std::string &pin, rlim_t limit, bool ignoreLimitSignal) {
        truncateWal();
        int report[2];
        EXPECT_EQ(pipe(report), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            // Opens the store first: what the limit meets is the login's own writes.
            uint8_t tries = 0;
            uint32_t len = 1;
            if (KSV_GetAppParam(handle_, &app_, KSV_APP_PARAM_USER_TRIES, &tries, &len) != KSV_OK) _exit(3);
            if (ignoreLimitSignal) signal(SIGXFSZ, SIG_IGN);
            const rlimit bound{limit, limit};
            if (setrlimit(RLIMIT_FSIZE, &bound) != 0) _exit(4);
            const uint32_t status = login(pinType, pin);
            if (write(report[1], &status, sizeof status) != sizeof status) _exit(5);
            _exit(0);
        }
        close(report[1]);
        ChildOutcome outcome;
        uint32_t status = 0;
        if (read(report[0], &status, sizeof status) == sizeof status) outcome.status = status;
        close(report[0]);
        int wait = 0;
        EXPECT_EQ(waitpid(child, &wait, 0), child);
        if (WIFSIGNALED(wait)) outcome.signal = WTERMSIG(wait);
        else EXPECT_EQ(WEXITSTATUS(wait), 0) << "the child could not set itself up";
        return outcome;
    }
};

TEST_F(PinCountingTest, ARightPinWhoseDecrementCannotCommitIsNotJudged) {
    // Every write fails: the decrement cannot commit, so the store's status
    // is the answer and the PIN is never compared.
    const ChildOutcome outcome = presentInChild(KSV_PIN_USER, kPin, 0, true);
    ASSERT_TRUE(outcome.status.has_value()) << "signal " << outcome.signal;
    EXPECT_NE(*outcome.status, KSV_OK) << "a right PIN was accepted without its try counted";
    EXPECT_NE(*outcome.status & 0xFFFFFFF0u, KSV_E_PIN_INCORRECT) << hex(*outcome.status);
    EXPECT_EQ(userTriesLeft(), kTries);
    // The token is none the worse: with room the same PIN logs in.
    EXPECT_EQ(presentInChild(KSV_PIN_USER, kPin, kNoLimit, true).status, std::optional<uint32_t>(KSV_OK));
}

TEST_F(PinCountingTest, AChildKilledAtEachOfTheVerifiersFirstWritesIsNeverLetIn) {
    const rlim_t decrement = decrementCommitSize();
    struct Case {
        const char *where;
        rlim_t limit;
        uint32_t triesAfter;  // what the store keeps after the kill
    };
    // The WAL header is 32 bytes; the decrement's frames follow it.
    const Case cases[] = {
        {"the WAL header", 0, kTries},
        {"the decrement's first frame", 32, kTries},
        {"the decrement's last frame", decrement - 1, kTries},
        {"the counter's reset, after the decrement committed", decrement, kTries - 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        const ChildOutcome outcome = presentInChild(KSV_PIN_USER, kPin, c.limit, false);
        EXPECT_FALSE(outcome.status.has_value()) << "the child was answered " << hex(outcome.status.value_or(0));
        EXPECT_EQ(outcome.signal, SIGXFSZ);
        EXPECT_EQ(userTriesLeft(), c.triesAfter);
        // A login with room restores the counter for the next case.
        ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
        ASSERT_EQ(userTriesLeft(), kTries);
    }
    // And with room for both commits the child is let in.
    EXPECT_EQ(presentInChild(KSV_PIN_USER, kPin, kNoLimit, false).status, std::optional<uint32_t>(KSV_OK));
}

TEST_F(PinCountingTest, SevenWrongGuessesWhoseDecrementsCommittedLeaveThePinBlocked) {
    // Each child has room for its decrement and no more.
    const rlim_t room = decrementCommitSize();
    for (uint32_t left = kTries; left-- > 0;) {
        const ChildOutcome outcome = presentInChild(KSV_PIN_USER, "000000", room, false);
        ASSERT_TRUE(outcome.status.has_value()) << "signal " << outcome.signal;
        EXPECT_EQ(*outcome.status, KSV_E_PIN_INCORRECT | left) << hex(*outcome.status);
    }
    const ChildOutcome seventh = presentInChild(KSV_PIN_USER, "000000", room, false);
    EXPECT_EQ(seventh.status, std::optional<uint32_t>(KSV_E_PIN_BLOCKED));
    EXPECT_EQ(login(KSV_PIN_USER, kPin), KSV_E_PIN_BLOCKED);
    EXPECT_EQ(userTriesLeft(), 0u);
}

TEST_F(PinCountingTest, ARightPinWhoseRestoreCannotCommitStillLogsInAndNeverBlocks) {
    // Each login of the child has room for its decrement and no more, so
    // the restore that follows fails (EFBIG, the signal ignored).
    const rlim_t decrement = decrementCommitSize();
    const rlim_t frames = decrement - kWalHeaderSize;
    truncateWal();
    struct Report {
        uint32_t logins[kTries + 1];
        uint32_t triesWhileFull;
        uint32_t createWhileFull;
        uint32_t createWithRoom;
        uint32_t triesWithRoom;
    };
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(channel[0]);
        Report report{};
        uint8_t tries = 0;
        uint32_t len = 1;
        if (KSV_GetAppParam(handle_, &app_, KSV_APP_PARAM_USER_TRIES, &tries, &len) != KSV_OK) _exit(3);
        signal(SIGXFSZ, SIG_IGN);
        rlim_t room = kWalHeaderSize;
        auto limitTo = [](rlim_t limit) {
            const rlimit bound{limit, RLIM_INFINITY};
            if (setrlimit(RLIMIT_FSIZE, &bound) != 0) _exit(4);
        };
        // One more login than there are tries.
        for (uint32_t &status : report.logins) {
            room += frames;
            limitTo(room);
            status = login(KSV_PIN_USER, kPin);
        }
        len = 1;
        report.triesWhileFull =
            KSV_GetAppParam(handle_, &app_, KSV_APP_PARAM_USER_TRIES, &tries, &len) == KSV_OK ? tries : 0xFF;
        uint32_t number = 0;
        report.createWhileFull = createContainer("while full", number);
        // The disk has room again: the next commit makes the restore, and
        // the login it rests on still holds.
        limitTo(RLIM_INFINITY);
        report.createWithRoom = createContainer("with room", number);
        len = 1;
        report.triesWithRoom =
            KSV_GetAppParam(handle_, &app_, KSV_APP_PARAM_USER_TRIES, &tries, &len) == KSV_OK ? tries : 0xFF;
        if (write(channel[1], &report, sizeof report) != sizeof report) _exit(5);
        _exit(0);
    }
    close(channel[1]);
    Report report{};
    const bool reported = read(channel[0], &report, sizeof report) == sizeof report;
    close(channel[0]);
    int wait = 0;
    ASSERT_EQ(waitpid(child, &wait, 0), child);
    ASSERT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == 0) << wait;
    ASSERT_TRUE(reported);
    for (const uint32_t status : report.logins) EXPECT_EQ(status, KSV_OK) << hex(status);
    // Only the last decrement stands while the disk is full.
    EXPECT_EQ(report.triesWhileFull, kTries - 1);
    EXPECT_EQ(report.createWhileFull, KSV_E_DISK_FULL) << hex(report.createWhileFull);
    EXPECT_EQ(report.createWithRoom, KSV_OK) << hex(report.createWithRoom);
    EXPECT_EQ(report.triesWithRoom, kTries);
    EXPECT_EQ(userTriesLeft(), kTries);
}

TEST_F(PinCountingTest, ARightPinAtItsLastTryWhoseRestoreCannotCommitKeepsItsLogin) {
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    uint32_t number = 0;
    ASSERT_EQ(createContainer("keys", number), KSV_OK);
    KSV_ObjectPath key{};
    ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, number, KSV_KIND_SIGNATURE_PRIVATE, &key), KSV_OK);
    ASSERT_EQ(KSV_GenKeyPair(handle_, &key, 1024, 0), KSV_OK);
    ASSERT_EQ(KSV_Logout(handle_, &app_, KSV_PIN_USER), KSV_OK);
    const rlim_t frames = decrementCommitSize() - kWalHeaderSize;
    for (uint32_t left = kTries; left-- > 1;) ASSERT_EQ(login(KSV_PIN_USER, "000000"), KSV_E_PIN_INCORRECT | left);
    truncateWal();

    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(channel[0]);
        uint8_t tries = 0;
        uint32_t len = 1;
        if (KSV_GetAppParam(handle_, &app_, KSV_APP_PARAM_USER_TRIES, &tries, &len) != KSV_OK) _exit(3);
        signal(SIGXFSZ, SIG_IGN);
        rlimit bound{kWalHeaderSize + frames, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &bound) != 0) _exit(4);
        // The right PIN takes the last try; its restore does not commit.
        uint32_t results[4] = {login(KSV_PIN_USER, kPin), 0, 0, 0};
        len = 1;
        results[1] = KSV_GetAppParam(handle_, &app_, KSV_APP_PARAM_USER_TRIES, &tries, &len) == KSV_OK ? tries : 0xFF;
        const Bytes digest = bytesOf("0123456789abcdefghij0123456789abcde");
        uint8_t signature[128];
        len = sizeof signature;
        results[2] = KSV_PriEnc(handle_, &key, nullptr, 0, digest.data(), static_cast<uint32_t>(digest.size()),
                                signature, &len);
        bound.rlim_cur = RLIM_INFINITY;
        if (setrlimit(RLIMIT_FSIZE, &bound) != 0) _exit(4);
        results[3] = createContainer("with room", number);
        if (write(channel[1], results, sizeof results) != sizeof results) _exit(5);
        _exit(0);
    }
    close(channel[1]);
    uint32_t results[4] = {};
    const bool reported = read(channel[0], results, sizeof results) == sizeof results;
    close(channel[0]);
    int wait = 0;
    ASSERT_EQ(waitpid(child, &wait, 0), child);
    ASSERT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == 0) << wait;
    ASSERT_TRUE(reported);
    EXPECT_EQ(results[0], KSV_OK) << hex(results[0]);
    EXPECT_EQ(results[1], 0u) << "the restore was not held back";
    // A counter at 0 that only the owed restore keeps there ends no login.
    EXPECT_EQ(results[2], KSV_OK) << hex(results[2]);
    EXPECT_EQ(results[3], KSV_OK) << hex(results[3]);
    EXPECT_EQ(userTriesLeft(), kTries);
}

TEST_F(TokenTest, APinWithoutTryMaximumTakesAnyNumberOfGuesses) {
    const auto *text = reinterpret_cast<const uint8_t *>(kPin.data());
    ASSERT_EQ(KSV_InitDev(handle_, text, 6, 0, text, 6, 0, text, 6, kTries, 1), KSV_OK);
    ASSERT_EQ(KSV_CreateApp(handle_, reinterpret_cast<const uint8_t *>("Tarnsley"), 8, text, 6, &app_, 2), KSV_OK);
    for (int guess = 0; guess < 10; ++guess) EXPECT_EQ(login(KSV_PIN_ADMIN, "000000"), KSV_E_PIN_INCORRECT | 0xF);
    EXPECT_EQ(login(KSV_PIN_ADMIN, kPin), KSV_OK);
}

}  // namespace
}  // namespace softtoken_test
