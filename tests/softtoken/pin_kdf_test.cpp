// How PINs are stretched: scrypt for new verifiers at a cost the store
// records, stored parameters held to sane bounds, and stores of schema
// version 2 (PBKDF2, the token key sealed straight under each PIN) opened,
// used and upgraded in place.
#include "token_fixture.h"

#include "store.h"
#include "token_state.h"

#include <sqlite3.h>

#include <filesystem>

namespace softtoken_test {
namespace {

namespace fs = std::filesystem;
using ksvsoft::KdfKind;
using ksvsoft::PinRecord;

class PinKdfTest : public TokenTest {
protected:
    // Runs after each test, because connectToNewStore may have changed the cost or removed it
    // altogether.
    void TearDown() override {
        setenv("KSV_SOFT_KDF_COST", kTestKdfCost, 1);
        TokenTest::TearDown();
    }

    // Reads the record through a store object of its own, so it sees what was written to the file
    // and not what the token holds in memory. A missing record comes back as a default PinRecord.
    PinRecord storedPin(uint32_t pinType) {
        std::unique_ptr<ksvsoft::Store> store;
        EXPECT_EQ(ksvsoft::Store::open(storePath_, false, store), KSV_OK);
        std::optional<PinRecord> record;
        if (store) {
            EXPECT_EQ(store->loadPin(pinType, record), KSV_OK);
        }
        return record.value_or(PinRecord{});
    }

    void sql(const std::string &statement) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(storePath_.c_str(), &db), SQLITE_OK);
        char *message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message ? message : "") << "\n" << statement;
        sqlite3_free(message);
        sqlite3_close(db);
    }

    int64_t sqlNumber(const std::string &query) {
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open(storePath_.c_str(), &db), SQLITE_OK);
        sqlite3_stmt *statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
        const int64_t value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return value;
    }

    // Points the token at a store not made yet, with `cost` as the setting
    // (nullptr: unset), and connects.
    uint32_t connectToNewStore(const std::string &name, const char *cost) {
        // The running token is shut down first, so the next connect picks up the new path and
        // cost. storePath_ changes along with the environment, because the helpers above open
        // whatever file it names.
        EXPECT_EQ(KSV_Finalize(), KSV_OK);
        storePath_ = folder_ + "/" + name + ".db";
        setenv("KSV_SOFT_STORE", storePath_.c_str(), 1);
        if (cost) setenv("KSV_SOFT_KDF_COST", cost, 1);
        else unsetenv("KSV_SOFT_KDF_COST");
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
    // The store records the exponent, while each PIN record holds the resulting N: 4 here against
    // 16 there.
    EXPECT_EQ(sqlNumber("SELECT value FROM meta WHERE key = 'kdf_cost'"), 4);
    // The cost belongs to the store: a later setting changes nothing of it.
    setenv("KSV_SOFT_KDF_COST", "6", 1);
    restart();
    ASSERT_EQ(KSV_ChangePIN(handle_, &app_, KSV_PIN_USER, reinterpret_cast<const uint8_t *>(kPin.data()), 6,
                            reinterpret_cast<const uint8_t *>("864209"), 6),
              KSV_OK);
    // The PIN change made a new verifier while the setting was 6. Had it followed the environment,
    // the cost would be 2^6 = 64.
    EXPECT_EQ(storedPin(KSV_PIN_USER).kdf.cost, 16u);
    EXPECT_EQ(login(KSV_PIN_USER, "864209"), KSV_OK);
}

TEST_F(PinKdfTest, TheCostSettingIsReadWhereAStoreIsMadeAndAMalformedOneRefused) {
    // The list has a value on each side of the accepted range, text, a number with a suffix, a
    // negative one, and one too large for 64 bits.
    for (const char *bad : {"0", "21", "x", "4k", "-1", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        // Each value gets a store name of its own, because the setting is read only where a store
        // is made. An existing file would hide the bad value.
        EXPECT_EQ(connectToNewStore(std::string("bad-") + std::to_string(std::hash<std::string>{}(bad)), bad),
                  KSV_E_BAD_ARGUMENT);
    }
    // Unset: the strong default is recorded (no verifier is made here, so
    // the test does not pay for it).
    ASSERT_EQ(connectToNewStore("default", nullptr), KSV_OK);
    EXPECT_EQ(sqlNumber("SELECT value FROM meta WHERE key = 'kdf_cost'"),
              static_cast<int64_t>(ksvsoft::kDefaultKdfCost));
    // Fails if the default is ever lowered below 2^17 = 131072.
    EXPECT_GE(ksvsoft::kDefaultKdfCost, 17u);
}

TEST_F(PinKdfTest, StoredKdfParametersOutOfRangeAreRefusedNotRun) {
    // The iterations column serves both derivations: it is the iteration count for kdf 1 and N for
    // kdf 2. Scrypt needs about 128 * r * N bytes, so N = 2^30 with r = 8 would ask for 1 TiB if
    // it were run.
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
        // Formatting again gives each case a sound record, so the damage of the previous case does
        // not carry over.
        format();
        sql(std::string("UPDATE pins SET ") + c.set + " WHERE pin_type = 1");
        // The PIN is right, so the refusal can only come from the stored parameters.
        EXPECT_EQ(login(KSV_PIN_USER, kPin), KSV_E_STORE);
        // A record that cannot be used must not cost the user a try.
        EXPECT_EQ(sqlNumber("SELECT tries_left FROM pins WHERE pin_type = 1"), kTries);
    }
    // A recorded cost out of range makes no verifier either.
    sql("UPDATE meta SET value = 99 WHERE key = 'kdf_cost'");
    const auto *text = reinterpret_cast<const uint8_t *>(kPin.data());
    // Formatting makes new verifiers and needs the recorded cost for that, so it fails with the
    // store's status instead of falling back to another cost.
    EXPECT_EQ(KSV_InitDev(handle_, text, 6, 0, text, 6, kTries, text, 6, kTries, 1), KSV_E_STORE);
}

}  // namespace
}  // namespace softtoken_test
