// The store's change counter: a signature with the login's cached key reads
// the store only when the counter has moved, so every commit of any process
// must move it, and a counter that cannot be trusted must never be. Each
// change here is made by another program (softtoken_token_actor), a process
// of its own that opens the store itself.
#include "token_fixture.h"

#include <ksv_api.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "store.h"

extern char **environ;

namespace softtoken_test {
namespace {

const Bytes kDigest = bytesOf("0123456789abcdefghij0123456789abcde");  // 35 bytes, as a DigestInfo
constexpr off_t kValueOffset = 8;

// Runs the actor program with `arguments`; true when it made its change.
bool inAnotherProgram(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), KSV_SOFT_ACTOR);
    std::vector<char *> argv;
    for (std::string &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, KSV_SOFT_ACTOR, nullptr, nullptr, argv.data(), environ) != 0) return false;
    int wstatus = 0;
    return waitpid(child, &wstatus, 0) == child && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

class ChangeCounterTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        counterPath_ = storePath_ + "-changes";
        freshToken();
    }

    // A formatted token, the user logged in, and a signature pair.
    void freshToken() {
        format();
        ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
        ASSERT_EQ(createContainer("keys", number_), KSV_OK);
        ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, number_, KSV_KIND_SIGNATURE_PRIVATE, &private_), KSV_OK);
        ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, number_, KSV_KIND_SIGNATURE_PUBLIC, &public_), KSV_OK);
        ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_OK);
    }

    uint32_t sign(Bytes *signature = nullptr) {
        uint8_t out[128];
        uint32_t len = sizeof out;
        const uint32_t status = KSV_PriEnc(handle_, &private_, nullptr, 0, kDigest.data(),
                                           static_cast<uint32_t>(kDigest.size()), out, &len);
        if (signature) signature->assign(out, out + (status == KSV_OK ? len : 0));
        return status;
    }

    // The first signature unseals the key, the second confirms it against
    // the store; from the third on the counter alone vouches for it.
    void signUntilTheCounterVouches() {
        for (int i = 0; i < 3; ++i) ASSERT_EQ(sign(), KSV_OK) << i;
    }

    Bytes recovered(const Bytes &signature) {
        uint8_t out[128];
        uint32_t len = sizeof out;
        if (KSV_PubDec(handle_, &public_, nullptr, 0, signature.data(), static_cast<uint32_t>(signature.size()), out,
                       &len) != KSV_OK)
            return {};
        return Bytes(out, out + len);
    }

    std::optional<uint64_t> counterValue() const { return counterValue(counterPath_); }
    static std::optional<uint64_t> counterValue(const std::string &path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        uint64_t value = 0;
        const bool read = ::pread(fd, &value, sizeof value, kValueOffset) == static_cast<ssize_t>(sizeof value);
        ::close(fd);
        return read ? std::optional<uint64_t>(value) : std::nullopt;
    }

    // Writes the value as a process that controls the file could.
    void setCounterValue(const std::string &path, uint64_t value) const {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, &value, sizeof value, kValueOffset), static_cast<ssize_t>(sizeof value));
        ::close(fd);
    }

    // Blocks the user PIN in a commit made straight into the database: a
    // writer that never got as far as settling the counter.
    void blockUserPinBehindTheCountersBack() const {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(storePath_.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
        sqlite3_busy_timeout(db.get(), 5000);
        ASSERT_EQ(sqlite3_exec(db.get(), "UPDATE pins SET tries_left = 0 WHERE pin_type = 1", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }

    std::string counterPath_;
    uint32_t number_ = 0;
    KSV_ObjectPath private_{};
    KSV_ObjectPath public_{};
};

// What another program does, and what the very next signature of this
// process answers.
struct ChangeCase {
    const char *action;
    uint32_t nextSignature;
};

void PrintTo(const ChangeCase &change, std::ostream *out) { *out << change.action; }

class ChangeByAnotherProgramTest : public ChangeCounterTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeByAnotherProgramTest, IsSeenByTheVeryNextSignature) {
    signUntilTheCounterVouches();
    ASSERT_TRUE(inAnotherProgram({GetParam().action}));
    EXPECT_EQ(sign(), GetParam().nextSignature) << hex(sign());
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeByAnotherProgramTest,
                         ::testing::Values(ChangeCase{"block", KSV_E_NOT_LOGGED_IN},
                                           ChangeCase{"format", KSV_E_NOT_LOGGED_IN},
                                           ChangeCase{"change-pin", KSV_E_NOT_LOGGED_IN},
                                           ChangeCase{"reload-pin", KSV_E_NOT_LOGGED_IN},
                                           // A login, and so its logout, belongs to its process.
                                           ChangeCase{"logout", KSV_OK}),
                         [](const auto &info) {
                             std::string name = info.param.action;
                             std::erase(name, '-');
                             return name;
                         });

TEST_F(ChangeCounterTest, AKeyRegeneratedByAnotherProgramSignsTheNextSignature) {
    signUntilTheCounterVouches();
    Bytes before;
    ASSERT_EQ(sign(&before), KSV_OK);
    ASSERT_TRUE(inAnotherProgram({"regenerate", std::to_string(number_)}));
    Bytes after;
    ASSERT_EQ(sign(&after), KSV_OK);
    EXPECT_NE(after, before);
    EXPECT_EQ(recovered(after), kDigest);  // the public half written by the other program
}

TEST_F(ChangeCounterTest, TheFileIsTheOwnersAloneAndEveryCommitLeavesItSettledFurtherOn) {
    struct stat st {};
    ASSERT_EQ(::lstat(counterPath_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 16);

    const std::optional<uint64_t> first = counterValue();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first % 2, 0u);
    ASSERT_EQ(writeData(dataPath(1), bytesOf("one")), KSV_OK);
    const std::optional<uint64_t> second = counterValue();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first + 2);  // odd while the commit was under way, then settled
    ASSERT_TRUE(inAnotherProgram({"logout"}));
    const std::optional<uint64_t> third = counterValue();
    ASSERT_TRUE(third);
    EXPECT_GT(*third, *second);
    EXPECT_EQ(*third % 2, 0u);
    // A read commits nothing and leaves it.
    (void)readData(dataPath(1));
    EXPECT_EQ(counterValue(), third);
}

TEST_F(ChangeCounterTest, ACommitUnderWayIsNeverTrusted) {
    signUntilTheCounterVouches();
    const std::optional<uint64_t> value = counterValue();
    ASSERT_TRUE(value);
    // A writer began a commit (the value is odd) and died before it settled
    // the counter; a signature meanwhile reads the store and sees nothing yet.
    setCounterValue(counterPath_, *value + 1);
    ASSERT_EQ(sign(), KSV_OK);
    blockUserPinBehindTheCountersBack();
    EXPECT_EQ(sign(), KSV_E_NOT_LOGGED_IN);
}

TEST_F(ChangeCounterTest, AFileUnlinkedOrReplacedWhileMappedIsNotTrustedAgain) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "renamed over" : "unlinked");
        // A process of its own for each: the one before trusts no file now.
        restart();
        freshToken();
        signUntilTheCounterVouches();
        if (replaced) {
            const std::string copy = folder_ + "/copy";
            std::filesystem::copy_file(counterPath_, copy);
            std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::replace);
            ASSERT_EQ(::rename(copy.c_str(), counterPath_.c_str()), 0);
        } else {
            ASSERT_EQ(::unlink(counterPath_.c_str()), 0);
        }
        // The other program moves the file the name links to now.
        ASSERT_TRUE(inAnotherProgram({"block"}));
        EXPECT_EQ(sign(), KSV_E_NOT_LOGGED_IN);
    }
}

// A counter file this process must not trust, put in place before it opens
// the store: by its mode, anyone might hold its value still, and a link
// could lead anywhere; one of the wrong size or kind is no counter at all.
struct BadFile {
    const char *what;
    mode_t mode;
    bool link;
    const char *contents;  // null: the counter's own
};

void PrintTo(const BadFile &bad, std::ostream *out) { *out << bad.what; }

class BadCounterFileTest : public ChangeCounterTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadCounterFileTest, IsNotTrustedAndTheTokenStillSeesEveryChange) {
    const BadFile &bad = GetParam();
    ASSERT_EQ(KSV_Finalize(), KSV_OK);
    const std::string elsewhere = folder_ + "/elsewhere";
    ASSERT_EQ(::rename(counterPath_.c_str(), elsewhere.c_str()), 0);
    if (bad.contents) {
        FILE *file = std::fopen(elsewhere.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs(bad.contents, file);
        std::fclose(file);
    }
    ASSERT_EQ(::chmod(elsewhere.c_str(), bad.mode), 0);
    const std::string target = bad.link ? elsewhere : counterPath_;
    if (bad.link) {
        ASSERT_EQ(::symlink(elsewhere.c_str(), counterPath_.c_str()), 0);
    } else {
        ASSERT_EQ(::rename(elsewhere.c_str(), counterPath_.c_str()), 0);
    }
    ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle_), KSV_OK);
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    signUntilTheCounterVouches();

    const std::optional<uint64_t> held = counterValue(target);
    ASSERT_TRUE(inAnotherProgram({"block"}));
    if (held && !bad.contents) setCounterValue(target, *held);  // kept still by whoever controls it
    EXPECT_EQ(sign(), KSV_E_NOT_LOGGED_IN);
}

INSTANTIATE_TEST_SUITE_P(Files, BadCounterFileTest,
                         ::testing::Values(BadFile{"readableByOthers", 0644, false, nullptr},
                                           BadFile{"writableByOthers", 0602, false, nullptr},
                                           BadFile{"symbolicLink", 0600, true, nullptr},
                                           BadFile{"tooShort", 0600, false, "KSVCHNG1"},
                                           BadFile{"notACounter", 0600, false, "0123456789abcdef"}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(ChangeCounterTest, TheProcessConnectionCommitsNothingOutsideAnAnnouncedTransaction) {
    std::unique_ptr<ksvsoft::Store> store;
    ASSERT_EQ(ksvsoft::Store::open(storePath_, true, store), KSV_OK);
    const std::optional<uint64_t> before = counterValue();
    // A statement on its own would commit by itself, and move nothing.
    EXPECT_NE(store->setTriesLeft(KSV_PIN_USER, 2), KSV_OK);
    EXPECT_EQ(userTriesLeft(), kTries);
    EXPECT_EQ(counterValue(), before);
    {
        ksvsoft::WriteTransaction tx(*store);
        ASSERT_EQ(tx.status(), KSV_OK);
        ASSERT_EQ(store->setTriesLeft(KSV_PIN_USER, 2), KSV_OK);
        ASSERT_EQ(tx.commit(), KSV_OK);
    }
    EXPECT_EQ(userTriesLeft(), 2u);
    ASSERT_TRUE(before);
    EXPECT_EQ(counterValue(), *before + 2);
}

}  // namespace
}  // namespace softtoken_test
