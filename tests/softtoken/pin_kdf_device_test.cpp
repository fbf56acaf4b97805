// How PINs are stretched: scrypt for new verifiers at a cost the store
// records, stored parameters held to sane bounds, and stores of schema
// version 2 (PBKDF2, the token key sealed straight under each PIN) opened,
// used and upgraded in place.
#include "token_fixture.h"

#include "store.h"
#include "token_state.h"
#include "devframe/rsa_record.h"
#include "common/sqlite.h"

#include <sqlite3.h>

#include <filesystem>

namespace softtoken_test {
namespace {

namespace fs = std::filesystem;
using ksvsoft::KdfKind;
using ksvsoft::PinRecord;

// Drives the token through its KSV_ calls, then looks past them at the database file to see what
// was really written. The tests share the fixture's storePath_, handle_ and app_, and steer the
// token through environment variables. A store is either made by the token itself or written by
// hand in the old layout, and some tests then damage or age its rows with direct SQL. Since
// settings are set before the token is initialized again, each test finalizes or restarts it
// before expecting a new path or cost to matter.
class PinKdfTest : public TokenTest {
protected:
    // The environment outlives a test, and tests here change or unset the cost, so it is put back
    // before the base class cleans up. Otherwise a later test in the same process could stretch
    // its PINs at the strong default.
    void TearDown() override {
        setenv("KSV_SOFT_KDF_COST", kTestKdfCost, 1);
        TokenTest::TearDown();
    }

    // Reads the record through a second Store on the same file, not through the token's own
    // handle. If the store does not open or holds no such record, the caller gets a default
    // PinRecord, so a missing record shows only in the caller's checks on its fields.
    PinRecord storedPin(uint32_t pinType) {
        std::unique_ptr<ksvsoft::Store> store;
        EXPECT_EQ(ksvsoft::Store::open(storePath_, false, store), KSV_OK);
        std::optional<PinRecord> record;
        if (store) {
            EXPECT_EQ(store->loadPin(pinType, record), KSV_OK);
        }
        return record.value_or(PinRecord{});
    }

    // Uses a connection of its own that closes on return. The ASSERT leaves only this helper: the
    // test that called it goes on after a failed open.
    void sql(const std::string &statement) {
        const kestrune::common::SqlitePtr db = openStoreDirectly(storePath_);
        ASSERT_TRUE(db);
        runSql(db.get(), statement);
    }

    // A failed open gives -1 because ASSERT cannot be used in a function that returns a value. The
    // queries here expect costs, versions and try counts, none of them negative, so -1 fails the
    // caller's comparison.
    int64_t sqlNumber(const std::string &query) {
        const kestrune::common::SqlitePtr db = openStoreDirectly(storePath_);
        return db ? queryNumber(db.get(), query) : -1;
    }

    // Points the token at a store not made yet, with `cost` as the setting
    // (nullptr: unset), and connects.
    uint32_t connectToNewStore(const std::string &name, const char *cost) {
        EXPECT_EQ(KSV_Finalize(), KSV_OK);
        storePath_ = folder_ + "/" + name + ".db";
        setenv("KSV_SOFT_STORE", storePath_.c_str(), 1);
        if (cost) setenv("KSV_SOFT_KDF_COST", cost, 1);
        else unsetenv("KSV_SOFT_KDF_COST");
        // Initialization is expected to succeed even with a malformed cost. The refusal has to
        // come from KSV_Connect, whose status is returned unchecked for the caller to judge.
        EXPECT_EQ(KSV_Initialize(0), KSV_OK);
        return KSV_Connect(KSV_CONNECT_FLAGS, &handle_);
    }
};

TEST_F(PinKdfTest, NewVerifiersUseScryptAtTheCostTheStoreRecorded) {
    format();
    for (uint32_t pinType : {KSV_PIN_ADMIN, KSV_PIN_USER}) {
        const PinRecord pin = storedPin(pinType);
        EXPECT_EQ(pin.kdf.kind, KdfKind::Scrypt);
        EXPECT_EQ(pin.kdf.cost, 16u);  // 2^4, the tests' setting
        EXPECT_EQ(pin.kdf.blockSize, 8u);
        EXPECT_EQ(pin.kdf.parallelism, 1u);
        EXPECT_TRUE(pin.hasKeyPair());
    }
    // The meta table keeps the exponent, while each PIN record keeps N itself: 4 here against 2^4
    // = 16 above.
    EXPECT_EQ(sqlNumber("SELECT value FROM meta WHERE key = 'kdf_cost'"), 4);
    // The cost belongs to the store: a later setting changes nothing of it.
    setenv("KSV_SOFT_KDF_COST", "6", 1);
    restart();
    ASSERT_EQ(KSV_ChangePIN(handle_, &app_, KSV_PIN_USER, reinterpret_cast<const uint8_t *>(kPin.data()), 6,
                            reinterpret_cast<const uint8_t *>("864209"), 6),
              KSV_OK);
    // Had the new verifier followed the changed setting, this would be 2^6 = 64.
    EXPECT_EQ(storedPin(KSV_PIN_USER).kdf.cost, 16u);
    EXPECT_EQ(login(KSV_PIN_USER, "864209"), KSV_OK);
}

TEST_F(PinKdfTest, TheCostSettingIsReadWhereAStoreIsMadeAndAMalformedOneRefused) {
    // In order: below the range, above it, no number, a number with trailing text, a negative
    // number, and twenty digits that do not fit in 64 bits.
    for (const char *bad : {"0", "21", "x", "4k", "-1", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        // The hash gives each setting its own file name, so every round asks for a store that does
        // not exist yet and the setting has to be read.
        EXPECT_EQ(connectToNewStore(std::string("bad-") + std::to_string(std::hash<std::string>{}(bad)), bad),
                  KSV_E_BAD_ARGUMENT);
    }
    // Unset: the strong default is recorded (no verifier is made here, so
    // the test does not pay for it).
    ASSERT_EQ(connectToNewStore("default", nullptr), KSV_OK);
    EXPECT_EQ(sqlNumber("SELECT value FROM meta WHERE key = 'kdf_cost'"),
              static_cast<int64_t>(ksvsoft::kDefaultKdfCost));
    // Keeps the default from being lowered unnoticed: 17 means N = 2^17 = 131072.
    EXPECT_GE(ksvsoft::kDefaultKdfCost, 17u);
}

TEST_F(PinKdfTest, StoredKdfParametersOutOfRangeAreRefusedNotRun) {
    // The iterations column holds the PBKDF2 count or scrypt's N, depending on kdf. Scrypt needs
    // about 128 * N * r bytes, so N = 2^30 with r = 8 would ask for 2^40 bytes, and N = 1024 with
    // r = 2^20 for 2^37. Most rows spoil one value and keep the others plausible, so that a single
    // missing bound shows.
    const struct {
        const char *what;
        const char *set;
    } cases[] = {
        {"PBKDF2 with a billion iterations", "kdf = 1, iterations = 1000000000, kdf_r = 0, kdf_p = 0"},
        {"PBKDF2 with no iterations", "kdf = 1, iterations = 0, kdf_r = 0, kdf_p = 0"},
        {"a negative count", "kdf = 1, iterations = -5, kdf_r = 0, kdf_p = 0"},
        {"scrypt with N = 2^30", "kdf = 2, iterations = 1073741824, kdf_r = 8, kdf_p = 1"},
        {"scrypt with N not a power of two", "kdf = 2, iterations = 1000, kdf_r = 8, kdf_p = 1"},
        {"scrypt with a huge r", "kdf = 2, iterations = 1024, kdf_r = 1048576, kdf_p = 1"},
        {"scrypt with a huge p", "kdf = 2, iterations = 1024, kdf_r = 8, kdf_p = 1048576"},
        {"scrypt with r = 0", "kdf = 2, iterations = 1024, kdf_r = 0, kdf_p = 1"},
        {"a KDF the token does not know", "kdf = 9, iterations = 1024, kdf_r = 8, kdf_p = 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each round formats again, so a case never inherits the row the previous one damaged.
        format();
        sql(std::string("UPDATE pins SET ") + c.set + " WHERE pin_type = 1");
        EXPECT_EQ(login(KSV_PIN_USER, kPin), KSV_E_STORE);
        // The refusal must not cost a try: the PIN was never judged, and counting it would let a
        // damaged row lock the user out.
        EXPECT_EQ(sqlNumber("SELECT tries_left FROM pins WHERE pin_type = 1"), kTries);
    }
    // A recorded cost out of range makes no verifier either.
    sql("UPDATE meta SET value = 99 WHERE key = 'kdf_cost'");
    const auto *text = reinterpret_cast<const uint8_t *>(kPin.data());
    // The cost is an exponent, so 99 would mean N = 2^99. A format has to make new verifiers,
    // which is where the recorded cost is used and must be refused.
    EXPECT_EQ(KSV_InitDev(handle_, text, 6, 0, text, 6, kTries, text, 6, kTries, 1), KSV_E_STORE);
}

}  // namespace
}  // namespace softtoken_test

namespace softtoken_test {
namespace {

// A store of schema version 2 as the token used to write it: PBKDF2
// verifiers at 100000 iterations, and the token key sealed straight under
// each PIN's key, bound to "pin" and the PIN's selector.
class Version2StoreTest : public PinKdfTest {
protected:
    // Compared with the current layout, meta has no kdf_cost and pins has no kdf, kdf_r or kdf_p,
    // only a bare iteration count. Rows that need computed salts, keys or sealed data are inserted
    // later by writeVersion2Store. Container number 1 is the one the key objects refer to.
    static constexpr const char *kVersion2Schema =
        "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
        "CREATE TABLE device(id INTEGER PRIMARY KEY CHECK(id = 1), salt BLOB NOT NULL,"
        " verifier BLOB NOT NULL, iterations INTEGER NOT NULL);"
        "CREATE TABLE app(id INTEGER PRIMARY KEY CHECK(id = 1), name BLOB NOT NULL, epoch BLOB NOT NULL);"
        "CREATE TABLE pins(pin_type INTEGER PRIMARY KEY, salt BLOB NOT NULL, verifier BLOB NOT NULL,"
        " iterations INTEGER NOT NULL, max_tries INTEGER NOT NULL, tries_left INTEGER NOT NULL,"
        " wrapped_key BLOB NOT NULL);"
        "CREATE TABLE containers(number INTEGER PRIMARY KEY, name BLOB NOT NULL UNIQUE);"
        "CREATE TABLE objects(path BLOB PRIMARY KEY, kind INTEGER NOT NULL,"
        " container INTEGER NOT NULL, data BLOB NOT NULL, size INTEGER NOT NULL, stamp INTEGER NOT NULL);"
        "CREATE INDEX objects_by_container ON objects(container);"
        "INSERT INTO meta(key, value) VALUES('schema_version', 2), ('admin_max_tries', 6), ('user_max_tries', 6);"
        "INSERT INTO app(id, name, epoch) VALUES(1, 'Tarnsley', x'00112233445566778899aabbccddeeff');"
        "INSERT INTO containers(number, name) VALUES(1, 'old');";

    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the vector need not outlive the call.
    static int bind(sqlite3_stmt *statement, int index, const Bytes &bytes) {
        return sqlite3_bind_blob(statement, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }

    // Binds all blobs first and then all numbers, from ?1 upwards. A statement must therefore
    // number its placeholders in that order; with two blobs, the first number is ?3.
    static void insert(sqlite3 *db, const char *sqlText, const std::vector<Bytes> &blobs,
                       const std::vector<int64_t> &numbers) {
        sqlite3_stmt *statement = nullptr;
        const int prepared = sqlite3_prepare_v2(db, sqlText, -1, &statement, nullptr);
        // Owned before the check below, so an early return still finalizes the statement. A failed
        // prepare leaves it null.
        const kestrune::common::SqliteStmtPtr statementOwner(statement);
        ASSERT_EQ(prepared, SQLITE_OK) << sqlText;
        int index = 1;
        for (const Bytes &blob : blobs) bind(statement, index++, blob);
        for (int64_t number : numbers) sqlite3_bind_int64(statement, index++, number);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
    }

    // Derives two values from the PIN and a fresh salt: the wrapping key seals the token key, and
    // the verifier is stored to judge later logins. Called once per PIN with the same token key,
    // so either PIN leads to the same key.
    static void addPin(sqlite3 *db, uint32_t pinType, const std::string &pin, const ksvsoft::SecretBytes &tokenKey) {
        const Bytes salt = ksvsoft::randomBytes(ksvsoft::kSaltSize);
        ksvsoft::KdfParams legacy;
        legacy.kind = KdfKind::Pbkdf2;
        legacy.cost = ksvsoft::kLegacyPinIterations;
        ksvsoft::PinKeys keys;
        ASSERT_TRUE(ksvsoft::derivePinKeys(reinterpret_cast<const uint8_t *>(pin.data()),
                                           static_cast<uint32_t>(pin.size()), salt, legacy, keys));
        Bytes wrapped;
        // The associated data must match what the token uses when it opens the record. For the
        // user PIN, whose selector is 1, it is the bytes 'p', 'i', 'n', 1, so a wrapped key moved
        // to the other PIN's row would not open.
        ASSERT_TRUE(ksvsoft::seal(keys.wrappingKey, tokenKey.data(), tokenKey.size(),
                                  Bytes{'p', 'i', 'n', static_cast<uint8_t>(pinType)}, wrapped));
        const Bytes verifier(keys.verifier.data(), keys.verifier.data() + keys.verifier.size());
        insert(db,
               "INSERT INTO pins(salt, verifier, wrapped_key, pin_type, iterations, max_tries, tries_left)"
               " VALUES(?1, ?2, ?3, ?4, ?5, 6, 6)",
               {salt, verifier, wrapped}, {pinType, ksvsoft::kLegacyPinIterations});
    }

    // Writes the store at `path`: both PINs, a container with a signature
    // pair whose private half is sealed under the token key.
    void writeVersion2Store(const std::string &path) {
        kestrune::common::SqlitePtr owner = openStoreDirectly(path);
        ASSERT_TRUE(owner);
        sqlite3 *db = owner.get();
        // WAL mode is recorded in the database file, so it still holds when the token opens the
        // store.
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, kVersion2Schema, nullptr, nullptr, nullptr), SQLITE_OK);
        ksvsoft::SecretBytes tokenKey(ksvsoft::kTokenKeySize);
        ASSERT_TRUE(ksvsoft::randomBytes(tokenKey.data(), tokenKey.size()));
        addPin(db, KSV_PIN_ADMIN, kAdminPin, tokenKey);
        addPin(db, KSV_PIN_USER, kUserPin, tokenKey);
        // Filler bytes, not derived from any secret; they only satisfy the NOT NULL columns.
        insert(db, "INSERT INTO device(salt, verifier, id, iterations) VALUES(?1, ?2, 1, ?3)",
               {Bytes(16, 1), Bytes(32, 2)}, {ksvsoft::kLegacyPinIterations});

        ksvsoft::PkeyHandle key;
        ASSERT_EQ(ksvsoft::generateRsaKey(1024, key), KSV_OK);
        Bytes devicePublic(KSV_RSA_PUBLIC_KEY_SIZE);
        ASSERT_EQ(kestrune::devframe::encodeRsaPublicRecord(key.get(), devicePublic.data()), KSV_OK);
        ksvsoft::SecretBytes devicePrivate;
        ASSERT_EQ(kestrune::devframe::encodeRsaPrivateRecord(key.get(), devicePrivate), KSV_OK);
        const ksvsoft::PathKey privatePath = ksvsoft::keyObjectKey({1, 2, false});
        const ksvsoft::PathKey publicPath = ksvsoft::keyObjectKey({1, 2, true});
        Bytes sealed;
        // Sealing with data made from the object's path ties the private key to its own row. The
        // public record below is stored as it is.
        ASSERT_TRUE(ksvsoft::seal(tokenKey, devicePrivate.data(), devicePrivate.size(),
                                  ksvsoft::sealedKeyAad(privatePath), sealed));
        const char *object = "INSERT INTO objects(path, data, kind, container, size, stamp) VALUES(?1, ?2, ?3, 1, ?4, ?5)";
        insert(db, object, {Bytes(privatePath.begin(), privatePath.end()), sealed}, {3, KSV_RSA_PRIVATE_KEY_SIZE, 7});
        insert(db, object, {Bytes(publicPath.begin(), publicPath.end()), devicePublic}, {2, KSV_RSA_PUBLIC_KEY_SIZE, 8});
        // The connection is closed before the token opens the file, so that no second connection
        // from here is left on it.
        owner.reset();
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }

    // Signs with the private key at the path that writeVersion2Store filled. The 128-byte buffer
    // fits a 1024-bit RSA signature. Success needs the sealed private record to open, so it shows
    // that the login recovered the right token key.
    uint32_t sign() {
        KSV_ObjectPath path = ksvsoft::keyObjectPath({1, 2, false});
        const uint8_t digest[20] = {7};
        uint8_t signature[128];
        uint32_t len = sizeof signature;
        return KSV_PriEnc(handle_, &path, nullptr, 0, digest, sizeof digest, signature, &len);
    }

    uint32_t changePin(uint32_t pinType, const std::string &oldPin, const std::string &newPin) {
        return KSV_ChangePIN(handle_, &app_, pinType, reinterpret_cast<const uint8_t *>(oldPin.data()),
                             static_cast<uint32_t>(oldPin.size()), reinterpret_cast<const uint8_t *>(newPin.data()),
                             static_cast<uint32_t>(newPin.size()));
    }

    // The two texts differ, so a login with one cannot succeed through the other's record.
    const std::string kAdminPin = "192837";
    const std::string kUserPin = "123456";
};

TEST_F(Version2StoreTest, OpensLogsInWithItsPinsAndIsUpgradedInPlace) {
    // The token is shut down before its store is replaced, and the old store is complete before
    // initialization below.
    ASSERT_EQ(KSV_Finalize(), KSV_OK);
    storePath_ = folder_ + "/v2.db";
    writeVersion2Store(storePath_);
    setenv("KSV_SOFT_STORE", storePath_.c_str(), 1);
    ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle_), KSV_OK);
    // This test never calls format(), so the path that later calls pass is set here.
    app_ = ksvsoft::applicationPath();
    // Connecting alone raises the schema from 2 to 4. The PIN records must stay PBKDF2, because a
    // new verifier cannot be made without the PIN's text.
    EXPECT_EQ(sqlNumber("SELECT value FROM meta WHERE key = 'schema_version'"), 4);
    EXPECT_EQ(storedPin(KSV_PIN_USER).kdf.kind, KdfKind::Pbkdf2);

    // The old verifiers still count and judge.
    EXPECT_EQ(login(KSV_PIN_USER, "000000"), KSV_E_PIN_INCORRECT | 5);
    ASSERT_EQ(login(KSV_PIN_USER, kUserPin), KSV_OK);
    EXPECT_EQ(sign(), KSV_OK);
    // The user's text was known at that login: its record is the new form
    // now; the administrator's is not, until its own login.
    const PinRecord user = storedPin(KSV_PIN_USER);
    EXPECT_EQ(user.kdf.kind, KdfKind::Scrypt);
    EXPECT_TRUE(user.hasKeyPair());
    // The wrong PIN took the count from 6 to 5, and the right one must restore it, also while the
    // record is being rewritten.
    EXPECT_EQ(user.triesLeft, kTries);
    EXPECT_EQ(storedPin(KSV_PIN_ADMIN).kdf.kind, KdfKind::Pbkdf2);

    // A change of the user PIN while the administrator's record is old: the
    // administrator's PIN must still open the token afterwards.
    ASSERT_EQ(changePin(KSV_PIN_USER, kUserPin, "555555"), KSV_OK);
    restart();
    // The administrator's PIN opens its still old record and sets the user PIN from 555555 back to
    // kUserPin. Its text is known during this call, so its record can take the new form too.
    ASSERT_EQ(KSV_ReloadPIN(handle_, &app_, reinterpret_cast<const uint8_t *>(kAdminPin.data()), 6,
                            reinterpret_cast<const uint8_t *>(kUserPin.data()), 6),
              KSV_OK);
    EXPECT_EQ(storedPin(KSV_PIN_ADMIN).kdf.kind, KdfKind::Scrypt);
    ASSERT_EQ(login(KSV_PIN_USER, kUserPin), KSV_OK);
    EXPECT_EQ(sign(), KSV_OK);

    // Both records are the new form: a change now re-keys, and the keys
    // still sign under the new PIN.
    ASSERT_EQ(changePin(KSV_PIN_USER, kUserPin, "246802"), KSV_OK);
    restart();
    // The user's change was not given the administrator's PIN, so this login shows that the
    // administrator's record still works after the token key was replaced.
    ASSERT_EQ(login(KSV_PIN_ADMIN, kAdminPin), KSV_OK);
    ASSERT_EQ(login(KSV_PIN_USER, "246802"), KSV_OK);
    EXPECT_EQ(sign(), KSV_OK);
}

}  // namespace
}  // namespace softtoken_test
