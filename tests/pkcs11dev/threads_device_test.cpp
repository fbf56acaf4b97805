// Several threads of one process on the device at once: each with
// connections of its own, sharing the process's login and key cache.
#include "softhsm_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace p11test {
namespace {

using ThreadsTest = DeviceTest;

TEST_F(ThreadsTest, ThreadsSignReadAndWriteSideBySide) {
    format();
    ASSERT_EQ(loginUser(), KSV_OK);
    const uint32_t container = createContainer("shared");
    const KSV_ObjectPath privatePath = keyPath(container, KSV_KIND_SIGNATURE_PRIVATE);
    ASSERT_EQ(KSV_GenKeyPair(handle_, &privatePath, 1024, 0), KSV_OK);

    constexpr int kThreads = 4;
    constexpr int kRounds = 15;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const KSV_ObjectPath file = dataPath(static_cast<uint8_t>(0x20 + t));
            for (int round = 0; round < kRounds; ++round) {
                uint32_t handle = 0;
                if (KSV_Connect(KSV_CONNECT_FLAGS, &handle) != KSV_OK) {
                    ++failures;
                    continue;
                }
                uint8_t in[20] = {static_cast<uint8_t>(t), static_cast<uint8_t>(round)};
                uint8_t out[128];
                uint32_t len = sizeof out;
                if (KSV_PriEnc(handle, &privatePath, nullptr, 0, in, sizeof in, out, &len) != KSV_OK || len != 128)
                    ++failures;
                const uint8_t value[2] = {static_cast<uint8_t>(t), static_cast<uint8_t>(round)};
                if (KSV_WriteData(handle, &file, value, 2, 0, 1) != KSV_OK) ++failures;
                uint8_t back[2] = {};
                len = 2;
                if (KSV_ReadData(handle, &file, back, &len) != KSV_OK || back[0] != value[0] || back[1] != value[1])
                    ++failures;
                uint8_t random[8];
                if (KSV_GenRandom(handle, random, sizeof random) != KSV_OK) ++failures;
                if (KSV_Disconnect(handle, 0) != KSV_OK) ++failures;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// What the signers use: the key's path and what it gives for the fixed
// input, published anew by the writer after each format.
struct KeyUse {
    KSV_ObjectPath path{};
    Bytes signature;
    Bytes cipherText;
};

constexpr uint8_t kInput[20] = {'t', 'h', 'r', 'e', 'a', 'd', 's'};

uint32_t sign(uint32_t handle, const KSV_ObjectPath &path, Bytes &out) {
    out.assign(128, 0);
    uint32_t len = 128;
    const uint32_t status = KSV_PriEnc(handle, &path, nullptr, 0, kInput, sizeof kInput, out.data(), &len);
    out.resize(status == KSV_OK ? len : 0);
    return status;
}

uint32_t decrypt(uint32_t handle, const KSV_ObjectPath &path, const Bytes &in, Bytes &out) {
    out.assign(128, 0);
    uint32_t len = 128;
    const uint32_t status =
        KSV_PriDec(handle, &path, nullptr, 0, in.data(), static_cast<uint32_t>(in.size()), out.data(), &len);
    out.resize(status == KSV_OK ? len : 0);
    return status;
}

// Signers and decrypters in several threads, each with a connection per
// round, while another thread logs out and in and formats the token under
// them. Every answer is the key's own result or a refusal; one that starts
// after a logout returned and ends before the next login began is refused;
// no answer comes from another key.
class SignersUnderChangeTest : public DeviceTest {
protected:
    static constexpr int kThreads = 6;
    static constexpr auto kGuard = std::chrono::seconds(60);

    // A container and a key pair on the token as it is now, under the
    // user's login, and what that key gives.
    void makeKey(const char *container) {
        ASSERT_EQ(loginUser(), KSV_OK);
        KeyUse use;
        use.path = keyPath(createContainer(container), KSV_KIND_SIGNATURE_PRIVATE);
        ASSERT_EQ(KSV_GenKeyPair(handle_, &use.path, 1024, 0), KSV_OK);
        ASSERT_EQ(sign(handle_, use.path, use.signature), KSV_OK);
        use.cipherText.assign(128, 0);
        uint32_t len = 128;
        ASSERT_EQ(KSV_PubEnc(handle_, &use.path, nullptr, 0, kInput, sizeof kInput, use.cipherText.data(), &len),
                  KSV_OK);
        std::lock_guard lock(mutex_);
        use_ = use;
        ++epoch_;
    }

    KeyUse current(int &epoch) {
        std::lock_guard lock(mutex_);
        epoch = epoch_;
        return use_;
    }

    // Waits until every thread has had a success in this epoch (or, logged
    // out, a round of refusals); false at the guard.
    bool awaitRounds(bool successes) {
        const auto &counter = successes ? successes_ : refusals_;
        const int from = counter.load();
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (counter.load() < from + 4 * kThreads) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }

    void runSigner(int thread) {
        for (int round = 0; !done_.load(); ++round) {
            uint32_t handle = 0;
            if (const uint32_t status = KSV_Connect(KSV_CONNECT_FLAGS, &handle); status != KSV_OK) {
                unexpected(status, "connect");
                continue;
            }
            int epoch = 0;
            const KeyUse use = current(epoch);
            const bool decrypting = (thread + round) % 2 == 1;
            const uint64_t before = loggedOut_.load();
            Bytes out;
            const uint32_t status =
                decrypting ? decrypt(handle, use.path, use.cipherText, out) : sign(handle, use.path, out);
            const uint64_t after = loggedOut_.load();
            const Bytes expected = decrypting ? Bytes(kInput, kInput + sizeof kInput) : use.signature;
            if (status == KSV_OK) {
                if (out != expected) ++wrong_;
                // A success while logged out throughout: the logout did not stop it.
                if (before == after && before % 2 == 1) ++wrong_;
                int now = 0;
                (void)current(now);
                if (now == epoch) ++successes_;
            } else if (status == KSV_E_NOT_LOGGED_IN || status == KSV_E_FILE_NOT_FOUND) {
                ++refusals_;
            } else {
                unexpected(status, decrypting ? "decrypt" : "sign");
            }
            if (const uint32_t closed = KSV_Disconnect(handle, 0); closed != KSV_OK) unexpected(closed, "disconnect");
        }
    }

    void unexpected(uint32_t status, const char *what) {
        std::lock_guard lock(mutex_);
        failures_.push_back(std::string(what) + " " + std::to_string(status));
    }

    // Logs out, sees the signers refused, and logs in again. loggedOut_ is
    // odd from the logout's return to the start of the next login.
    void logoutAndBack() {
        ASSERT_EQ(logout(), KSV_OK);
        ++loggedOut_;
        EXPECT_TRUE(awaitRounds(false));
        ++loggedOut_;
        ASSERT_EQ(loginUser(), KSV_OK);
        EXPECT_TRUE(awaitRounds(true));
    }

    std::mutex mutex_;
    KeyUse use_;
    int epoch_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> loggedOut_{0};
    std::atomic<int> successes_{0};
    std::atomic<int> refusals_{0};
    std::atomic<int> wrong_{0};
    std::vector<std::string> failures_;
};

TEST_F(SignersUnderChangeTest, ALogoutOrFormatStopsEveryThreadAndNoAnswerComesFromAnotherKey) {
    format();
    ASSERT_NO_FATAL_FAILURE(makeKey("first"));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([this, t] { runSigner(t); });
    [&] {
        ASSERT_TRUE(awaitRounds(true));
        for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(logoutAndBack());
        // A format ends the login and every key; a new key in a new
        // container takes over.
        ASSERT_NO_FATAL_FAILURE(format());
        ++loggedOut_;
        ASSERT_TRUE(awaitRounds(false));
        ++loggedOut_;
        ASSERT_NO_FATAL_FAILURE(makeKey("second"));
        ASSERT_TRUE(awaitRounds(true));
        ASSERT_NO_FATAL_FAILURE(logoutAndBack());
    }();
    done_ = true;
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(wrong_.load(), 0);
    EXPECT_TRUE(failures_.empty()) << failures_.front();
}

// The child's answer: 0 when its signature (on a session of its own) was the
// key's or a refusal and its logout came back, 1 for another signature.
int signInChild(const KSV_ObjectPath &path, const Bytes &expected, const KSV_ObjectPath &app) {
    uint32_t handle = 0;
    if (KSV_Connect(KSV_CONNECT_FLAGS, &handle) != KSV_OK) return 0;
    Bytes out;
    const uint32_t status = sign(handle, path, out);
    if (status == KSV_OK && out != expected) return 1;
    (void)KSV_Logout(handle, &app, KSV_PIN_USER);
    return 0;
}

// waitpid with a guard: false (the child killed) when it has not ended in time.
bool awaitChild(pid_t child, int &code) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            (void)::waitpid(child, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

// A process forked while its threads sign: the child finds the device
// free (no operation of a thread it does not have holds it) and signs on
// sessions of its own; the parent's threads go on.
TEST_F(ThreadsTest, AChildForkedWhileThreadsSignSignsAndLogsOut) {
    format();
    ASSERT_EQ(loginUser(), KSV_OK);
    const KSV_ObjectPath path = keyPath(createContainer("forked"), KSV_KIND_SIGNATURE_PRIVATE);
    ASSERT_EQ(KSV_GenKeyPair(handle_, &path, 1024, 0), KSV_OK);
    Bytes expected;
    ASSERT_EQ(sign(handle_, path, expected), KSV_OK);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!done.load()) {
                uint32_t handle = 0;
                if (KSV_Connect(KSV_CONNECT_FLAGS, &handle) != KSV_OK) {
                    ++wrong;
                    continue;
                }
                Bytes out;
                if (sign(handle, path, out) != KSV_OK || out != expected) ++wrong;
                (void)KSV_Disconnect(handle, 0);
            }
        });
    }
    for (int i = 0; i < 5; ++i) {
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) ::_exit(signInChild(path, expected, app_));
        int code = -1;
        EXPECT_TRUE(awaitChild(child, code)) << "the child hung";
        EXPECT_EQ(code, 0);
    }
    done = true;
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace p11test
