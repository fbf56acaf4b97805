// Several processes on one store: what any of them commits is seen by the
// others at once and stays after all of them exit, whatever the others open
// and close meanwhile. A process that checked the store's files beside
// SQLite's own descriptors would drop SQLite's locks on them (closing any
// descriptor of a file drops every POSIX lock the process holds on it), and
// another process closing the store would then delete the WAL under it.
#include "token_fixture.h"

#include <ksv_api.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace softtoken_test {
namespace {

const Bytes kDigest = bytesOf("0123456789abcdefghij0123456789abcde");  // 35 bytes, as a DigestInfo

class SharedStoreTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        format();
        ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
        uint32_t number = 0;
        ASSERT_EQ(createContainer("keys", number), KSV_OK);
        ASSERT_EQ(number, 1u);
        ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, number, KSV_KIND_SIGNATURE_PRIVATE, &private_), KSV_OK);
        ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_OK);
    }

    uint32_t sign() {
        uint8_t out[128];
        uint32_t len = sizeof out;
        return KSV_PriEnc(handle_, &private_, nullptr, 0, kDigest.data(), static_cast<uint32_t>(kDigest.size()), out,
                          &len);
    }

    uint32_t wrongGuess() { return login(KSV_PIN_USER, "999999"); }

    bool hasKeyPair(uint32_t number) {
        KSV_ObjectPath key{};
        uint8_t publicKey[KSV_RSA_PUBLIC_KEY_SIZE];
        return KSV_GetConObjPath(handle_, &app_, number, KSV_KIND_SIGNATURE_PUBLIC, &key) == KSV_OK &&
               KSV_ReadPub(handle_, &key, publicKey) == KSV_OK;
    }

    uint32_t containerNumber(const std::string &name) {
        uint32_t number = 0;
        const uint32_t status = KSV_GetConNum(handle_, &app_, reinterpret_cast<const uint8_t *>(name.data()),
                                              static_cast<uint32_t>(name.size()), &number);
        return status == KSV_OK ? number : 0;
    }

    KSV_ObjectPath private_{};
};

TEST_F(SharedStoreTest, WhatEitherProcessCommitsAfterTheOtherOpenedAndClosedTheStoreIsSeenAndKept) {
    // The second signature with the key opens a reader connection.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(sign(), KSV_OK) << i;
    // Another process alone with the store would checkpoint it and delete
    // its WAL as it closes it.
    ASSERT_TRUE(inAnotherProgram({"open-close"}));

    EXPECT_EQ(wrongGuess(), 0xE01063C0u + 5);
    EXPECT_EQ(wrongGuess(), 0xE01063C0u + 4);
    EXPECT_TRUE(inAnotherProgram({"expect-tries", "4"}));
    EXPECT_TRUE(inAnotherProgram({"wrong-pin", "1"}));
    EXPECT_EQ(userTriesLeft(), 3u);

    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    uint32_t ours = 0;
    ASSERT_EQ(createContainer("made here", ours), KSV_OK);
    KSV_ObjectPath key{};
    ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, ours, KSV_KIND_SIGNATURE_PRIVATE, &key), KSV_OK);
    ASSERT_EQ(KSV_GenKeyPair(handle_, &key, 1024, 0), KSV_OK);
    EXPECT_TRUE(inAnotherProgram({"expect", "made here", std::to_string(ours)}));

    ASSERT_TRUE(inAnotherProgram({"create", "made there"}));
    const uint32_t theirs = containerNumber("made there");
    EXPECT_NE(theirs, 0u);
    EXPECT_NE(theirs, ours);
    EXPECT_TRUE(hasKeyPair(theirs));
    EXPECT_EQ(wrongGuess(), 0xE01063C0u + 5);

    // After both have gone, a process of its own finds everything.
    ASSERT_EQ(KSV_Finalize(), KSV_OK);
    EXPECT_TRUE(inAnotherProgram({"expect-tries", "5"}));
    EXPECT_TRUE(inAnotherProgram({"expect", "made here", std::to_string(ours)}));
    EXPECT_TRUE(inAnotherProgram({"expect", "made there", std::to_string(theirs)}));
}

// Writers that sign (and so hold reader connections), write, read back and
// keep closing and opening the store; the test process, which writes
// nothing meanwhile, then confirms every write they acknowledged.
TEST_F(SharedStoreTest, EveryWriteThatSeveralProcessesAcknowledgeIsInTheStore) {
    constexpr int kWriters = 4;
    constexpr int kRounds = 30;
    ASSERT_EQ(KSV_Finalize(), KSV_OK);
    const std::string acks = folder_ + "/acks";
    std::vector<pid_t> writers;
    for (int id = 1; id <= kWriters; ++id)
        writers.push_back(startAnotherProgram({"writer", std::to_string(id), std::to_string(kRounds), acks}));
    for (size_t i = 0; i < writers.size(); ++i) EXPECT_TRUE(finishedWell(writers[i])) << "writer " << i + 1;

    std::map<std::string, uint32_t> containers;
    std::map<uint32_t, std::string> lastData;
    std::ifstream lines(acks);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string kind;
        std::string name;
        uint32_t number = 0;
        if (line.starts_with("C ") && fields >> kind >> name >> number) {
            containers[name] = number;
        } else if (line.starts_with("D ") && fields >> kind >> number >> name) {
            lastData[number] = name;
        } else {
            ADD_FAILURE() << "unreadable line: " << line;
        }
    }
    EXPECT_EQ(containers.size(), size_t{kWriters} * kRounds);
    EXPECT_EQ(lastData.size(), size_t{kWriters});

    ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle_), KSV_OK);
    std::set<uint32_t> numbers{1};
    for (const auto &[name, number] : containers) {
        EXPECT_EQ(containerNumber(name), number) << name;
        EXPECT_TRUE(numbers.insert(number).second) << "container number " << number << " issued twice";
    }
    for (const auto &[id, name] : lastData) EXPECT_EQ(readData(dataPath(static_cast<uint8_t>(id))), bytesOf(name));
}

}  // namespace
}  // namespace softtoken_test
