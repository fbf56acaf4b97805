// The kit's helpers: little-endian fields, wiped buffers, owners, and the
// user's folders.
#include "common/endian.h"
#include "common/home.h"
#include "common/openssl.h"
#include "common/secret.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kestrune::common;

// ---- little-endian fields ----

static_assert(loadU32(bytesOfU32(0x12345678u).data()) == 0x12345678u);
// Evaluated while compiling, so this also requires the helper to stay constexpr.
static_assert(bytesOfU32(0x01020304u) == std::array<uint8_t, 4>{4, 3, 2, 1});

TEST(LittleEndian, LoadsAndStoresEveryByteInItsPlace) {
    struct Case {
        uint32_t value;
        std::array<uint8_t, 4> bytes;
    };
    const Case cases[] = {
        {0x00000000u, {0, 0, 0, 0}},
        {0x00000400u, {0x00, 0x04, 0x00, 0x00}},  // 1024, as the key structures hold it
        {0x31415352u, {0x52, 0x53, 0x41, 0x31}},  // "RSA1"
        {0x80000001u, {0x01, 0x00, 0x00, 0x80}},  // the top bit stays unsigned
        {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // At every offset, so no alignment is assumed.
        for (size_t offset = 0; offset < 4; ++offset) {
            std::array<uint8_t, 12> buffer{};
            // The filler differs from every byte in the cases, so a write outside the four bytes
            // of the field is noticed.
            buffer.fill(0xEE);
            storeU32(buffer.data() + offset, c.value);
            EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), buffer.begin() + static_cast<long>(offset)));
            EXPECT_EQ(buffer[offset + 4], 0xEE) << "nothing written past the field";
            // At offset 0 there is no byte before the field to look at.
            if (offset > 0) {
                EXPECT_EQ(buffer[offset - 1], 0xEE) << "nothing written before the field";
            }
            EXPECT_EQ(loadU32(buffer.data() + offset), c.value);
            EXPECT_EQ(loadU32(std::span<const uint8_t>(buffer), offset), c.value);
        }
    }
}

TEST(LittleEndian, SixteenBitFields) {
    std::array<uint8_t, 3> buffer{0xEE, 0xEE, 0xEE};
    // Starting at index 1 leaves a guard byte in front. The low byte 0xEF goes first, then 0xBE.
    storeU16(buffer.data() + 1, 0xBEEF);
    EXPECT_EQ(buffer, (std::array<uint8_t, 3>{0xEE, 0xEF, 0xBE}));
    EXPECT_EQ(loadU16(buffer.data() + 1), 0xBEEF);
    // 0x2C is 44 and 0x01 counts 256, which makes 300.
    const uint8_t pinTries[] = {0x2C, 0x01};  // 300
    EXPECT_EQ(loadU16(pinTries), 300);
}

// ---- wiped buffers ----

// An upstream allocator that keeps every block it hands out until the test
// ends, so a test can look at what a freed block still holds.
struct KeptBlocks {
    struct Block {
        uint8_t *bytes;
        size_t size;
        bool released;
    };
    // One list for the whole process. It lives outside the allocator template, so allocators of
    // different element types record into the same place.
    static std::vector<Block> &all() {
        static std::vector<Block> blocks;
        return blocks;
    }
    // This is where the memory is really freed, so no buffer may still be using a block when it
    // runs.
    static void forget() {
        for (const Block &block : all()) ::operator delete(block.bytes);
        all().clear();
    }
};

template <typename T>
struct KeepingAllocator {
    using value_type = T;
    KeepingAllocator() noexcept = default;
    template <typename U>
    explicit KeepingAllocator(const KeepingAllocator<U> &) noexcept {}
    T *allocate(size_t count) {
        auto *bytes = static_cast<uint8_t *>(::operator new(count * sizeof(T)));
        KeptBlocks::all().push_back({bytes, count * sizeof(T), false});
        return reinterpret_cast<T *>(bytes);
    }
    // Only marks the block. The memory stays allocated, which makes reading it after its release
    // well defined.
    void deallocate(T *block, size_t) noexcept {
        for (KeptBlocks::Block &kept : KeptBlocks::all()) {
            if (kept.bytes == reinterpret_cast<uint8_t *>(block)) kept.released = true;
        }
    }
    // The allocators hold no state, so any of them may release another's block, and a moved vector
    // may hand its block over instead of copying the elements.
    template <typename U>
    bool operator==(const KeepingAllocator<U> &) const noexcept {
        return true;
    }
};

using ObservedSecret = BasicSecretBytes<KeepingAllocator<uint8_t>>;

class SecretBytesTest : public ::testing::Test {
protected:
    // Runs after the test body has returned and its local secrets have been destroyed.
    void TearDown() override { KeptBlocks::forget(); }

    static bool allZero(const uint8_t *bytes, size_t size) {
        return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
    }
    // Skips blocks still in use, since those rightly hold their bytes.
    static void expectReleasedBlocksWiped() {
        for (const KeptBlocks::Block &block : KeptBlocks::all()) {
            if (block.released) {
                EXPECT_TRUE(allZero(block.bytes, block.size)) << "a freed block kept its bytes";
            }
        }
    }
    // The fill is nonzero so that a byte left unwiped can be told from a wiped one.
    static std::vector<uint8_t> secretOf(size_t size) { return std::vector<uint8_t>(size, 0xA5); }
};

TEST_F(SecretBytesTest, EveryBlockIsWipedWhenTheBufferGoesAway) {
    {
        const std::vector<uint8_t> key = secretOf(596);
        ObservedSecret secret(key.data(), key.size());
        const ObservedSecret copy = secret;  // a copy is a secret of its own
        EXPECT_TRUE(copy.sameAs(key));
    }
    // One block for the original and one for the copy; the scope above has ended, so both must be
    // released.
    ASSERT_EQ(KeptBlocks::all().size(), 2u);
    for (const KeptBlocks::Block &block : KeptBlocks::all()) EXPECT_TRUE(block.released);
    expectReleasedBlocksWiped();
}

TEST_F(SecretBytesTest, GrowingWipesTheBlockItLeaves) {
    const std::vector<uint8_t> pin = secretOf(8);
    ObservedSecret secret(pin.data(), pin.size());
    secret.resize(4096);  // more than any vector keeps in reserve: the bytes move
    ASSERT_GE(KeptBlocks::all().size(), 2u);
    // Blocks are listed in the order they were handed out, so the first is the one the buffer
    // outgrew.
    EXPECT_TRUE(KeptBlocks::all().front().released);
    expectReleasedBlocksWiped();
    EXPECT_TRUE(std::equal(pin.begin(), pin.end(), secret.begin())) << "the bytes moved with the buffer";
    EXPECT_TRUE(allZero(secret.data() + pin.size(), secret.size() - pin.size()));
}

TEST_F(SecretBytesTest, ShrinkingAndAssigningWipeWhatNoLongerBelongs) {
    const std::vector<uint8_t> key = secretOf(64);
    ObservedSecret secret(key.data(), key.size());
    ASSERT_EQ(KeptBlocks::all().size(), 1u);
    // Copies the record, because a later allocation may move the list's elements and leave a
    // reference dangling.
    const KeptBlocks::Block block = KeptBlocks::all().front();

    secret.resize(16);  // the vector keeps its block: the cut-off tail must be wiped in it
    EXPECT_TRUE(std::all_of(block.bytes, block.bytes + 16, [](uint8_t b) { return b == 0xA5; }));
    EXPECT_TRUE(allZero(block.bytes + 16, block.size - 16));

    const uint8_t shorter[] = {1, 2, 3};
    secret.assign(shorter, sizeof shorter);
    EXPECT_TRUE(secret.sameAs(shorter));
    // The assignment may reuse the block or take a new one, and the check allows both. In the live
    // block the first 3 bytes are the new value, so with the 64-byte block reused the remaining 61
    // must be zero; any other block must be zero from its start.
    for (const KeptBlocks::Block &kept : KeptBlocks::all()) {
        const uint8_t *live = secret.data();
        const bool isLive = live >= kept.bytes && live < kept.bytes + kept.size;
        const size_t from = isLive ? static_cast<size_t>(live - kept.bytes) + sizeof shorter : 0;
        EXPECT_TRUE(allZero(kept.bytes + from, kept.size - from)) << "the old key outlived its assignment";
    }

    secret.wipe();
    EXPECT_TRUE(secret.empty());
    expectReleasedBlocksWiped();
}

TEST_F(SecretBytesTest, MovingHandsOverTheBytesAndLeavesNothingBehind) {
    const std::vector<uint8_t> key = secretOf(32);
    ObservedSecret from(key.data(), key.size());
    // The temporary vector lives until the end of this statement, long enough for its bytes to be
    // copied.
    ObservedSecret to(secretOf(8).data(), 8);
    to = std::move(from);
    EXPECT_TRUE(to.sameAs(key));
    EXPECT_TRUE(from.empty());  // NOLINT(bugprone-use-after-move): what a move leaves is the point
    expectReleasedBlocksWiped();  // the 8 bytes `to` held before
}

TEST(SecretBytes, TakesBytesFromAVectorAndComparesThem) {
    std::vector<uint8_t> file{'1', '2', '3', '4'};
    const SecretBytes secret = SecretBytes::takeFrom(std::move(file));
    const uint8_t same[] = {'1', '2', '3', '4'};
    const uint8_t other[] = {'1', '2', '3', '5'};
    // Equal as far as it goes but one byte shorter, so the comparison has to take the length into
    // account.
    const uint8_t prefix[] = {'1', '2', '3'};
    EXPECT_TRUE(secret.sameAs(same));
    EXPECT_FALSE(secret.sameAs(other));
    EXPECT_FALSE(secret.sameAs(prefix));
    EXPECT_TRUE(SecretBytes().sameAs({}));
}

TEST(SecretArray, IsWipedWhenItGoesAway) {
    // The object is built inside an array that outlives it, so its bytes can still be read after
    // the destructor has run.
    alignas(SecretArray<48>) std::array<uint8_t, sizeof(SecretArray<48>)> storage{};
    auto *secret = std::construct_at(reinterpret_cast<SecretArray<48> *>(storage.data()));
    // The storage began as zeros; without this fill the final check would pass even if nothing
    // were wiped.
    secret->fill(0xA5);
    const SecretArray<48> copy = *secret;
    EXPECT_EQ(copy[47], 0xA5);
    std::destroy_at(secret);
    EXPECT_TRUE(std::all_of(storage.begin(), storage.end(), [](uint8_t b) { return b == 0; }));
}

// Six bytes fit into eight and leave the last two zero. Six into four must throw, not be cut
// short.
TEST(SecretArray, TakesAtMostItsSize) {
    const uint8_t pin[] = {'1', '2', '3', '4', '5', '6'};
    const SecretArray<8> held(pin, sizeof pin);
    EXPECT_EQ(held[5], '6');
    EXPECT_EQ(held[6], 0) << "the rest stays zero";
    EXPECT_THROW((SecretArray<4>(pin, sizeof pin)), std::length_error);
}

// ---- owners ----

struct Thing {
    int id;
};
int gFreed = 0;
void freeThing(Thing *thing) {
    ++gFreed;
    delete thing;  // NOLINT(cppcoreguidelines-owning-memory): the stand-in for a C library's free
}
// Returns a value because some C libraries' free functions do; the owner has to accept and ignore
// it.
int freeThingWithResult(Thing *thing) {
    freeThing(thing);
    return 1;
}

TEST(Owned, CallsItsFreeFunctionOnceWhateverItReturns) {
    gFreed = 0;
    {
        const Owned<Thing, freeThing> one(new Thing{1});
        const Owned<Thing, freeThingWithResult> two(new Thing{2});
        const Owned<Thing, freeThing> none;
    }
    // Three owners but two frees: the empty one must not call its function.
    EXPECT_EQ(gFreed, 2);
    BignumPtr number(BN_new());
    ASSERT_TRUE(number);
    EXPECT_EQ(BN_set_word(number.get(), 65537), 1);
}

// ---- the user's folders ----

// Sets (or unsets) a variable for one test and puts it back after.
class ScopedSetting {
public:
    // The old value is copied into a string because the setenv or unsetenv that follows may
    // invalidate the pointer from getenv. A null value unsets the variable, while an empty string
    // sets it to empty.
    ScopedSetting(const char *name, const char *value) : name_(name) {
        if (const char *old = ::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ScopedSetting(const ScopedSetting &) = delete;
    ScopedSetting &operator=(const ScopedSetting &) = delete;
    // Nested settings of the same variable unwind in reverse order, so each one restores what it
    // found.
    ~ScopedSetting() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive this object; the tests pass string
    // literals.
    const char *name_;
    // Empty optional means the variable was not set, which is different from set to an empty
    // string.
    std::optional<std::string> old_;
};

TEST(HomeFolder, AnAbsoluteHomeElseTheAccountsOwn) {
    const std::string account = accountHome();
    ASSERT_FALSE(account.empty()) << "the test account has no home in the password database";
    {
        const ScopedSetting home("HOME", "/home/elsewhere");
        EXPECT_EQ(homeFolder(), "/home/elsewhere");
    }
    // A relative, an empty and an unset HOME must each fall back to the account's folder. The cast
    // gives the list a single element type.
    for (const char *ignored : {"relative/home", "", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(ignored ? ignored : "(unset)");
        const ScopedSetting home("HOME", ignored);
        EXPECT_EQ(homeFolder(), account);
    }
}

// Takes the sources away one by one: KSV_SOFT_STORE, then XDG_DATA_HOME, then HOME, and last the
// account's own folder.
TEST(SoftTokenStorePath, ReadsTheSettingsAsTheTokenDoes) {
    const ScopedSetting data("XDG_DATA_HOME", "/data");
    const ScopedSetting home("HOME", "/home/user");
    {
        const ScopedSetting store("KSV_SOFT_STORE", "/tokens/a.db");
        EXPECT_EQ(softTokenStorePath(), "/tokens/a.db");
    }
    {
        const ScopedSetting store("KSV_SOFT_STORE", "tokens/../b.db");
        // A relative store path is taken from the current folder and normalised, so tokens/..
        // drops out and b.db remains.
        EXPECT_EQ(softTokenStorePath(), (std::filesystem::current_path() / "b.db").string());
    }
    {
        const ScopedSetting store("KSV_SOFT_STORE", nullptr);
        EXPECT_EQ(softTokenStorePath(), "/data/ksv-soft/token.db");
        // Declared in the middle of the scope so that it hides the outer /data from here on. Being
        // relative it is ignored, and HOME decides.
        const ScopedSetting relativeData("XDG_DATA_HOME", "data");
        EXPECT_EQ(softTokenStorePath(), "/home/user/.local/share/ksv-soft/token.db");
        const ScopedSetting relativeHome("HOME", "home");
        EXPECT_EQ(softTokenStorePath(), accountHome() + "/.local/share/ksv-soft/token.db");
    }
}

}  // namespace
