// Threads of one process signing with the login's cached key while another
// thread regenerates the key and logs out and in again: every answer is a
// signature of the key of the moment or "not logged in", and nothing races
// (run under ThreadSanitizer with the tests labelled thread).
#include "token_fixture.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace softtoken_test {
namespace {

const Bytes kDigest = bytesOf("0123456789abcdefghij0123456789abcde");  // 35 bytes, as a DigestInfo

class SigningThreadsTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        format();
        ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
        uint32_t number = 0;
        ASSERT_EQ(createContainer("keys", number), KSV_OK);
        ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, number, KSV_KIND_SIGNATURE_PRIVATE, &private_), KSV_OK);
        ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, number, KSV_KIND_SIGNATURE_PUBLIC, &public_), KSV_OK);
        ASSERT_EQ(KSV_GenKeyPair(handle_, &private_, 1024, 0), KSV_OK);
    }

    KSV_ObjectPath private_{};
    KSV_ObjectPath public_{};
};

TEST_F(SigningThreadsTest, SignersSeeEveryKeyChangeAndLogoutOfAnotherThread) {
    constexpr int kSigners = 4;
    constexpr int kSignatures = 40;
    std::atomic<bool> changing{true};
    std::vector<int> unexpected(kSigners, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kSigners; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSignatures || changing.load(); ++i) {
                uint32_t handle = 0;
                if (KSV_Connect(KSV_CONNECT_FLAGS, &handle) != KSV_OK) {
                    ++unexpected[t];
                    continue;
                }
                uint8_t out[128];
                uint32_t len = sizeof out;
                const uint32_t status = KSV_PriEnc(handle, &private_, nullptr, 0, kDigest.data(),
                                                   static_cast<uint32_t>(kDigest.size()), out, &len);
                if (status != KSV_OK && status != KSV_E_NOT_LOGGED_IN) ++unexpected[t];
                if (status == KSV_OK && len != sizeof out) ++unexpected[t];
                if (KSV_Disconnect(handle, 0) != KSV_OK) ++unexpected[t];
            }
        });
    }
    threads.emplace_back([&] {
        uint32_t handle = 0;
        ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle), KSV_OK);
        const auto *pin = reinterpret_cast<const uint8_t *>(kPin.data());
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(KSV_GenKeyPair(handle, &private_, 1024, 0), KSV_OK);
            EXPECT_EQ(KSV_Logout(handle, &app_, KSV_PIN_USER), KSV_OK);
            EXPECT_EQ(KSV_Login(handle, &app_, KSV_PIN_USER, pin, static_cast<uint32_t>(kPin.size())), KSV_OK);
        }
        changing.store(false);
        EXPECT_EQ(KSV_Disconnect(handle, 0), KSV_OK);
    });
    for (auto &thread : threads) thread.join();
    for (int t = 0; t < kSigners; ++t) EXPECT_EQ(unexpected[t], 0) << t;

    // The key the signers end with is the last one generated.
    uint8_t signature[128];
    uint32_t len = sizeof signature;
    ASSERT_EQ(KSV_PriEnc(handle_, &private_, nullptr, 0, kDigest.data(), static_cast<uint32_t>(kDigest.size()),
                         signature, &len),
              KSV_OK);
    uint8_t recovered[128];
    uint32_t recoveredLen = sizeof recovered;
    ASSERT_EQ(KSV_PubDec(handle_, &public_, nullptr, 0, signature, len, recovered, &recoveredLen), KSV_OK);
    EXPECT_EQ(Bytes(recovered, recovered + recoveredLen), kDigest);
}

TEST_F(SigningThreadsTest, EverySignatureBegunAfterAnotherProgramBlockedThePinIsRefused) {
    constexpr int kSigners = 4;
    std::atomic<bool> blocked{false};
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> late(kSigners);    // signed although begun after the block had returned
    std::vector<std::atomic<int>> before(kSigners);  // made before it, so the counter vouched for the key
    std::vector<std::thread> threads;
    for (int t = 0; t < kSigners; ++t) {
        threads.emplace_back([&, t] {
            while (!stop.load()) {
                const bool afterBlock = blocked.load();
                uint32_t handle = 0;
                if (KSV_Connect(KSV_CONNECT_FLAGS, &handle) != KSV_OK) continue;
                uint8_t out[128];
                uint32_t len = sizeof out;
                const uint32_t status = KSV_PriEnc(handle, &private_, nullptr, 0, kDigest.data(),
                                                   static_cast<uint32_t>(kDigest.size()), out, &len);
                (void)KSV_Disconnect(handle, 0);
                if (status == KSV_OK) ++(afterBlock ? late[t] : before[t]);
            }
        });
    }
    // Let every signer make a few signatures first.
    while (true) {
        int fewest = 1 << 30;
        for (int t = 0; t < kSigners; ++t) fewest = std::min(fewest, before[t].load());
        if (fewest >= 3) break;
        std::this_thread::yield();
    }
    std::string actor = KSV_SOFT_ACTOR;
    std::string action = "block";
    char *argv[] = {actor.data(), action.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, actor.c_str(), nullptr, nullptr, argv, environ), 0);
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    blocked.store(true);
    ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.store(true);
    for (auto &thread : threads) thread.join();
    for (int t = 0; t < kSigners; ++t) EXPECT_EQ(late[t].load(), 0) << t;
}

}  // namespace
}  // namespace softtoken_test
