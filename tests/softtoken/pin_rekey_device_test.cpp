// A PIN change, reload or format makes a new token key: copies of the store
// files taken before and after, opened the way an attacker with the files
// would, show that nothing superseded opens anything of the new store.
#include "token_fixture.h"

#include "store.h"
#include "token_state.h"

#include "common/sqlite.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace softtoken_test {
namespace {

namespace fs = std::filesystem;
using ksvsoft::PinRecord;
using ksvsoft::SealedKey;
using ksvsoft::SecretBytes;

const std::string kAdminPin = "192837";

class RekeyTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        format();
        // Two PINs of different text, so that a superseded text opens nothing
        // by being the other PIN's too.
        ASSERT_EQ(changePin(KSV_PIN_ADMIN, kPin, kAdminPin), KSV_OK);
    }

    uint32_t changePin(uint32_t pinType, const std::string &oldPin, const std::string &newPin) {
        return KSV_ChangePIN(handle_, &app_, pinType, reinterpret_cast<const uint8_t *>(oldPin.data()),
                             static_cast<uint32_t>(oldPin.size()), reinterpret_cast<const uint8_t *>(newPin.data()),
                             static_cast<uint32_t>(newPin.size()));
    }

    void generatePair(const std::string &container) {
        uint32_t number = 0;
        ASSERT_EQ(createContainer(container, number), KSV_OK);
        KSV_ObjectPath path{};
        ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, number, KSV_KIND_SIGNATURE_PRIVATE, &path), KSV_OK);
        ASSERT_EQ(KSV_GenKeyPair(handle_, &path, 1024, 0), KSV_OK);
    }

    // The store's files as they lie now (database and WAL), in a folder of
    // their own. Opening a copy with SQLite folds its WAL into it.
    std::string copyStore(const std::string &name) {
        const fs::path folder = fs::path(folder_) / name;
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        for (const char *suffix : {"", "-wal"}) {
            std::error_code error;
            if (fs::exists(storePath_ + suffix, error))
                fs::copy_file(storePath_ + suffix, folder / (std::string("token.db") + suffix));
        }
        return (folder / "token.db").string();
    }

    static Bytes fileBytes(const std::string &copy) {
        Bytes all;
        for (const char *suffix : {"", "-wal"}) {
            std::ifstream in(copy + suffix, std::ios::binary);
            all.insert(all.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }

    // Whether the store's files (database and WAL) hold `needle`, read by
    // a child: closing a descriptor of the database in this process would
    // drop SQLite's locks on it.
    bool filesHold(const Bytes &needle) {
        const pid_t child = fork();
        if (child == 0) _exit(contains(fileBytes(storePath_), needle) ? 1 : 0);
        int wait = 0;
        EXPECT_EQ(waitpid(child, &wait, 0), child);
        EXPECT_TRUE(WIFEXITED(wait)) << wait;
        return WIFEXITED(wait) && WEXITSTATUS(wait) == 1;
    }

    static bool contains(const Bytes &haystack, const Bytes &needle) {
        return !needle.empty() && std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
                                      haystack.end();
    }

    static std::unique_ptr<ksvsoft::Store> openCopy(const std::string &copy) {
        std::unique_ptr<ksvsoft::Store> store;
        EXPECT_EQ(ksvsoft::Store::open(copy, false, store), KSV_OK);
        return store;
    }

    static PinRecord pinOf(ksvsoft::Store &store, uint32_t pinType) {
        std::optional<PinRecord> record;
        EXPECT_EQ(store.loadPin(pinType, record), KSV_OK);
        return record.value_or(PinRecord{});
    }

    // What `pin` opens of a PIN record: the token key, or nothing.
    static std::optional<SecretBytes> tokenKeyFor(const PinRecord &record, const std::string &pin) {
        ksvsoft::PinKeys keys;
        if (!ksvsoft::derivePinKeys(reinterpret_cast<const uint8_t *>(pin.data()), static_cast<uint32_t>(pin.size()),
                                    record.salt, record.kdf, keys))
            return std::nullopt;
        SecretBytes tokenKey;
        if (!ksvsoft::openTokenKey(record, keys, tokenKey)) return std::nullopt;
        return tokenKey;
    }

    static std::vector<SealedKey> sealedKeys(ksvsoft::Store &store) {
        std::vector<SealedKey> keys;
        EXPECT_EQ(store.listSealedKeys(keys), KSV_OK);
        return keys;
    }

    static bool opens(const SecretBytes &tokenKey, const SealedKey &key) {
        SecretBytes plain;
        return ksvsoft::unseal(tokenKey, key.sealed, ksvsoft::sealedKeyAad(key.path), plain);
    }
};

TEST_F(RekeyTest, NeitherASupersededPinNorTheOldTokenKeyOpensAnyKeyOfTheNewStore) {
    struct Case {
        const char *change;
        uint32_t changedPin;
        std::string oldText;
        std::string userPinAfter;
        std::function<uint32_t()> run;
    };
    const std::string newUser = "864209";
    const std::string newAdmin = "135790";
    const Case cases[] = {
        {"the user changes the user PIN", KSV_PIN_USER, kPin, newUser,
         [&] { return changePin(KSV_PIN_USER, kPin, newUser); }},
        {"the administrator changes the administrator PIN", KSV_PIN_ADMIN, kAdminPin, kPin,
         [&] { return changePin(KSV_PIN_ADMIN, kAdminPin, newAdmin); }},
        {"the administrator reloads the user PIN", KSV_PIN_USER, kPin, newUser,
         [&] {
             return KSV_ReloadPIN(handle_, &app_, reinterpret_cast<const uint8_t *>(kAdminPin.data()), 6,
                                  reinterpret_cast<const uint8_t *>(newUser.data()), 6);
         }},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.change);
        if (round > 0) {
            // Each case starts from a token like the first.
            ASSERT_EQ(KSV_Logout(handle_, &app_, KSV_PIN_USER), KSV_OK);
            format();
            ASSERT_EQ(changePin(KSV_PIN_ADMIN, kPin, kAdminPin), KSV_OK);
        }
        ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
        generatePair("before-" + std::to_string(round));

        const std::string before = copyStore("before-" + std::to_string(round));
        std::unique_ptr<ksvsoft::Store> old = openCopy(before);
        ASSERT_TRUE(old);
        const PinRecord oldRecord = pinOf(*old, c.changedPin);
        const std::optional<SecretBytes> oldKey = tokenKeyFor(oldRecord, c.oldText);
        ASSERT_TRUE(oldKey.has_value()) << "the copy does not open as the token does";
        const std::vector<SealedKey> oldKeys = sealedKeys(*old);
        ASSERT_EQ(oldKeys.size(), 1u);
        ASSERT_TRUE(opens(*oldKey, oldKeys[0]));
        old.reset();

        ASSERT_EQ(c.run(), KSV_OK);
        ASSERT_EQ(login(KSV_PIN_USER, c.userPinAfter), KSV_OK);
        generatePair("after-" + std::to_string(round));

        const std::string after = copyStore("after-" + std::to_string(round));
        // Read as they lie, before SQLite opens the copy (its close would
        // checkpoint the copy's WAL away).
        const Bytes raw = fileBytes(after);
        std::unique_ptr<ksvsoft::Store> fresh = openCopy(after);
        ASSERT_TRUE(fresh);
        const std::vector<SealedKey> newKeys = sealedKeys(*fresh);
        ASSERT_EQ(newKeys.size(), 2u);
        for (const SealedKey &key : newKeys) EXPECT_FALSE(opens(*oldKey, key)) << "the old token key opens a key";
        for (uint32_t pinType : {KSV_PIN_ADMIN, KSV_PIN_USER}) {
            const std::optional<SecretBytes> opened = tokenKeyFor(pinOf(*fresh, pinType), c.oldText);
            EXPECT_FALSE(opened.has_value()) << "the superseded PIN opens the record of PIN " << pinType;
        }
        fresh.reset();
        // Nor is anything of the superseded record or of the keys as they
        // were sealed left in the files, the WAL included.
        EXPECT_FALSE(contains(raw, oldRecord.wrappedKey)) << "the old wrapped token key is still in the files";
        EXPECT_FALSE(contains(raw, oldRecord.sealedPrivateKey)) << "the old PIN's private key is still in the files";
        EXPECT_FALSE(contains(raw, oldRecord.salt)) << "the old verifier's salt is still in the files";
        EXPECT_FALSE(contains(raw, oldKeys[0].sealed)) << "the key as sealed before is still in the files";
        ++round;
    }
}

TEST_F(RekeyTest, AFormatLeavesNothingOfTheTokenBefore) {
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    generatePair("gone");
    const std::string before = copyStore("before");
    std::unique_ptr<ksvsoft::Store> old = openCopy(before);
    ASSERT_TRUE(old);
    const PinRecord oldUser = pinOf(*old, KSV_PIN_USER);
    const std::vector<SealedKey> oldKeys = sealedKeys(*old);
    ASSERT_EQ(oldKeys.size(), 1u);
    old.reset();

    format();
    const Bytes raw = fileBytes(copyStore("after"));
    EXPECT_FALSE(contains(raw, oldUser.wrappedKey));
    EXPECT_FALSE(contains(raw, oldUser.salt));
    EXPECT_FALSE(contains(raw, oldKeys[0].sealed));
}

TEST_F(RekeyTest, ASupersededRecordThatAReaderHeldBackLeavesTheFilesAtTheNextOperation) {
    // A reader that outlasts the busy timeout holds the truncating
    // checkpoint back; the change itself still succeeds.
    setenv("KSV_SOFT_BUSY_TIMEOUT", "50", 1);
    restart();
    const kestrune::common::SqlitePtr reader = openStoreDirectly(storePath_, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(reader);
    const auto storedBlob = [&](const char *column) {
        const std::string query = std::string("SELECT ") + column + " FROM pins WHERE pin_type = 1";
        sqlite3_stmt *raw = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(reader.get(), query.c_str(), -1, &raw, nullptr), SQLITE_OK);
        const kestrune::common::SqliteStmtPtr statement(raw);
        EXPECT_EQ(sqlite3_step(raw), SQLITE_ROW);
        const auto *data = static_cast<const uint8_t *>(sqlite3_column_blob(raw, 0));
        return data ? Bytes(data, data + sqlite3_column_bytes(raw, 0)) : Bytes{};
    };
    const Bytes oldWrappedKey = storedBlob("wrapped_key");
    const Bytes oldSalt = storedBlob("salt");
    ASSERT_FALSE(oldWrappedKey.empty());
    runSql(reader.get(), "BEGIN; SELECT count(*) FROM pins;");

    ASSERT_EQ(changePin(KSV_PIN_USER, kPin, "864209"), KSV_OK);
    EXPECT_TRUE(filesHold(oldWrappedKey)) << "the reader did not hold the checkpoint back";
    EXPECT_TRUE(filesHold(oldSalt));

    runSql(reader.get(), "COMMIT");
    // Any later operation, one that writes nothing included.
    EXPECT_EQ(userTriesLeft(), kTries);
    EXPECT_FALSE(filesHold(oldWrappedKey)) << "the old wrapped token key is still in the files";
    EXPECT_FALSE(filesHold(oldSalt)) << "the old verifier's salt is still in the files";
    unsetenv("KSV_SOFT_BUSY_TIMEOUT");
}

TEST_F(RekeyTest, ThisProcessStaysLoggedInAndOthersLoginsEndAtAChange) {
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    generatePair("kept");
    // Another process, logged in before the change, holds the old token key.
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    const pid_t child = fork();
    if (child == 0) {
        char go = 0;
        uint32_t status = login(KSV_PIN_USER, kPin);
        if (write(fromChild[1], &status, sizeof status) != sizeof status) _exit(3);
        if (read(toChild[0], &go, 1) != 1) _exit(2);
        // After the change: the login is over, not a store failure.
        uint32_t number = 0;
        status = createContainer("child", number);
        if (write(fromChild[1], &status, sizeof status) != sizeof status) _exit(3);
        _exit(0);
    }
    uint32_t childStatus = 0;
    ASSERT_EQ(read(fromChild[0], &childStatus, sizeof childStatus), static_cast<ssize_t>(sizeof childStatus));
    ASSERT_EQ(childStatus, KSV_OK);
    ASSERT_EQ(changePin(KSV_PIN_USER, kPin, "864209"), KSV_OK);
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    ASSERT_EQ(read(fromChild[0], &childStatus, sizeof childStatus), static_cast<ssize_t>(sizeof childStatus));
    int wait = 0;
    ASSERT_EQ(waitpid(child, &wait, 0), child);
    EXPECT_EQ(childStatus, KSV_E_NOT_LOGGED_IN) << hex(childStatus);
    // This process changed the PIN and goes on with its keys.
    generatePair("also");
    restart();
    ASSERT_EQ(login(KSV_PIN_USER, "864209"), KSV_OK);
    generatePair("later");
}

}  // namespace
}  // namespace softtoken_test
