// A signature with the login's cached key reads the store only when the
// store's WAL-index header has moved since the key was last confirmed: every
// commit of any connection, ours, another process's or another program's,
// must be seen by the very next signature, and a header or WAL that cannot
// be trusted must send the signature to the store, never crash it.
#include "token_fixture.h"

#include <ksv_api.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace softtoken_test {
namespace {

const Bytes kDigest = bytesOf("0123456789abcdefghij0123456789abcde");  // 35 bytes, as a DigestInfo

class CommitWatchTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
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
    // the store; from the third on the header alone vouches for it.
    void signUntilTheHeaderVouches() {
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

    // A commit by a connection of another kind, as the sqlite3 program makes it.
    void commitStraightToTheDatabase(const std::string &sql) const {
        const kestrune::common::SqlitePtr db = openStoreDirectly(storePath_, SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(db);
        sqlite3_busy_timeout(db.get(), 10000);
        runSql(db.get(), sql);
    }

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

class ChangeByAnotherProgramTest : public CommitWatchTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeByAnotherProgramTest, IsSeenByTheVeryNextSignature) {
    signUntilTheHeaderVouches();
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

TEST_F(CommitWatchTest, AKeyRegeneratedByAnotherProgramSignsTheNextSignature) {
    signUntilTheHeaderVouches();
    Bytes before;
    ASSERT_EQ(sign(&before), KSV_OK);
    ASSERT_TRUE(inAnotherProgram({"regenerate", std::to_string(number_)}));
    Bytes after;
    ASSERT_EQ(sign(&after), KSV_OK);
    EXPECT_NE(after, before);
    EXPECT_EQ(recovered(after), kDigest);  // the public half written by the other program
}

TEST_F(CommitWatchTest, ACommitOfAnotherSqliteConnectionIsSeenByTheVeryNextSignature) {
    const struct {
        const char *what;
        const char *sql;
        uint32_t nextSignature;
    } cases[] = {
        {"the user PIN blocked", "UPDATE pins SET tries_left = 0 WHERE pin_type = 1", KSV_E_NOT_LOGGED_IN},
        {"the application deleted", "DELETE FROM app", KSV_E_NO_APPLICATION},
        {"the key deleted", "DELETE FROM objects WHERE kind = 3", KSV_E_FILE_NOT_FOUND},
    };
    for (const auto &change : cases) {
        SCOPED_TRACE(change.what);
        restart();
        freshToken();
        signUntilTheHeaderVouches();
        commitStraightToTheDatabase(change.sql);
        EXPECT_EQ(sign(), change.nextSignature) << hex(sign());
    }
}

// The store's companions changed under a process that signs, by a process
// of the account that does not play by SQLite's rules: the signature still
// answers rightly (SQLite's own read rebuilds a header it cannot trust), or
// refuses; it never crashes, and a commit made afterwards is still seen.
TEST_F(CommitWatchTest, AHeaderOrWalThatCannotBeTrustedSendsTheSignatureToTheStore) {
    const auto rewrite = [](const std::string &path, off_t offset, const Bytes &bytes) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    };
    const std::string shm = storePath_ + "-shm";
    const std::string wal = storePath_ + "-wal";
    off_t shmSize = 0;
    const struct {
        const char *what;
        std::function<void()> tamper;
        std::vector<uint32_t> answers;  // what the signature may answer
        std::function<void()> repair;   // before anything else uses SQLite
        bool storeWhole;                // a commit can still be made and must be seen
    } cases[] = {
        {"the header's first copy changed", [&] { rewrite(shm, 8, Bytes(4, 0x5A)); }, {KSV_OK}, nullptr, true},
        {"both copies zeroed", [&] { rewrite(shm, 0, Bytes(96, 0)); }, {KSV_OK}, nullptr, true},
        // The committed frames are gone: what the store says then is
        // SQLite's, but it is asked.
        {"the WAL cut short", [&] { ASSERT_EQ(::truncate(wal.c_str(), 32), 0); },
         {KSV_OK, KSV_E_NOT_LOGGED_IN, KSV_E_STORE}, nullptr, false},
        {"the WAL deleted", [&] { ASSERT_EQ(::unlink(wal.c_str()), 0); }, {KSV_OK, KSV_E_NOT_LOGGED_IN, KSV_E_STORE},
         nullptr, false},
        // SQLite maps the file: a read through the mapping past its end
        // would kill the process.
        {"the shm cut short", [&] { ASSERT_EQ(::truncate(shm.c_str(), 0), 0); }, {KSV_E_STORE},
         [&] { ASSERT_EQ(::truncate(shm.c_str(), shmSize), 0); }, true},
    };
    for (const auto &change : cases) {
        SCOPED_TRACE(change.what);
        restart();
        freshToken();
        signUntilTheHeaderVouches();
        struct stat st {};
        ASSERT_EQ(::stat(shm.c_str(), &st), 0);
        shmSize = st.st_size;
        change.tamper();
        Bytes signature;
        const uint32_t status = sign(&signature);
        EXPECT_NE(std::find(change.answers.begin(), change.answers.end(), status), change.answers.end()) << hex(status);
        if (change.repair) change.repair();
        if (status == KSV_OK) {
            EXPECT_EQ(recovered(signature), kDigest);
        }
        if (!change.storeWhole) continue;
        commitStraightToTheDatabase("UPDATE pins SET tries_left = 0 WHERE pin_type = 1");
        EXPECT_EQ(sign(), KSV_E_NOT_LOGGED_IN);
    }
}

}  // namespace
}  // namespace softtoken_test
