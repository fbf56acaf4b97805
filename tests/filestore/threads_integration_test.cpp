// Several threads of one process using one category of the software token at
// the same moment.
#include <kestrune.h>

#include "soft_token_file_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using kestrune::testing::importText;

// The content can be worked out again from the label alone, so a check needs no stored copy, and a
// mix of two files matches neither. Whole repeats are added until 2000 bytes are reached: "thread
// 0;" is 9 bytes, so 223 repeats give 2007.
std::string contentOf(const std::string &label) {
    std::string content;
    while (content.size() < 2000) content += label + ";";
    return content;
}

class FileStoreAcrossThreads : public kestrune::testing::SoftTokenFileStore {
protected:
    // Runs `body(i)` on `count` threads that start together; returns how many
    // calls did not return 0.
    template <typename Body>
    static int runTogether(int count, Body body) {
        // The count must equal the number of threads started below, since each one blocks until
        // all have arrived.
        std::latch start(count);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i) {
            // `i` is copied because the loop goes on changing it; the rest is captured by
            // reference, which holds because every thread is joined before these locals go away.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                if (body(i) != 0) ++failures;
            });
        }
        for (std::thread &thread : threads) thread.join();
        return failures.load();
    }
};

TEST_F(FileStoreAcrossThreads, ConcurrentImportsOfDistinctLabelsLoseNothing) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Formatting again in each round makes the imports create their labels anew instead of
        // replacing those of the round before.
        ASSERT_EQ(TSCA_Format(1, 1), TS_OK);
        ASSERT_EQ(TSCA_Login(KESTRUNE_PIN_USER, kestrune::testing::defaultPin().c_str()), TS_OK);
        std::vector<std::string> expected;
        for (int i = 0; i < 10; ++i) expected.push_back("thread " + std::to_string(i));
        EXPECT_EQ(runTogether(10, [&](int i) { return importText(expected[i], 3, contentOf(expected[i])); }), 0);
        std::vector<std::string> listed = labels(3);
        // Import order depends on scheduling, so the list is sorted. `expected` is already in
        // order while the numbers have one digit; "thread 10" would sort before "thread 2".
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, expected);
        for (const std::string &label : expected) EXPECT_EQ(content(label, 3), contentOf(label)) << label;
    }
}

TEST_F(FileStoreAcrossThreads, ConcurrentImportsOfOneLabelLeaveOneEntry) {
    const std::string label = "contended";
    EXPECT_EQ(runTogether(8, [&](int i) { return importText(label, 0, contentOf(std::to_string(i))); }), 0);
    EXPECT_EQ(labels(0), std::vector<std::string>{label});
    const std::string stored = content(label, 0);
    bool isOneOfThem = false;
    // Any of the eight imports may be the last, but the file must equal one of them in full.
    for (int i = 0; i < 8; ++i) isOneOfThem = isOneOfThem || stored == contentOf(std::to_string(i));
    EXPECT_TRUE(isOneOfThem);
}

TEST_F(FileStoreAcrossThreads, ListsAndExportsDuringImportsAndDeletesSeeWholeStates) {
    ASSERT_EQ(importText("steady", 2, contentOf("steady")), TS_OK);
    std::atomic<bool> inconsistent{false};
    EXPECT_EQ(runTogether(6,
                          [&](int i) -> uint32_t {
                              const std::string mine = "churn " + std::to_string(i);
                              for (int n = 0; n < 10; ++n) {
                                  // Threads 0, 2 and 4 import and delete a label of their own,
                                  // while 1, 3 and 5 read.
                                  if (i % 2 == 0) {
                                      if (uint32_t s = importText(mine, 2, contentOf(mine)); s != 0) return s;
                                      if (uint32_t s = TSCA_DeleteFile(mine.c_str(), 2); s != 0) return s;
                                  } else {
                                      uint32_t status = 0;
                                      const auto listed = kestrune::testing::listLabels(2, status);
                                      if (status != 0) return status;
                                      // No thread touches "steady", so a list without it was read
                                      // from a half-made change.
                                      if (std::find(listed.begin(), listed.end(), "steady") == listed.end())
                                          inconsistent = true;
                                      if (kestrune::testing::exportText("steady", 2, status) != contentOf("steady"))
                                          inconsistent = true;
                                      if (status != 0) return status;
                                  }
                              }
                              return 0;
                          }),
              0);
    EXPECT_FALSE(inconsistent);
    // Each importing thread ends with a delete, so only "steady" remains.
    EXPECT_EQ(labels(2), std::vector<std::string>{"steady"});
}

}  // namespace
