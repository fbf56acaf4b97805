// The chained hash table and the software key table over it.
#include "keys/chained_table.h"
#include "keys/soft_key_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace kestrune::keys;

// With 8 buckets the keys 3, 11 and 19 all leave the remainder 3 and share a chain. Looking for
// 19, which was not inserted, therefore has to walk past both entries and stop at the end.
TEST(ChainedTable, InsertReplacesInPlaceAndAppendsToTheChain) {
    auto table = ChainedTable<uint32_t>::create(8);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->insert(3, 30), TableStatus::Ok);
    EXPECT_EQ(table->insert(11, 110), TableStatus::Ok);  // same bucket as 3
    EXPECT_EQ(table->entryCount(), 2u);
    EXPECT_EQ(table->chainKeys(3), (std::vector<uint32_t>{3, 11}));

    EXPECT_EQ(table->insert(3, 31), TableStatus::Ok);
    EXPECT_EQ(table->entryCount(), 2u) << "a key already present is replaced, not added";
    EXPECT_EQ(table->chainKeys(3), (std::vector<uint32_t>{3, 11})) << "and keeps its place in the chain";
    ASSERT_TRUE(table->find(3));
    EXPECT_EQ(*table->find(3), 31u);
    EXPECT_EQ(*table->find(11), 110u);
    EXPECT_EQ(table->find(19), nullptr);
}

// The keys 2, 12 and 22 meet in one of 10 buckets. Taking out the head changes where the chain
// starts, the middle must join its neighbours, and after removing the tail the chain must end at
// 12.
TEST(ChainedTable, RemovingFromAChainOfThreeKeepsTheRestLinked) {
    struct Case {
        const char *name;
        uint32_t removed;
        std::vector<uint32_t> left;
    } cases[] = {
        {"middle", 12, {2, 22}},
        {"head", 2, {12, 22}},
        {"tail", 22, {2, 12}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto table = ChainedTable<uint32_t>::create(10);
        ASSERT_TRUE(table);
        for (const uint32_t key : {2u, 12u, 22u}) ASSERT_EQ(table->insert(key, key * 10), TableStatus::Ok);
        ASSERT_EQ(table->chainKeys(2), (std::vector<uint32_t>{2, 12, 22}));

        EXPECT_EQ(table->remove(c.removed), TableStatus::Ok);
        EXPECT_EQ(table->chainKeys(2), c.left);
        EXPECT_EQ(table->entryCount(), 2u);
        EXPECT_EQ(table->find(c.removed), nullptr);
        for (const uint32_t key : c.left) {
            ASSERT_TRUE(table->find(key));
            EXPECT_EQ(*table->find(key), key * 10);
        }
        // A second removal must not lower the count again, or it would drift away from the entries
        // really there.
        EXPECT_EQ(table->remove(c.removed), TableStatus::NotFound);
        EXPECT_EQ(table->entryCount(), 2u);
    }
}

// Creation reports failure by a null pointer, so callers have to test the result before using it.
TEST(ChainedTable, NoBucketsNoTable) { EXPECT_EQ(ChainedTable<uint32_t>::create(0), nullptr); }

// Sets only the bit length and one byte at offset 8, the start of the modulus, by which a test
// recognises the key again.
DevicePublicKey keyWithModulusByte(uint8_t value) {
    DevicePublicKey key{};
    storeU32(key.data(), 1024);
    key[8] = value;
    return key;
}

// The SoftKey owns its key structure, and registering moves the whole into the table.
std::unique_ptr<SoftKey> softKey(uint32_t algId, uint8_t modulusByte) {
    auto key = std::make_unique<SoftKey>();
    key->algId = algId;
    key->key = std::make_unique<DevicePublicKey>(keyWithModulusByte(modulusByte));
    return key;
}

// Uses a table of its own and not the one of the process, which other tests may already have
// created.
TEST(SoftKeyTable, CreatedOnFirstUseAndEmpty) {
    SoftKeyTable table;
    EXPECT_FALSE(table.created());
    EXPECT_FALSE(table.find(1));
    EXPECT_TRUE(table.created()) << "a first find creates the table";
    EXPECT_EQ(table.entryCount(), 0u);
    EXPECT_FALSE(table.unregisterKey(1)) << "a handle that was never registered";
    EXPECT_EQ(table.entryCount(), 0u);
}

TEST(SoftKeyTable, RegisteredKeysAreFoundUntilUnregistered) {
    SoftKeyTable table;
    const auto first = table.registerKey(softKey(CALG_RSA_KEYX, 0xA1));
    const auto second = table.registerKey(softKey(CALG_RSA_SIGN, 0xB2));
    ASSERT_TRUE(first && second);
    // Zero must stay free, since records of token keys carry 0 in the handle field.
    EXPECT_NE(*first, 0u);
    EXPECT_NE(*first, *second);

    const auto found = table.find(*second);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->algId, CALG_RSA_SIGN);
    EXPECT_EQ(found->key[8], 0xB2);

    EXPECT_TRUE(table.unregisterKey(*first));
    EXPECT_FALSE(table.find(*first));
    EXPECT_FALSE(table.unregisterKey(*first)) << "a second destroy through a copy of the record";
    EXPECT_TRUE(table.find(*second));
    EXPECT_EQ(table.entryCount(), 1u);

    const auto third = table.registerKey(softKey(CALG_RSA_KEYX, 0xC3));
    ASSERT_TRUE(third);
    EXPECT_NE(*third, *first) << "a destroyed key's handle is not handed out again at once";
}

// Both a null pointer and a SoftKey whose structure is null are refused, and neither may leave an
// entry behind.
TEST(SoftKeyTable, RefusesKeysWithoutAKeyStructure) {
    SoftKeyTable table;
    EXPECT_FALSE(table.registerKey(nullptr));
    EXPECT_FALSE(table.registerKey(std::make_unique<SoftKey>()));
    EXPECT_EQ(table.entryCount(), 0u);
}

// Many threads register, find and destroy keys of the process table at once,
// starting together so that the table's lazy creation is raced too. Run under
// ThreadSanitizer to see the races that counting alone would not show.
TEST(SoftKeyTable, ManyThreadsRegisterFindAndDestroy) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread counts itself in and waits for the other seven, so that the first
            // registrations fall together.
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            std::vector<uint32_t> mine;
            for (int round = 0; round < kRounds; ++round) {
                // Every key carries its thread's number, so a look-up that returns another
                // thread's key is noticed.
                const auto marker = static_cast<uint8_t>(t);
                const auto handle = registerSoftPublicKey(CALG_RSA_KEYX, keyWithModulusByte(marker));
                if (!handle) {
                    ++failures;
                    continue;
                }
                mine.push_back(*handle);
                const auto found = findSoftPublicKey(*handle);
                if (!found || found->key[8] != marker) ++failures;
                // Round 1 destroys the handle at index 0, round 3 the one at index 2, and so on;
                // after 300 rounds each thread has 150 keys left, at the odd indices.
                if (round % 2 == 1) {
                    // Destroy the one before, so that live and dead handles mix.
                    const uint32_t old = mine[mine.size() - 2];
                    // The look-up must fail even while other threads register keys, which holds
                    // only if a freed handle is not given out again at once.
                    if (!unregisterSoftPublicKey(old) || findSoftPublicKey(old)) ++failures;
                }
            }
            // The even ones went in the loop; the odd ones are still registered.
            for (size_t i = 1; i < mine.size(); i += 2) {
                if (!unregisterSoftPublicKey(mine[i])) ++failures;
            }
        });
    }
    // The threads hold references to the counters above, so all must have ended before the result
    // is read and the test returns.
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
