// The PKCS#11 module under threads: sessions used in parallel, sessions
// closed and the module finalized while calls run in them, and one session
// shared by threads against the rule. Run under ThreadSanitizer too (label
// `thread`): what these tests assert is that every answer is one the call
// may give and every signature is the right key's; the sanitizers check the
// locking underneath.
#include "module_support.h"

#include "common/openssl.h"
#include "temp_store.h"

#include <kestrune.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace p11test;
constexpr char kPin[] = "123456";
constexpr int kThreads = 4;
const char *const kKeys[] = {"alpha", "beta"};



// The threads sign with CKM_SHA256_RSA_PKCS.
bool opensslVerifies(EVP_PKEY *key, const Bytes &message, const Bytes &signature) {
    return p11test::opensslVerifies(key, EVP_sha256(), message, signature);
}

// What one thread saw: the answers that were not the expected ones.
struct Findings {
    std::vector<std::string> problems;
    void add(const std::string &what, CK_RV rv) { problems.push_back(what + ": 0x" + std::to_string(rv)); }
};

// A token with the containers "alpha" and "beta", each holding a signature
// pair; the module initialized with the user logged in through an anchor
// session that stays open, so that closing the others keeps the login.
class ModuleThreadsTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        kestrune::testing::useFreshStore();
        ASSERT_EQ(TSCA_Format(1, 1), TS_OK);
        for (const char *name : kKeys) makePair(name);
    }

    static void makePair(const char *name) {
        ASSERT_EQ(TSCA_Login(KESTRUNE_PIN_USER, kPin), TS_OK);
        uint8_t pub[KESTRUNE_KEY_RECORD_SIZE], priv[KESTRUNE_KEY_RECORD_SIZE];
        DataBlob publicRecord{sizeof pub, pub}, privateRecord{sizeof priv, priv};
        ASSERT_EQ(TS_GenAsymmetricKey(name, &publicRecord, &privateRecord, 1024, 0, AT_SIGNATURE), TS_OK);
        ASSERT_EQ(TSCA_Logout(), TS_OK);
    }

    // The module's login is the library's: a pair made through the library
    // while the module's user is logged in needs no login of its own.
    static void makePairWhileLoggedIn(const char *name) {
        uint8_t pub[KESTRUNE_KEY_RECORD_SIZE], priv[KESTRUNE_KEY_RECORD_SIZE];
        DataBlob publicRecord{sizeof pub, pub}, privateRecord{sizeof priv, priv};
        ASSERT_EQ(TS_GenAsymmetricKey(name, &publicRecord, &privateRecord, 1024, 0, AT_SIGNATURE), TS_OK);
    }

    void SetUp() override {
        p11 = moduleFunctions();
        ASSERT_NE(p11, nullptr);
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        anchor = open();
        ASSERT_EQ(p11->C_Login(anchor, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(kPin)),
                               std::strlen(kPin)),
                  CKR_OK);
        for (size_t k = 0; k < std::size(kKeys); ++k) {
            privateKeys[k] = findKey(anchor, CKO_PRIVATE_KEY, kKeys[k]);
            publicKeys[k] = findKey(anchor, CKO_PUBLIC_KEY, kKeys[k]);
            opensslKeys[k] = opensslKey(attribute(anchor, publicKeys[k], CKA_MODULUS),
                                        attribute(anchor, publicKeys[k], CKA_PUBLIC_EXPONENT));
            ASSERT_NE(opensslKeys[k], nullptr);
        }
    }
    void TearDown() override { (void)p11->C_Finalize(nullptr); }

    CK_SESSION_HANDLE open() {
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        return session;
    }

    // The one object of `objectClass` labelled `label`, or 0; `rv` is the
    // first failed answer.
    CK_OBJECT_HANDLE findIn(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, const std::string &label,
                            CK_RV &rv) {
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                               {CKA_LABEL, const_cast<char *>(label.data()), label.size()}};
        CK_OBJECT_HANDLE found[4] = {};
        CK_ULONG count = 0;
        if ((rv = p11->C_FindObjectsInit(session, tmpl, 2)) != CKR_OK) return 0;
        if ((rv = p11->C_FindObjects(session, found, 4, &count)) != CKR_OK) return 0;
        if ((rv = p11->C_FindObjectsFinal(session)) != CKR_OK) return 0;
        return count == 1 ? found[0] : 0;
    }
    CK_OBJECT_HANDLE findKey(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, const std::string &label) {
        CK_RV rv = CKR_OK;
        const CK_OBJECT_HANDLE key = findIn(session, objectClass, label, rv);
        EXPECT_EQ(rv, CKR_OK);
        EXPECT_NE(key, 0u) << label;
        return key;
    }
    Bytes attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE query{type, nullptr, 0};
        EXPECT_EQ(p11->C_GetAttributeValue(session, object, &query, 1), CKR_OK);
        Bytes value(query.ulValueLen);
        query.pValue = value.data();
        EXPECT_EQ(p11->C_GetAttributeValue(session, object, &query, 1), CKR_OK);
        return value;
    }

    // C_SignInit and C_Sign of `message` with key `k`: the signature, or
    // empty with `rv` the failed answer.
    Bytes sign(CK_SESSION_HANDLE session, size_t k, const Bytes &message, CK_RV &rv) {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        if ((rv = p11->C_SignInit(session, &mechanism, privateKeys[k])) != CKR_OK) return {};
        Bytes signature(128);
        CK_ULONG length = signature.size();
        rv = p11->C_Sign(session, const_cast<uint8_t *>(message.data()), message.size(), signature.data(), &length);
        if (rv != CKR_OK || length != signature.size()) return {};
        return signature;
    }
    CK_RV verify(CK_SESSION_HANDLE session, size_t k, const Bytes &message, const Bytes &signature) {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        if (const CK_RV rv = p11->C_VerifyInit(session, &mechanism, publicKeys[k]); rv != CKR_OK) return rv;
        return p11->C_Verify(session, const_cast<uint8_t *>(message.data()), message.size(),
                             const_cast<uint8_t *>(signature.data()), signature.size());
    }

    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_SESSION_HANDLE anchor = 0;
    CK_OBJECT_HANDLE privateKeys[std::size(kKeys)] = {};
    CK_OBJECT_HANDLE publicKeys[std::size(kKeys)] = {};
    kestrune::common::EvpPkeyPtr opensslKeys[std::size(kKeys)];
};

Bytes messageOf(int thread, int round) {
    const std::string text = "thread " + std::to_string(thread) + " round " + std::to_string(round);
    return Bytes(text.begin(), text.end());
}

// Waits until `done` holds; false if it did not within a deadline that only
// a fault reaches.
template <typename Done>
bool waitFor(Done &&done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

void expectNoProblems(const std::vector<Findings> &findings) {
    for (size_t t = 0; t < findings.size(); ++t)
        for (const std::string &problem : findings[t].problems) ADD_FAILURE() << "thread " << t << ": " << problem;
}

// Each thread opens a session, signs with its key, verifies through the
// module, searches, and closes, round after round: every answer is CKR_OK
// and every signature is the key's the thread asked for.
TEST_F(ModuleThreadsTest, SessionsOfThreadsSignVerifySearchAndCloseInParallel) {
    constexpr int kRounds = 25;
    std::vector<Findings> findings(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Findings &mine = findings[size_t(t)];
            const size_t k = size_t(t) % std::size(kKeys);
            for (int round = 0; round < kRounds; ++round) {
                const CK_SESSION_HANDLE session = open();
                const Bytes message = messageOf(t, round);
                CK_RV rv = CKR_OK;
                const Bytes signature = sign(session, k, message, rv);
                if (signature.empty()) mine.add("sign", rv);
                else if (!opensslVerifies(opensslKeys[k].get(), message, signature))
                    mine.add("signature of another key", 0);
                else if ((rv = verify(session, k, message, signature)) != CKR_OK)
                    mine.add("verify", rv);
                const CK_OBJECT_HANDLE found = findIn(session, CKO_PUBLIC_KEY, kKeys[k], rv);
                if (rv != CKR_OK) mine.add("find", rv);
                else if (found != publicKeys[k]) mine.add("found another object", CK_RV(found));
                if ((rv = p11->C_CloseSession(session)) != CKR_OK) mine.add("close", rv);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    expectNoProblems(findings);
    // The anchor kept the login through every close.
    CK_SESSION_INFO info{};
    ASSERT_EQ(p11->C_GetSessionInfo(anchor, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
}

// A session closed by another thread while a thread signs in it: each of the
// signer's calls either succeeds with a right signature or finds the session
// gone, and once gone it stays gone.
TEST_F(ModuleThreadsTest, ASessionClosedUnderARunningSignerEndsCleanly) {
    constexpr int kSignaturesBeforeClose = 3;
    std::vector<CK_SESSION_HANDLE> sessions(kThreads);
    for (CK_SESSION_HANDLE &session : sessions) session = open();
    std::vector<Findings> findings(kThreads);
    std::vector<std::atomic<int>> signed_(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Findings &mine = findings[size_t(t)];
            const size_t k = size_t(t) % std::size(kKeys);
            bool gone = false;
            // Ends once the session is found closed (the deadline, which only
            // a fault reaches, keeps a fault from spinning for ever).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
            for (int round = 0; !gone && std::chrono::steady_clock::now() < deadline; ++round) {
                const Bytes message = messageOf(t, round);
                CK_RV rv = CKR_OK;
                const Bytes signature = sign(sessions[size_t(t)], k, message, rv);
                if (!signature.empty()) {
                    if (!opensslVerifies(opensslKeys[k].get(), message, signature))
                        mine.add("signature of another key", 0);
                    signed_[size_t(t)].fetch_add(1);
                } else if (rv == CKR_SESSION_HANDLE_INVALID) {
                    gone = true;
                } else {
                    mine.add("sign", rv);
                    signed_[size_t(t)].fetch_add(1);  // the closer must not wait on a failing signer
                }
            }
            if (!gone) mine.add("the session never went", 0);
            CK_SESSION_INFO info{};
            if (const CK_RV rv = p11->C_GetSessionInfo(sessions[size_t(t)], &info); rv != CKR_SESSION_HANDLE_INVALID)
                mine.add("a closed session answers", rv);
        });
    }
    // Each session is closed once its signer is under way.
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(waitFor([&] { return signed_[size_t(t)].load() >= kSignaturesBeforeClose; }));
        EXPECT_EQ(p11->C_CloseSession(sessions[size_t(t)]), CKR_OK);
    }
    for (std::thread &thread : threads) thread.join();
    expectNoProblems(findings);
}

// Threads that share one session break PKCS#11's rule; the module runs
// their calls one at a time, so every answer is one a single thread could
// get in some order and every signature made is right.
TEST_F(ModuleThreadsTest, ThreadsSharingOneSessionAreServedOneAtATime) {
    constexpr int kRounds = 25;
    const CK_SESSION_HANDLE shared = open();
    std::vector<Findings> findings(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Findings &mine = findings[size_t(t)];
            for (int round = 0; round < kRounds; ++round) {
                const Bytes message = messageOf(t, round);
                CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
                // Another thread's operation may be running in the session,
                // or may have been ended by this thread's C_Sign.
                const CK_RV init = p11->C_SignInit(shared, &mechanism, privateKeys[0]);
                if (init != CKR_OK && init != CKR_OPERATION_ACTIVE) mine.add("sign init", init);
                Bytes signature(128);
                CK_ULONG length = signature.size();
                const CK_RV rv = p11->C_Sign(shared, const_cast<uint8_t *>(message.data()), message.size(),
                                             signature.data(), &length);
                if (rv == CKR_OK) {
                    if (length != 128 || !opensslVerifies(opensslKeys[0].get(), message, signature))
                        mine.add("a wrong signature", 0);
                } else if (rv != CKR_OPERATION_NOT_INITIALIZED) {
                    mine.add("sign", rv);
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    expectNoProblems(findings);
    // The session is whole: an operation started now runs to its end.
    CK_RV rv = CKR_OK;
    const Bytes message = messageOf(0, 0);
    (void)p11->C_SignFinal(shared, nullptr, nullptr);  // ends an operation left begun
    const Bytes signature = sign(shared, 1, message, rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_TRUE(opensslVerifies(opensslKeys[1].get(), message, signature));
}

// C_Finalize while threads sign: it returns once the calls running in the
// sessions are done; the signers then see the module finalized, and after a
// new C_Initialize the token signs again.
TEST_F(ModuleThreadsTest, FinalizeWaitsForTheCallsRunningInSessions) {
    constexpr int kSignaturesBeforeFinalize = 2;
    std::vector<CK_SESSION_HANDLE> sessions(kThreads);
    for (CK_SESSION_HANDLE &session : sessions) session = open();
    std::vector<Findings> findings(kThreads);
    std::vector<std::atomic<int>> signed_(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Findings &mine = findings[size_t(t)];
            const size_t k = size_t(t) % std::size(kKeys);
            bool ended = false;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
            for (int round = 0; !ended && std::chrono::steady_clock::now() < deadline; ++round) {
                const Bytes message = messageOf(t, round);
                CK_RV rv = CKR_OK;
                const Bytes signature = sign(sessions[size_t(t)], k, message, rv);
                if (!signature.empty() && !opensslVerifies(opensslKeys[k].get(), message, signature))
                    mine.add("signature of another key", 0);
                // A call running when C_Finalize came is done before the
                // finalize logs out: it cannot fail for want of the login.
                if (rv == CKR_CRYPTOKI_NOT_INITIALIZED || rv == CKR_SESSION_HANDLE_INVALID) ended = true;
                else if (rv != CKR_OK) mine.add("sign", rv);
                signed_[size_t(t)].fetch_add(1);
            }
            if (!ended) mine.add("the module never went", 0);
        });
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_TRUE(waitFor([&] { return signed_[size_t(t)].load() >= kSignaturesBeforeFinalize; }));
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    for (std::thread &thread : threads) thread.join();
    expectNoProblems(findings);

    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE session = open();
    ASSERT_EQ(p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(kPin)),
                           std::strlen(kPin)),
              CKR_OK);
    CK_RV rv = CKR_OK;
    const Bytes message = messageOf(0, 0);
    const Bytes signature = sign(session, 0, message, rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_TRUE(opensslVerifies(opensslKeys[0].get(), message, signature));
}

// Key pairs made in one session while others search the token and sign:
// the handles C_GenerateKeyPair answers sign at once (a search that read the
// token before the pair was made never puts an older table back over it),
// every search finds the pairs made before it began, and the other
// sessions' signatures go on.
TEST_F(ModuleThreadsTest, SearchesAndKeyPairsMadeMeanwhileStayInStep) {
    constexpr int kPairs = 4;
    std::atomic<int> made{0};
    std::atomic<bool> done{false};
    std::vector<Findings> findings(kThreads);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        Findings &mine = findings[0];
        CK_SESSION_HANDLE session = 0;
        if (const CK_RV rv = p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
            rv != CKR_OK)
            mine.add("open", rv);
        for (int i = 0; i < kPairs; ++i) {
            const std::string label = "made-" + std::to_string(i);
            CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
            CK_ULONG bits = 1024;
            CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                  {CKA_LABEL, const_cast<char *>(label.data()), label.size()}};
            CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
            if (const CK_RV rv = p11->C_GenerateKeyPair(session, &mechanism, pub, 2, nullptr, 0, &publicKey, &privateKey);
                rv != CKR_OK) {
                mine.add("generate " + label, rv);
                continue;
            }
            made.store(i + 1);
            CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
            if (const CK_RV rv = p11->C_SignInit(session, &sha256, privateKey); rv != CKR_OK) {
                mine.add("sign init with " + label, rv);
                continue;
            }
            const Bytes message = messageOf(0, i);
            Bytes signature(128);
            CK_ULONG length = signature.size();
            if (const CK_RV rv = p11->C_Sign(session, const_cast<uint8_t *>(message.data()), message.size(),
                                             signature.data(), &length);
                rv != CKR_OK)
                mine.add("sign with " + label, rv);
        }
        done.store(true);
    });
    for (int t = 1; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Findings &mine = findings[size_t(t)];
            const CK_SESSION_HANDLE session = open();
            // Until the pairs are made, however long a loaded or instrumented
            // machine takes to make them; the deadline only a fault reaches.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
            for (int round = 0; !done.load() && std::chrono::steady_clock::now() < deadline; ++round) {
                CK_RV rv = CKR_OK;
                if (t == 1) {  // signs with a key that was there all along
                    if (sign(session, 0, messageOf(t, round), rv).empty()) mine.add("sign", rv);
                    continue;
                }
                const int before = made.load();
                for (int i = 0; i < before; ++i) {
                    if (findIn(session, CKO_PRIVATE_KEY, "made-" + std::to_string(i), rv) == 0)
                        mine.add("search for made-" + std::to_string(i), rv);
                }
                if (before == 0) (void)findIn(session, CKO_PRIVATE_KEY, "made-0", rv);
            }
            if (!done.load()) mine.add("the pairs were never all made", 0);
        });
    }
    for (std::thread &thread : threads) thread.join();
    expectNoProblems(findings);
}

// The signature path asks the object table nothing new: a key destroyed
// behind the module's back (here through the library, as another process
// would) is refused by the token through its old handle, also once a new
// container has been made since, and its handle is gone at the next search.
TEST_F(ModuleThreadsTest, AKeyDestroyedBehindTheModuleIsNotSignedWith) {
    makePairWhileLoggedIn("gamma");
    CK_RV rv = CKR_OK;
    const CK_OBJECT_HANDLE gamma = findIn(anchor, CKO_PRIVATE_KEY, "gamma", rv);
    ASSERT_EQ(rv, CKR_OK);
    ASSERT_NE(gamma, 0u);
    ASSERT_EQ(TS_DestroyContainer("gamma"), TS_OK);
    makePairWhileLoggedIn("delta");

    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    const Bytes message = messageOf(0, 0);
    // The handle was valid at the last search: the operation starts, and
    // the token refuses the key.
    ASSERT_EQ(p11->C_SignInit(anchor, &mechanism, gamma), CKR_OK);
    Bytes signature(128);
    CK_ULONG length = signature.size();
    EXPECT_NE(p11->C_Sign(anchor, const_cast<uint8_t *>(message.data()), message.size(), signature.data(), &length),
              CKR_OK);
    EXPECT_EQ(findIn(anchor, CKO_PRIVATE_KEY, "gamma", rv), 0u);
    EXPECT_EQ(p11->C_SignInit(anchor, &mechanism, gamma), CKR_KEY_HANDLE_INVALID);
}

}  // namespace
