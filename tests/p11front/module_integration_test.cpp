// The PKCS#11 module as an application sees it: loaded with dlopen, driven
// through its function list on a fresh software token.
#include "module_support.h"

#include "child_process.h"
#include "common/openssl.h"
#include "temp_store.h"

#include <kestrune.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace p11test;
// Drives a PKCS#11 module through its function list and checks its answers against two outside
// witnesses: the token library's own TSCA_ and TS_ calls, and OpenSSL. The fixture formats a token
// once per suite and initializes the module once per test, so sessions and logins end with a test
// while containers and files stay on the token for the next one. Tests find objects by class and
// label, start an operation on a handle and compare the return codes, often in tables of cases.
// The one PIN below serves the library's logins and the module's user and SO logins alike.
constexpr char kPin[] = "123456";



// A formatted token holding the container "alpha" with a signature pair,
// and the module initialized; each test ends with the module finalized.
class ModuleTest : public ::testing::Test {
public:
    // Runs once for each suite, not for each test. StateTableTest inherits it and so gets a newly
    // formatted token of its own, with its own "alpha". The order matters: the store is chosen
    // before the format, and the pair is made on the token just formatted.
    static void SetUpTestSuite() {
        kestrune::testing::useFreshStore();
        ASSERT_EQ(TSCA_Format(1, 1), TS_OK);
        makePair("alpha");
    }

    // Makes the pair through the token library and not through the module, so a test can let a
    // container appear behind the module's back. Calling it twice with one name and two key specs
    // puts two pairs into one container, which the test of "duo" relies on.
    static void makePair(const char *name, uint32_t keySpec = AT_SIGNATURE) {
        ASSERT_EQ(TSCA_Login(KESTRUNE_PIN_USER, kPin), TS_OK);
        // The call hands back the two key records, but nothing reads them: the tests look at the
        // new key through the module's attributes instead.
        uint8_t pub[KESTRUNE_KEY_RECORD_SIZE], priv[KESTRUNE_KEY_RECORD_SIZE];
        DataBlob publicRecord{sizeof pub, pub}, privateRecord{sizeof priv, priv};
        // The pair has 1024 bits, which is where the lengths in the tests come from: 1024 / 8 =
        // 128 bytes for a modulus, a signature or a ciphertext.
        ASSERT_EQ(TS_GenAsymmetricKey(name, &publicRecord, &privateRecord, 1024, 0, keySpec), TS_OK);
        // The "beta" case calls this while a module session is logged in and afterwards still
        // finds a private key through that session, so the library's logout must not end the
        // module's login.
        ASSERT_EQ(TSCA_Logout(), TS_OK);
    }

    // The function list is checked before its first use, and with ASSERT, because the line after
    // it calls through the pointer. A test therefore starts with an initialized module, no session
    // and nobody logged in.
    void SetUp() override {
        p11 = moduleFunctions();
        ASSERT_NE(p11, nullptr);
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    }
    // Tests leave their sessions open and count on this call to end them, together with the login.
    // The answer is ignored because a test may stop at a failed check while the module is
    // finalized.
    void TearDown() override { (void)p11->C_Finalize(nullptr); }

    // Opens a session on slot 0, read-only unless the caller adds CKF_RW_SESSION.
    // CKF_SERIAL_SESSION has to be among the flags: opening with flags of 0 is refused as a
    // parallel session. The check is an EXPECT because ASSERT needs a function that returns void.
    CK_SESSION_HANDLE open(CK_FLAGS flags = CKF_SERIAL_SESSION) {
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(p11->C_OpenSession(0, flags, nullptr, nullptr, &session), CKR_OK);
        return session;
    }
    // Returns the code unchecked, so that tables can also expect a refusal. The length comes from
    // strlen, so a PIN with a zero byte inside cannot be passed this way; the PIN test calls
    // C_Login directly for that.
    CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user = CKU_USER, const char *pin = kPin) {
        return p11->C_Login(session, user, pinText(pin), std::strlen(pin));
    }

    // Runs one whole search: init, one fetch, final. The final call is needed so that the session
    // can begin another search. The template is taken by value because the C interface wants a
    // pointer to non-const; its entries still point at the caller's variables, which must outlive
    // the call.
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> tmpl) {
        EXPECT_EQ(p11->C_FindObjectsInit(session, tmpl.data(), tmpl.size()), CKR_OK);
        // There is room for 16 handles and a single fetch, so a token with more matches would have
        // the rest left out without notice. Keep the number of matching objects in a test below
        // that.
        std::vector<CK_OBJECT_HANDLE> found(16);
        CK_ULONG count = 0;
        EXPECT_EQ(p11->C_FindObjects(session, found.data(), found.size(), &count), CKR_OK);
        EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
        // Cuts the vector down to the handles really written, so that an empty result means that
        // nothing matched.
        found.resize(count);
        return found;
    }
    // Finds the one object of a class and label; the tests use it for certificates and data
    // objects as well as keys. No match and several matches are both reported as failures, and the
    // return value is then CK_INVALID_HANDLE or the first match. Two pairs in one container share
    // a label and need find() instead.
    CK_OBJECT_HANDLE findKey(CK_SESSION_HANDLE session, CK_OBJECT_CLASS keyClass, const std::string &label) {
        // The label is passed with its length and without a terminating zero, since an attribute
        // value is counted bytes. The cast only satisfies the structure's non-const pointer.
        std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                          {CKA_LABEL, const_cast<char *>(label.data()), label.size()}};
        const auto found = find(session, tmpl);
        EXPECT_EQ(found.size(), 1u) << label;
        return found.empty() ? CK_INVALID_HANDLE : found[0];
    }
    // Reads one attribute in two calls: the first, with a null pointer, asks for the length, and
    // the second fills a buffer of that size. It is meant for attributes the object answers; where
    // a refusal is expected the tests call C_GetAttributeValue themselves.
    Bytes attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE query{type, nullptr, 0};
        EXPECT_EQ(p11->C_GetAttributeValue(session, object, &query, 1), CKR_OK);
        Bytes value(query.ulValueLen);
        // Only the pointer changes between the two calls: ulValueLen still holds the length from
        // the first and now states the size of the buffer.
        query.pValue = value.data();
        EXPECT_EQ(p11->C_GetAttributeValue(session, object, &query, 1), CKR_OK);
        return value;
    }
    CK_FLAGS tokenFlags() {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(p11->C_GetTokenInfo(0, &info), CKR_OK);
        return info.flags;
    }
    // Asks the token library and not the module, so the module's own view of the PIN counter is
    // not what is being trusted when a test checks that a try was or was not spent.
    static uint32_t triesLeft() {
        uint32_t tries = 0;
        EXPECT_EQ(TSCA_GetDeviceStatus(KESTRUNE_STATUS_PIN_TRIES, &tries), TS_OK);
        return tries;
    }

    // The private key of "alpha", found in a user session of its own.
    CK_OBJECT_HANDLE alphaPrivateKey() {
        // The login has to come before the search, because private keys are not shown to a public
        // session.
        const CK_SESSION_HANDLE session = open();
        EXPECT_EQ(login(session), CKR_OK);
        const CK_OBJECT_HANDLE key = findKey(session, CKO_PRIVATE_KEY, "alpha");
        // Ends the login along with the session. The handle is kept and used later in states where
        // the user is not logged in, where the module is expected to answer with the login's
        // refusal and not to call the handle unknown.
        EXPECT_EQ(p11->C_CloseAllSessions(0), CKR_OK);
        return key;
    }

    // Set by SetUp. The members are public because the calls of the state table are free functions
    // and lambdas that receive the fixture from outside.
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    // This handle and the public one are filled in only by the state table test. GoogleTest builds
    // a new fixture object for each test, so elsewhere they stay invalid.
    CK_OBJECT_HANDLE alphaPrivate = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE alphaPublic = CK_INVALID_HANDLE;
};

// ---- Session and login states ----------------------------------------------

enum class State { noSession, roPublic, rwPublic, roUser, rwUser, rwSo };

// One row of the state table: the state to enter, one call made in it, and the code it must
// answer. The call is a std::function so that named functions and lambdas can stand side by side,
// and it receives the fixture for its login helper and the handles of "alpha".
struct StateCase {
    const char *name;
    State state;
    std::function<CK_RV(ModuleTest &, CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE)> call;
    CK_RV expected;
};

// Adds to the fixture the step that brings the module into a named state. As a suite of its own it
// works on a separate token, so what the other tests leave behind cannot disturb the table.
class StateTableTest : public ModuleTest {
protected:
    // Opens a session in the wanted state and returns its handle. It expects to start with no
    // session open: a login belongs to the whole token, and a read-only session left over would
    // make the SO login fail with CKR_SESSION_READ_ONLY_EXISTS.
    CK_SESSION_HANDLE enter(State state) {
        switch (state) {
        // A handle that was not opened, for the rows that expect CKR_SESSION_HANDLE_INVALID.
        case State::noSession: return 999;
        case State::roPublic: return open();
        case State::rwPublic: return open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
        case State::roUser: {
            const CK_SESSION_HANDLE s = open();
            EXPECT_EQ(login(s), CKR_OK);
            return s;
        }
        case State::rwUser: {
            const CK_SESSION_HANDLE s = open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
            EXPECT_EQ(login(s), CKR_OK);
            return s;
        }
        // The SO has a read-write state only: the table itself expects an SO login beside a
        // read-only session to be refused, and a read-only session beside a logged-in SO too.
        case State::rwSo: {
            const CK_SESSION_HANDLE s = open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
            EXPECT_EQ(login(s, CKU_SO), CKR_OK);
            return s;
        }
        }
        // Each enumerator returns inside the switch, so this is reached only by a value outside
        // the enumeration.
        return 0;
    }
};

// The key and mechanism are good ones, so that the session's state alone decides the answer. The
// rows use this one call while public, as the user and as the SO, and only the user may start a
// signature.
CK_RV signInitFirstPrivate(ModuleTest &t, CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s) {
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    return p11->C_SignInit(s, &mechanism, t.alphaPrivate);
}

// Same idea as the signing call, with CKM_RSA_PKCS because the mechanisms that hash are for
// signatures and not for decryption.
CK_RV decryptInitFirstPrivate(ModuleTest &t, CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    return p11->C_DecryptInit(s, &mechanism, t.alphaPrivate);
}

// Works on the public key, which needs no login: the public state expects CKR_OK here, while the
// same kind of call on the private key is refused.
CK_RV encryptInitFirstPublic(ModuleTest &t, CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    return p11->C_EncryptInit(s, &mechanism, t.alphaPublic);
}

// Asks for a well-formed pair, with a size and a label, so that only the state can be the reason
// for a refusal. Each row that uses it expects a refusal, so no container "delta" is made. The
// label's length of 5 leaves out the terminating zero.
CK_RV generateDelta(ModuleTest &, CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_LABEL, const_cast<char *>("delta"), 5}};
    CK_OBJECT_HANDLE a = 0, b = 0;
    return p11->C_GenerateKeyPair(s, &mechanism, pub, 2, nullptr, 0, &a, &b);
}

// Both rows that use this expect a refusal. A row in which it succeeded would remove the whole
// "alpha" pair, and the rows after it would lose the key they work on.
CK_RV destroyFirstPublic(ModuleTest &t, CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s) {
    return p11->C_DestroyObject(s, t.alphaPublic);
}

// The rows that use this expect the state's refusal, so no file "note" is written; the template
// holds no value for one.
CK_RV createNote(ModuleTest &, CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_LABEL, const_cast<char *>("note"), 4}};
    CK_OBJECT_HANDLE object = 0;
    return p11->C_CreateObject(s, tmpl, 2, &object);
}

// Each row starts with no session open, so the rows do not depend on each other. They must leave
// the token as it was, since "alpha" and the PIN counter are shared by the whole table. Two orders
// of checking show here: a logged-in user in a read-only session gets CKR_SESSION_READ_ONLY, and
// the SO counts as not logged in for work on private keys.
const StateCase kStateCases[] = {
    {"session info without a session", State::noSession,
     [](ModuleTest &, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s) { CK_SESSION_INFO i; return p->C_GetSessionInfo(s, &i); },
     CKR_SESSION_HANDLE_INVALID},
    {"login without a session", State::noSession,
     [](ModuleTest &t, CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE s) { return t.login(s); }, CKR_SESSION_HANDLE_INVALID},
    {"user login, read-only", State::roPublic,
     [](ModuleTest &t, CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE s) { return t.login(s); }, CKR_OK},
    {"SO login with a read-only session", State::roPublic,
     [](ModuleTest &t, CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE s) { return t.login(s, CKU_SO); },
     CKR_SESSION_READ_ONLY_EXISTS},
    {"SO login, read-write", State::rwPublic,
     [](ModuleTest &t, CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE s) { return t.login(s, CKU_SO); }, CKR_OK},
    {"logout while public", State::rwPublic,
     [](ModuleTest &, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s) { return p->C_Logout(s); }, CKR_USER_NOT_LOGGED_IN},
    {"user login twice", State::roUser,
     [](ModuleTest &t, CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE s) { return t.login(s); }, CKR_USER_ALREADY_LOGGED_IN},
    {"SO login over the user", State::rwUser,
     [](ModuleTest &t, CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE s) { return t.login(s, CKU_SO); },
     CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
    {"user login over the SO", State::rwSo,
     [](ModuleTest &t, CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE s) { return t.login(s); },
     CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
    {"read-only session beside the SO", State::rwSo,
     [](ModuleTest &, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE) {
         // Not initialised and not read, because the open is expected to be refused while the SO
         // is logged in.
         CK_SESSION_HANDLE other;
         return p->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &other);
     },
     CKR_SESSION_READ_WRITE_SO_EXISTS},
    {"context-specific login with nothing to authorise", State::roUser,
     [](ModuleTest &t, CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE s) { return t.login(s, CKU_CONTEXT_SPECIFIC); },
     CKR_OPERATION_NOT_INITIALIZED},
    {"unknown user type", State::roPublic,
     [](ModuleTest &t, CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE s) { return t.login(s, 7); }, CKR_USER_TYPE_INVALID},
    {"logout of the user", State::roUser,
     [](ModuleTest &, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s) { return p->C_Logout(s); }, CKR_OK},
    {"sign init while public", State::rwPublic, signInitFirstPrivate, CKR_USER_NOT_LOGGED_IN},
    {"sign init as the user", State::roUser, signInitFirstPrivate, CKR_OK},
    {"sign init as the SO", State::rwSo, signInitFirstPrivate, CKR_USER_NOT_LOGGED_IN},
    {"decrypt init while public", State::roPublic, decryptInitFirstPrivate, CKR_USER_NOT_LOGGED_IN},
    {"decrypt init as the user", State::roUser, decryptInitFirstPrivate, CKR_OK},
    {"decrypt init as the SO", State::rwSo, decryptInitFirstPrivate, CKR_USER_NOT_LOGGED_IN},
    {"encrypt init while public", State::roPublic, encryptInitFirstPublic, CKR_OK},
    {"key pair made in a read-only session", State::roUser, generateDelta, CKR_SESSION_READ_ONLY},
    {"key pair made while public", State::rwPublic, generateDelta, CKR_USER_NOT_LOGGED_IN},
    {"key pair made by the SO", State::rwSo, generateDelta, CKR_USER_NOT_LOGGED_IN},
    {"destroy in a read-only session", State::roUser, destroyFirstPublic, CKR_SESSION_READ_ONLY},
    {"destroy while public", State::rwPublic, destroyFirstPublic, CKR_USER_NOT_LOGGED_IN},
    {"create in a read-only session", State::roUser, createNote, CKR_SESSION_READ_ONLY},
    {"create while public", State::rwPublic, createNote, CKR_USER_NOT_LOGGED_IN},
    {"sign update with nothing begun", State::roUser,
     [](ModuleTest &, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s) {
         // A real byte and a length of 1, so that the refusal can only come from the missing init
         // and not from a bad argument.
         CK_BYTE part = 1;
         return p->C_SignUpdate(s, &part, 1);
     },
     CKR_OPERATION_NOT_INITIALIZED},
    {"sign final after the logout", State::roUser,
     [](ModuleTest &t, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s) {
         (void)signInitFirstPrivate(t, p, s);
         // The signature is begun and fed while the user is logged in, and the logout comes before
         // its end. The final call must then answer CKR_USER_NOT_LOGGED_IN and give no signature.
         // The buffer has the full 128 bytes, so a short buffer cannot be the reason.
         CK_BYTE part = 1, signature[128];
         CK_ULONG length = sizeof signature;
         (void)p->C_SignUpdate(s, &part, 1);
         (void)p->C_Logout(s);
         return p->C_SignFinal(s, signature, &length);
     },
     CKR_USER_NOT_LOGGED_IN},
    {"verify final without a session", State::noSession,
     [](ModuleTest &, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s) {
         // A signature of the right length, so that only the session handle is wrong.
         CK_BYTE signature[128] = {};
         return p->C_VerifyFinal(s, signature, sizeof signature);
     },
     CKR_SESSION_HANDLE_INVALID},
    {"digest update while public", State::roPublic,
     [](ModuleTest &, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s) {
         // The module computes digests without a login, so this row goes through init and update
         // in a public session and judges the update alone.
         CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
         CK_BYTE part = 1;
         (void)p->C_DigestInit(s, &sha1);
         return p->C_DigestUpdate(s, &part, 1);
     },
     CKR_OK},
    {"encrypt init without a session", State::noSession, encryptInitFirstPublic, CKR_SESSION_HANDLE_INVALID},
    {"random bytes while public", State::roPublic,
     [](ModuleTest &, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s) {
         CK_BYTE bytes[40];
         return p->C_GenerateRandom(s, bytes, sizeof bytes);
     },
     CKR_OK},
};

// Looks up the two handles first and then runs the table, with the PIN counter read around each
// call. The handles come from sessions that are closed again before the first row.
TEST_F(StateTableTest, EachCallAnswersAsItsStateSays) {
    alphaPrivate = alphaPrivateKey();
    ASSERT_NE(alphaPrivate, CK_INVALID_HANDLE);
    {
        // This session must be gone before the table starts: it is read-only and would block the
        // first SO login.
        const CK_SESSION_HANDLE session = open();
        alphaPublic = findKey(session, CKO_PUBLIC_KEY, "alpha");
        ASSERT_EQ(p11->C_CloseAllSessions(0), CKR_OK);
    }
    for (const StateCase &c : kStateCases) {
        SCOPED_TRACE(c.name);
        const CK_SESSION_HANDLE session = enter(c.state);
        // Read after the state was entered, so that the login made by enter() itself lies outside
        // the comparison and only the call under test is measured.
        const uint32_t tries = triesLeft();
        EXPECT_EQ(c.call(*this, p11, session), c.expected);
        // No refusal of the state spends a try of the user PIN.
        EXPECT_EQ(triesLeft(), tries);
        // Closing the sessions also ends the login, which gives the next row its clean start. It
        // is an ASSERT because a session left open would falsify the rows that follow. The rows
        // without a session reach it too and expect CKR_OK.
        ASSERT_EQ(p11->C_CloseAllSessions(0), CKR_OK);
    }
}

// Shows that a login belongs to the token and not to the session it was made in: logging in on the
// read-only session moves the read-write one to the user state as well.
TEST_F(ModuleTest, SessionStatesFollowTheLogin) {
    const CK_SESSION_HANDLE ro = open();
    const CK_SESSION_HANDLE rw = open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    const auto stateOf = [&](CK_SESSION_HANDLE s) {
        CK_SESSION_INFO info{};
        EXPECT_EQ(p11->C_GetSessionInfo(s, &info), CKR_OK);
        return info.state;
    };
    EXPECT_EQ(stateOf(ro), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(stateOf(rw), CKS_RW_PUBLIC_SESSION);
    ASSERT_EQ(login(ro), CKR_OK);
    EXPECT_EQ(stateOf(ro), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(stateOf(rw), CKS_RW_USER_FUNCTIONS);
    // Closing the last session ends the login.
    ASSERT_EQ(p11->C_CloseSession(ro), CKR_OK);
    ASSERT_EQ(p11->C_CloseSession(rw), CKR_OK);
    // A new session opened after both were closed is public again, which shows that the login did
    // not outlive the last of them.
    EXPECT_EQ(stateOf(open()), CKS_RO_PUBLIC_SESSION);
}

// ---- Library life ------------------------------------------------------------

CK_RV noMutex(CK_VOID_PTR_PTR) { return CKR_OK; }
// One stub serves for destroying, locking and unlocking, which share a signature; creating a mutex
// takes a pointer to a pointer and has its own. The stubs do nothing, since the test only looks at
// whether the module accepts the set.
CK_RV noMutexOp(CK_VOID_PTR) { return CKR_OK; }

// SetUp has already initialized the module, so the first call here is the second one and is
// refused. The test then finalizes, tries sets of arguments from the uninitialized state, and
// initializes again before the last checks.
TEST_F(ModuleTest, InitializeArgumentsAndTwice) {
    EXPECT_EQ(p11->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Serves twice: as the record C_GetInfo fills, and as a pointer that is not null for the
    // reserved arguments, which must be null.
    CK_INFO info;
    EXPECT_EQ(p11->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);

    struct Case {
        const char *name;
        CK_C_INITIALIZE_ARGS args;
        CK_RV expected;
    };
    // The members stand in the standard's order: create, destroy, lock, unlock, flags, reserved.
    // The answers give the rules: the four callbacks come together or not at all, and callbacks
    // without CKF_OS_LOCKING_OK are refused with CKR_CANT_LOCK, because the caller then demands
    // its own mutexes.
    const Case cases[] = {
        {"OS locking", {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr}, CKR_OK},
        {"callbacks and OS locking", {noMutex, noMutexOp, noMutexOp, noMutexOp, CKF_OS_LOCKING_OK, nullptr}, CKR_OK},
        {"callbacks only", {noMutex, noMutexOp, noMutexOp, noMutexOp, 0, nullptr}, CKR_CANT_LOCK},
        {"some callbacks", {noMutex, nullptr, noMutexOp, noMutexOp, CKF_OS_LOCKING_OK, nullptr}, CKR_ARGUMENTS_BAD},
        {"reserved set", {nullptr, nullptr, nullptr, nullptr, 0, &info}, CKR_ARGUMENTS_BAD},
        {"no locking at all", {nullptr, nullptr, nullptr, nullptr, 0, nullptr}, CKR_OK},
    };
    // A copy, because C_Initialize takes a pointer to non-const and the table is const.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(p11->C_Initialize(&c.args), c.expected);
        // An accepted set leaves the module initialized, and without this finalize the next case
        // would get CKR_CRYPTOKI_ALREADY_INITIALIZED. A refused set must leave it uninitialized,
        // which the next case shows by getting its own answer.
        if (c.expected == CKR_OK) {
            EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
        }
    }
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    // A refused finalize must change nothing: the C_GetInfo that follows succeeds, so the module
    // is still initialized.
    EXPECT_EQ(p11->C_Finalize(&info), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 40);
}

TEST_F(ModuleTest, EveryEntryOfTheListIsPresent) {
    // Treats the members from C_Initialize to the end of the list as an array of pointers. The
    // version that precedes them is not a function and is left out.
    const auto *entries = reinterpret_cast<const CK_VOID_PTR *>(&p11->C_Initialize);
    // The count follows from the structure's size. With 8-byte pointers the version is padded to 8
    // bytes and the 68 functions of version 2.40 make the list 552 bytes long: (552 - 8) / 8 = 68.
    const size_t count = (sizeof(CK_FUNCTION_LIST) - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(CK_VOID_PTR);
    for (size_t i = 0; i < count; ++i) EXPECT_NE(entries[i], nullptr) << "entry " << i;
    EXPECT_EQ(p11->version.major, 2);
    EXPECT_EQ(p11->version.minor, 40);
    EXPECT_EQ(p11->C_InitToken(0, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
}

// A device library that leads back into the module is refused at start.
TEST(ModuleLoop, ADeviceThatIsOrReachesTheModuleIsRefused) {
    // One run of the helper program: the environment it gets and the text it must write, which is
    // C_Initialize's return code in hexadecimal. "0" is CKR_OK and "5" is CKR_GENERAL_ERROR.
    struct Case {
        const char *name;
        kestrune::testing::Environment environment;
        const char *expected;
    };
    const std::string store = kestrune::testing::useFreshStore() + "/loop";
    // The module has no search path of its own: the loader is told where the library is.
    const std::string module = P11_MODULE_FILE;
    // The folder part of the module's path: "/a/b/module.so" gives "/a/b".
    const std::string libraries = module.substr(0, module.rfind('/'));
    // The first case is the control: with a real device library the same helper must succeed, so
    // the refusals below it are not due to the helper or its surroundings. The last case closes
    // the loop at one remove, with the module loading a device that loads the module.
    const Case cases[] = {
        {"the software token", {{"KESTRUNE_DEVICE_LIBRARY", KSV_SOFT_FILE}, {"KSV_SOFT_STORE", store}, {"LD_LIBRARY_PATH", libraries}}, "0\n"},
        {"the module as the device", // LeakSanitizer's own tracer faults at exit once the library's loader
         // has opened and refused the module inside its constructor; the
         // answer is what this case checks.
         {{"KESTRUNE_DEVICE_LIBRARY", P11_MODULE_FILE}, {"LD_LIBRARY_PATH", libraries}, {"LSAN_OPTIONS", "detect_leaks=0"}}, "5\n"},
        {"the PKCS#11 device over the module",
         {{"KESTRUNE_DEVICE_LIBRARY", KSV_PKCS11_FILE},
          {"KSV_PKCS11_MODULE", P11_MODULE_FILE},
          {"LD_LIBRARY_PATH", libraries}},
         "5\n"},
    };
    int run = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new file for each case, so that an answer left by an earlier run cannot be taken for
        // this one's.
        const std::string answer = kestrune::testing::storeFolder() + "/answer" + std::to_string(++run);
        // A separate process per case gives each its own environment and a module loaded from
        // scratch. The helper exits with 0 also when C_Initialize is refused, so the exit status
        // only says that an answer was written; the code itself is read from the file.
        const int exit = kestrune::testing::runToEnd({INITIALIZE_HELPER, P11_MODULE_FILE, answer},
                                                     {c.environment, answer + ".log"}, std::chrono::seconds(60));
        ASSERT_EQ(exit, 0);
        std::ifstream in(answer);
        std::string printed;
        std::getline(in, printed);
        // getline drops the line end, so it is put back before the comparison. An empty file gives
        // just a line end, which matches no case.
        EXPECT_EQ(printed + "\n", c.expected);
    }
}

// ---- Token and mechanisms ----------------------------------------------------

TEST_F(ModuleTest, SlotTokenAndMechanisms) {
    CK_ULONG count = 0;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    // Starts at a number that is not the expected one, so that finding 0 later proves the module
    // wrote it.
    CK_SLOT_ID slot = 99;
    // A capacity of 0 beside a pointer that is not null is a buffer that is too small, and not a
    // size query.
    CK_ULONG none = 0;
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, &slot, &none), CKR_BUFFER_TOO_SMALL);
    // count still holds the 1 of the size query and now states the capacity.
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    EXPECT_EQ(slot, 0u);
    const CK_FLAGS flags = tokenFlags();
    EXPECT_TRUE(flags & CKF_TOKEN_INITIALIZED);
    EXPECT_TRUE(flags & CKF_LOGIN_REQUIRED);
    // Holds because the PIN test, which spends a try on the same token, ends with a correct login.
    // CKF_USER_PIN_COUNT_LOW is not looked at here.
    EXPECT_FALSE(flags & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY));
    CK_TOKEN_INFO info;
    EXPECT_EQ(p11->C_GetTokenInfo(1, &info), CKR_SLOT_ID_INVALID);

    ASSERT_EQ(p11->C_GetMechanismList(0, nullptr, &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> mechanisms(count);
    ASSERT_EQ(p11->C_GetMechanismList(0, mechanisms.data(), &count), CKR_OK);
    // The comparison covers the order as well as the members, so a mechanism added to the module
    // must be added here in its place.
    const std::vector<CK_MECHANISM_TYPE> expected = {CKM_RSA_PKCS,        CKM_SHA1_RSA_PKCS,   CKM_SHA256_RSA_PKCS,
                                                     CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS, CKM_SHA_1,
                                                     CKM_MD5,             CKM_RSA_PKCS_KEY_PAIR_GEN};
    EXPECT_EQ(mechanisms, expected);
    CK_MECHANISM_INFO mechanismInfo{};
    ASSERT_EQ(p11->C_GetMechanismInfo(0, CKM_SHA256_RSA_PKCS, &mechanismInfo), CKR_OK);
    EXPECT_EQ(mechanismInfo.ulMinKeySize, 1024u);
    // Flags are compared as a whole, so one too many fails as well. The RSA mechanisms carry
    // CKF_HW, while CKM_SHA_1 below must show CKF_DIGEST and nothing else.
    EXPECT_EQ(mechanismInfo.flags, CKF_HW | CKF_SIGN | CKF_VERIFY);
    ASSERT_EQ(p11->C_GetMechanismInfo(0, CKM_RSA_PKCS, &mechanismInfo), CKR_OK);
    EXPECT_EQ(mechanismInfo.flags, CKF_HW | CKF_SIGN | CKF_VERIFY | CKF_ENCRYPT | CKF_DECRYPT);
    ASSERT_EQ(p11->C_GetMechanismInfo(0, CKM_RSA_PKCS_KEY_PAIR_GEN, &mechanismInfo), CKR_OK);
    EXPECT_EQ(mechanismInfo.flags, CKF_HW | CKF_GENERATE_KEY_PAIR);
    ASSERT_EQ(p11->C_GetMechanismInfo(0, CKM_SHA_1, &mechanismInfo), CKR_OK);
    EXPECT_EQ(mechanismInfo.flags, CKF_DIGEST);
    // Mechanisms the token cannot perform are never advertised: asking for
    // any of them must be refused.
    for (const CK_MECHANISM_TYPE absent : {CKM_RSA_PKCS_PSS, CKM_RSA_X_509, CKM_RSA_PKCS_OAEP, CKM_SHA256})
        EXPECT_EQ(p11->C_GetMechanismInfo(0, absent, &mechanismInfo), CKR_MECHANISM_INVALID);
}

// Spends exactly one try with a wrong PIN, shows that malformed PINs spend none, and restores the
// counter with a correct login. The next tests share the token, so the last step is needed and not
// just a check.
TEST_F(ModuleTest, WrongPinsCountDownInTheTokenFlags) {
    const CK_SESSION_HANDLE session = open();
    const uint32_t before = triesLeft();
    // Guards the shared token: with more than two tries left, one wrong PIN can neither lock it
    // nor bring it to the last try.
    ASSERT_GT(before, 2u);
    EXPECT_EQ(login(session, CKU_USER, "999999"), CKR_PIN_INCORRECT);
    EXPECT_EQ(triesLeft(), before - 1);
    EXPECT_TRUE(tokenFlags() & CKF_USER_PIN_COUNT_LOW);
    // Refused before the token: no try spent.
    struct Case {
        const char *name;
        const char *pin;
        // Given apart from the text, because one case has a zero byte inside, where strlen would
        // stop early.
        CK_ULONG length;
        CK_RV expected;
    };
    // The last text is written as two literals so that the 7 is not read as part of the octal
    // escape before it. It holds six digits, a zero byte and a 7, which makes the length 8. A
    // token that stops at the zero byte would see the correct PIN, so the module has to refuse it.
    const Case cases[] = {
        {"empty", "", 0, CKR_PIN_LEN_RANGE},
        {"seventeen bytes", "12345678901234567", 17, CKR_PIN_LEN_RANGE},
        {"a zero byte inside: the token would see a shorter PIN", "123456\0" "7", 8, CKR_PIN_INVALID},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(p11->C_Login(session, CKU_USER, pinText(c.pin), c.length), c.expected);
    }
    EXPECT_EQ(p11->C_Login(session, CKU_USER, nullptr, 6), CKR_ARGUMENTS_BAD);
    // Still one below the start: the wrong PIN at the top cost a try, and the malformed ones and
    // the null pointer did not.
    EXPECT_EQ(triesLeft(), before - 1);
    ASSERT_EQ(login(session), CKR_OK);
    // A correct login puts the counter back to where it was, which leaves the token as the test
    // found it.
    EXPECT_EQ(triesLeft(), before);
}

// ---- Objects -------------------------------------------------------------------

TEST_F(ModuleTest, EachPairIsTwoObjectsOfOneId) {
    const CK_SESSION_HANDLE session = open();
    // Private keys are private objects: not seen before the login.
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    // "alpha" exists at this point, so an empty result means that its private key is hidden and
    // not absent.
    EXPECT_TRUE(find(session, {{CKA_CLASS, &privateClass, sizeof privateClass}}).empty());
    ASSERT_EQ(login(session), CKR_OK);
    const CK_OBJECT_HANDLE pub = findKey(session, CKO_PUBLIC_KEY, "alpha");
    const CK_OBJECT_HANDLE priv = findKey(session, CKO_PRIVATE_KEY, "alpha");
    const Bytes modulus = attribute(session, pub, CKA_MODULUS);
    ASSERT_EQ(modulus.size(), 128u);
    EXPECT_EQ(attribute(session, priv, CKA_MODULUS), modulus);
    // The exponent 65537 is 0x010001, given as big-endian bytes without leading zeros: 1, 0, 1.
    EXPECT_EQ(attribute(session, pub, CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1}));
    EXPECT_EQ(attribute(session, priv, CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1}));
    // The ID of both halves is the SHA-1 of the 128 modulus bytes, 20 bytes long. That is what
    // lets an application pair a public key, its private key and a certificate without a name.
    Bytes id(SHA_DIGEST_LENGTH);
    SHA1(modulus.data(), modulus.size(), id.data());
    EXPECT_EQ(attribute(session, pub, CKA_ID), id);
    EXPECT_EQ(attribute(session, priv, CKA_ID), id);
    EXPECT_EQ(attribute(session, priv, CKA_SENSITIVE), Bytes{CK_TRUE});
    EXPECT_EQ(attribute(session, priv, CKA_EXTRACTABLE), Bytes{CK_FALSE});
    EXPECT_EQ(attribute(session, pub, CKA_LABEL), (Bytes{'a', 'l', 'p', 'h', 'a'}));
    // The common key attributes every key answers (pkcs11-tool reads
    // CKA_LOCAL of each key it lists).
    for (const CK_OBJECT_HANDLE key : {pub, priv}) {
        // The module does not claim that a key was generated on the token, not even for this one.
        // The generation mechanism must then read CK_UNAVAILABLE_INFORMATION, since the two
        // attributes go together in PKCS#11.
        EXPECT_EQ(attribute(session, key, CKA_LOCAL), Bytes{CK_FALSE});
        CK_ULONG mechanism = 0;
        CK_ATTRIBUTE generatedBy{CKA_KEY_GEN_MECHANISM, &mechanism, sizeof mechanism};
        EXPECT_EQ(p11->C_GetAttributeValue(session, key, &generatedBy, 1), CKR_OK);
        EXPECT_EQ(mechanism, CK_UNAVAILABLE_INFORMATION);
    }

    // One call with a sensitive, an unknown, a short and a good attribute:
    // each answers for itself, the good one is still written.
    uint8_t shortBuffer[4];
    CK_BBOOL sign = CK_FALSE;
    // CKA_SIGN stands last on purpose: its value can be written only if the module goes on after
    // the three entries that fail.
    CK_ATTRIBUTE mixed[] = {{CKA_PRIVATE_EXPONENT, nullptr, 0},
                            {CKA_VALUE, nullptr, 0},
                            {CKA_MODULUS, shortBuffer, sizeof shortBuffer},
                            {CKA_SIGN, &sign, sizeof sign}};
    const CK_RV rv = p11->C_GetAttributeValue(session, priv, mixed, 4);
    // Three entries fail for three different reasons and the call has one return code, so the test
    // accepts whichever of them the module reports.
    EXPECT_TRUE(rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(mixed[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(mixed[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // Even for the buffer that is merely too short the length becomes CK_UNAVAILABLE_INFORMATION
    // and not the 128 bytes needed; asking for the size takes a null pointer.
    EXPECT_EQ(mixed[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(sign, CK_TRUE);
    // Asked for alone, so that there is one possible reason and the exact code can be checked.
    CK_ATTRIBUTE secret{CKA_PRIME_1, nullptr, 0};
    EXPECT_EQ(p11->C_GetAttributeValue(session, priv, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);

    // A container made after the module started appears at the next search,
    // and the handles of the first stay as they were.
    makePair("beta");
    // "beta" is not removed again and stays on the token for the rest of the suite, so later tests
    // must not assume that "alpha" is the only container.
    EXPECT_EQ(findKey(session, CKO_PUBLIC_KEY, "beta") != CK_INVALID_HANDLE, true);
    EXPECT_EQ(findKey(session, CKO_PUBLIC_KEY, "alpha"), pub);
    EXPECT_EQ(findKey(session, CKO_PRIVATE_KEY, "alpha"), priv);
    // After a logout the private key's handle is not usable.
    ASSERT_EQ(p11->C_Logout(session), CKR_OK);
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
    // Reading an attribute through the old handle answers that the handle is invalid. Starting a
    // signature with such a handle answers CKR_USER_NOT_LOGGED_IN instead, as the state table
    // expects.
    EXPECT_EQ(p11->C_GetAttributeValue(session, priv, &label, 1), CKR_OBJECT_HANDLE_INVALID);
}

// ---- Signatures ------------------------------------------------------------------


struct SignCase {
    // Pairs what the module is asked to do with the digest OpenSSL needs to check the result.
    CK_MECHANISM_TYPE mechanism;
    // Holds the function and not its result; it is called when the signature is verified.
    const EVP_MD *(*hash)();
};



// Checks signatures in both directions: what the module signs is verified by OpenSSL with a key
// rebuilt from the public attributes, and then by the module itself, first intact and then with
// one bit changed. On the way it follows an operation's life, from a second init through the size
// query and a short buffer to its end.
TEST_F(ModuleTest, SignaturesVerifyWithOpenSsl) {
    const CK_SESSION_HANDLE session = open();
    ASSERT_EQ(login(session), CKR_OK);
    const CK_OBJECT_HANDLE pub = findKey(session, CKO_PUBLIC_KEY, "alpha");
    const CK_OBJECT_HANDLE priv = findKey(session, CKO_PRIVATE_KEY, "alpha");
    const kestrune::common::EvpPkeyPtr key =
        opensslKey(attribute(session, pub, CKA_MODULUS), attribute(session, pub, CKA_PUBLIC_EXPONENT));
    ASSERT_NE(key, nullptr);
    const Bytes message = {'t', 'o', ' ', 'b', 'e', ' ', 's', 'i', 'g', 'n', 'e', 'd'};
    // CKM_RSA_PKCS does no hashing of its own. It is paired with SHA-256 because the loop builds
    // its input from a SHA-256 digest.
    const SignCase cases[] = {{CKM_SHA1_RSA_PKCS, EVP_sha1},     {CKM_SHA256_RSA_PKCS, EVP_sha256},
                              {CKM_SHA384_RSA_PKCS, EVP_sha384}, {CKM_SHA512_RSA_PKCS, EVP_sha512},
                              {CKM_RSA_PKCS, EVP_sha256}};
    for (const SignCase &c : cases) {
        SCOPED_TRACE(c.mechanism);
        // CKM_RSA_PKCS signs the DigestInfo the caller gives.
        Bytes input = message;
        if (c.mechanism == CKM_RSA_PKCS) {
            const Bytes prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
            input = prefix;
            // The resize comes first because the digest is written in place behind the prefix: 19
            // bytes of prefix and 32 of digest make a block of 51 bytes.
            input.resize(prefix.size() + SHA256_DIGEST_LENGTH);
            SHA256(message.data(), message.size(), input.data() + prefix.size());
        }
        CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
        ASSERT_EQ(p11->C_SignInit(session, &mechanism, priv), CKR_OK);
        // The refused second init must leave the first operation alone: the calls to C_Sign below
        // still work on it.
        EXPECT_EQ(p11->C_SignInit(session, &mechanism, priv), CKR_OPERATION_ACTIVE);
        CK_ULONG length = 0;
        // A null buffer asks only for the length and keeps the operation open, so the same data
        // can be passed again.
        ASSERT_EQ(p11->C_Sign(session, input.data(), input.size(), nullptr, &length), CKR_OK);
        ASSERT_EQ(length, 128u);
        Bytes signature(length);
        // A variable of its own, because the refused call overwrites it with the length needed and
        // the real call below still has to state 128.
        CK_ULONG shortLength = 64;
        // A short buffer keeps the operation, and nothing is written.
        EXPECT_EQ(p11->C_Sign(session, input.data(), input.size(), signature.data(), &shortLength),
                  CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(shortLength, 128u);
        EXPECT_EQ(signature, Bytes(128, 0));
        ASSERT_EQ(p11->C_Sign(session, input.data(), input.size(), signature.data(), &length), CKR_OK);
        // The successful call ended the operation, so the same call once more finds none.
        EXPECT_EQ(p11->C_Sign(session, input.data(), input.size(), signature.data(), &length),
                  CKR_OPERATION_NOT_INITIALIZED);
        EXPECT_TRUE(opensslVerifies(key.get(), c.hash(), message, signature));

        ASSERT_EQ(p11->C_VerifyInit(session, &mechanism, pub), CKR_OK);
        EXPECT_EQ(p11->C_Verify(session, input.data(), input.size(), signature.data(), signature.size()), CKR_OK);
        // One flipped bit is enough to make the signature wrong while its length stays right. The
        // init is repeated because the verification before it used up its operation.
        signature[5] ^= 1;
        ASSERT_EQ(p11->C_VerifyInit(session, &mechanism, pub), CKR_OK);
        EXPECT_EQ(p11->C_Verify(session, input.data(), input.size(), signature.data(), signature.size()),
                  CKR_SIGNATURE_INVALID);
    }
}

// ---- Files of the file store -------------------------------------------------

using X509Ptr = kestrune::common::Owned<X509, X509_free>;

// A certificate of `key` (public), signed by a throwaway key: only its
// fields and its public key matter here.
X509Ptr certificateFor(EVP_PKEY *key, const char *name, long serial) {
    // Builds the certificate in memory and signs it as the last step, because the signature covers
    // the fields set before it. A failure to make the signer or to sign gives null, which the
    // callers check.
    X509Ptr certificate(X509_new());
    // The size is passed as size_t because the function takes variable arguments and reads that
    // type for RSA; a plain int could be read wrongly.
    const kestrune::common::EvpPkeyPtr signer(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    // A pointer into the certificate, not a copy: the entry added through it lands in the
    // certificate itself, and it must not be freed here.
    X509_NAME *subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(name), -1, -1, 0);
    // Issuer and subject are the same name although another key signs, so the certificate looks
    // self-issued but would not verify with its own key.
    X509_set_issuer_name(certificate.get(), subject);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    // The validity runs from now for 3600 seconds, one hour.
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_set_pubkey(certificate.get(), key);
    if (!signer || X509_sign(certificate.get(), signer.get(), EVP_sha256()) <= 0) return nullptr;
    return certificate;
}

// Works for the i2d functions of OpenSSL, with the encoder fixed as a template argument. A call
// with a null pointer returns the length, and the second call writes.
template <typename T, int (*Encode)(const T *, unsigned char **)>
Bytes der(const T *field) {
    Bytes out(size_t(Encode(field, nullptr)));
    // The encoder moves the pointer it is given past the bytes written, so it gets a variable of
    // its own and not the buffer's address.
    unsigned char *at = out.data();
    Encode(field, &at);
    return out;
}

Bytes textBytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Puts files on the token through the library and reads them back as objects through a module
// session that was already open. The file's category and contents together decide what the object
// is. At the end the files are deleted, and the same session must see that too.
TEST_F(ModuleTest, FilesShowAsCertificatesAndData) {
    const CK_SESSION_HANDLE session = open();
    const CK_OBJECT_HANDLE pub = findKey(session, CKO_PUBLIC_KEY, "alpha");
    const Bytes keyId = attribute(session, pub, CKA_ID);
    const kestrune::common::EvpPkeyPtr key =
        opensslKey(attribute(session, pub, CKA_MODULUS), attribute(session, pub, CKA_PUBLIC_EXPONENT));
    const X509Ptr certificate = certificateFor(key.get(), "alpha", 0x4321);
    ASSERT_NE(certificate, nullptr);
    const Bytes value = der<X509, i2d_X509>(certificate.get());
    const Bytes note = textBytes("not a certificate");
    struct File {
        const char *label;
        uint32_t category;
        // A reference, so two files can share one content; the vectors must outlive the table.
        const Bytes &contents;
    };
    // The last file lies in the category of the first certificate but does not hold one, so it
    // must show as data and not as a broken certificate.
    const File files[] = {{"alpha cert", 0, value}, {"alpha ca", 1, value}, {"notes", 2, note}, {"stray", 0, note}};
    ASSERT_EQ(TSCA_Login(KESTRUNE_PIN_USER, kPin), TS_OK);
    for (const File &f : files)
        ASSERT_EQ(TSCA_ImportFile(f.label, f.category, f.contents.data(), uint32_t(f.contents.size())), TS_OK);
    ASSERT_EQ(TSCA_Logout(), TS_OK);

    struct Case {
        const char *label;
        CK_OBJECT_CLASS objectClass;
        // In PKCS#11's numbering 1 is the token user's certificate and 2 an authority's. Files of
        // category 0 and 1 are therefore expected to show 1 and 2.
        CK_ULONG certificateCategory;  // certificates only
        std::string application;       // data objects only
    };
    const Case cases[] = {{"alpha cert", CKO_CERTIFICATE, 1, ""},
                          {"alpha ca", CKO_CERTIFICATE, 2, ""},
                          {"notes", CKO_DATA, 0, "files"},
                          {"stray", CKO_DATA, 0, "certificates"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Files are public objects: found without a login.
        const CK_OBJECT_HANDLE object = findKey(session, c.objectClass, c.label);
        ASSERT_NE(object, CK_INVALID_HANDLE);
        // Both data files hold the same note, so only the application name tells them apart: it
        // reflects the category the file was stored in.
        if (c.objectClass == CKO_DATA) {
            EXPECT_EQ(attribute(session, object, CKA_VALUE), note);
            EXPECT_EQ(attribute(session, object, CKA_APPLICATION), textBytes(c.application));
            continue;
        }
        EXPECT_EQ(attribute(session, object, CKA_VALUE), value);
        CK_ULONG number = 0;
        // The attribute arrives as bytes and is copied into a number of the right type instead of
        // being read through a cast pointer.
        std::memcpy(&number, attribute(session, object, CKA_CERTIFICATE_TYPE).data(), sizeof number);
        EXPECT_EQ(number, CKC_X_509);
        std::memcpy(&number, attribute(session, object, CKA_CERTIFICATE_CATEGORY).data(), sizeof number);
        EXPECT_EQ(number, c.certificateCategory);
        // The certificate was made for the public key of "alpha", so its ID must equal that key's.
        // The imported file gave no ID, so the module has to derive it.
        EXPECT_EQ(attribute(session, object, CKA_ID), keyId);
        EXPECT_EQ(attribute(session, object, CKA_SUBJECT),
                  (der<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(certificate.get()))));
        EXPECT_EQ(attribute(session, object, CKA_ISSUER),
                  (der<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(certificate.get()))));
        // The serial comes as a complete DER INTEGER and not as the bare number: 0x4321 is two
        // bytes long, which gives 02 02 43 21.
        EXPECT_EQ(attribute(session, object, CKA_SERIAL_NUMBER), (Bytes{0x02, 0x02, 0x43, 0x21}));
    }
    // The certificates pair with their key by CKA_ID.
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    std::vector<CK_ATTRIBUTE> byId = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                      {CKA_ID, const_cast<uint8_t *>(keyId.data()), keyId.size()}};
    // The two are "alpha cert" and "alpha ca". The keys carry the same ID but are kept out by the
    // class in the template.
    EXPECT_EQ(find(session, byId).size(), 2u);
    // A file of the file store is not a key.
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(p11->C_EncryptInit(session, &rsa, findKey(session, CKO_DATA, "notes")), CKR_KEY_HANDLE_INVALID);

    ASSERT_EQ(TSCA_Login(KESTRUNE_PIN_USER, kPin), TS_OK);
    // The files go again so that later tests of the suite find the token without certificates.
    for (const File &f : files) ASSERT_EQ(TSCA_DeleteFile(f.label, f.category), TS_OK);
    ASSERT_EQ(TSCA_Logout(), TS_OK);
    EXPECT_TRUE(find(session, {{CKA_CLASS, &certificateClass, sizeof certificateClass}}).empty());
}

// ---- Making and destroying objects --------------------------------------------

bool containerExists(const char *name) {
    // Only the answer code is of interest, so the four blobs are empty and their contents are not
    // read. The question goes to the token library, which makes it an independent check of what
    // the module created or removed.
    DataBlob blobs[4] = {};
    return TS_FindContainerAndKeypair(name, &blobs[0], &blobs[1], &blobs[2], &blobs[3]) == TS_OK;
}

// First sends requests that must be refused and checks that they left nothing behind, then makes
// "gamma", signs with it, tries to make it again and destroys it. The container name comes from
// the label, so an existing name has to be refused and must not replace a key.
TEST_F(ModuleTest, KeyPairsAreMadeInNewContainersOnly) {
    const CK_SESSION_HANDLE session = open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    ASSERT_EQ(login(session), CKR_OK);
    CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024, otherBits = 2048;
    CK_BYTE exponent[] = {1, 0, 1}, three[] = {3};
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    auto label = [](const char *text) { return CK_ATTRIBUTE{CKA_LABEL, const_cast<char *>(text), std::strlen(text)}; };
    const CK_ATTRIBUTE size{CKA_MODULUS_BITS, &bits, sizeof bits};
    const CK_ATTRIBUTE pubexp{CKA_PUBLIC_EXPONENT, exponent, sizeof exponent};
    struct Case {
        const char *name;
        std::vector<CK_ATTRIBUTE> pub, priv;
        CK_RV expected;
    };
    // Each row has one thing wrong. Labels in both templates must agree, as "gamma" shows further
    // down. An ID of the caller's is refused because the module's ID follows from the modulus.
    const Case refused[] = {
        {"2048 bits", {{CKA_MODULUS_BITS, &otherBits, sizeof otherBits}, label("delta")}, {}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"exponent 3", {size, {CKA_PUBLIC_EXPONENT, three, 1}, label("delta")}, {}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"no label", {size, pubexp}, {}, CKR_TEMPLATE_INCOMPLETE},
        {"no size", {label("delta")}, {}, CKR_TEMPLATE_INCOMPLETE},
        {"two labels", {size, label("delta")}, {label("epsilon")}, CKR_TEMPLATE_INCONSISTENT},
        {"a session key", {size, label("delta"), {CKA_TOKEN, &no, 1}}, {}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"an extractable key", {size, label("delta")}, {{CKA_EXTRACTABLE, &yes, 1}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"an ID of the caller's", {size, label("delta")}, {{CKA_ID, exponent, 3}}, CKR_ATTRIBUTE_READ_ONLY},
        {"the name of an existing container", {size, label("alpha")}, {}, CKR_TEMPLATE_INCONSISTENT},
    };
    // Kept for the last refused row, which names this container: comparing the modulus afterwards
    // shows that the key was not replaced.
    const Bytes alphaModulus = attribute(session, findKey(session, CKO_PUBLIC_KEY, "alpha"), CKA_MODULUS);
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        // Copies, because the call takes pointers to non-const. Where a row has no private
        // template the count passed is 0.
        std::vector<CK_ATTRIBUTE> pub = c.pub, priv = c.priv;
        CK_OBJECT_HANDLE a = 0, b = 0;
        EXPECT_EQ(p11->C_GenerateKeyPair(session, &generate, pub.data(), pub.size(), priv.data(), priv.size(), &a, &b),
                  c.expected);
    }
    EXPECT_FALSE(containerExists("delta"));
    EXPECT_FALSE(containerExists("epsilon"));
    EXPECT_EQ(attribute(session, findKey(session, CKO_PUBLIC_KEY, "alpha"), CKA_MODULUS), alphaModulus);

    std::vector<CK_ATTRIBUTE> pub = {size, pubexp, label("gamma")}, priv = {label("gamma"), {CKA_SENSITIVE, &yes, 1}};
    CK_OBJECT_HANDLE gammaPublic = 0, gammaPrivate = 0;
    ASSERT_EQ(p11->C_GenerateKeyPair(session, &generate, pub.data(), pub.size(), priv.data(), priv.size(), &gammaPublic,
                                     &gammaPrivate),
              CKR_OK);
    EXPECT_TRUE(containerExists("gamma"));
    // The handles returned by the generation must be the ones a search gives, so that an
    // application can use either.
    EXPECT_EQ(findKey(session, CKO_PUBLIC_KEY, "gamma"), gammaPublic);
    EXPECT_EQ(findKey(session, CKO_PRIVATE_KEY, "gamma"), gammaPrivate);
    EXPECT_EQ(attribute(session, gammaPublic, CKA_ID), attribute(session, gammaPrivate, CKA_ID));
    const Bytes gammaModulus = attribute(session, gammaPublic, CKA_MODULUS);
    // The new key signs, and what it signs verifies.
    CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes data = {'g'}, signature(128);
    CK_ULONG length = signature.size();
    ASSERT_EQ(p11->C_SignInit(session, &sha256, gammaPrivate), CKR_OK);
    ASSERT_EQ(p11->C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_OK);
    ASSERT_EQ(p11->C_VerifyInit(session, &sha256, gammaPublic), CKR_OK);
    EXPECT_EQ(p11->C_Verify(session, data.data(), data.size(), signature.data(), signature.size()), CKR_OK);
    // Never a second pair over the first.
    CK_OBJECT_HANDLE a = 0, b = 0;
    EXPECT_EQ(p11->C_GenerateKeyPair(session, &generate, pub.data(), pub.size(), priv.data(), priv.size(), &a, &b),
              CKR_TEMPLATE_INCONSISTENT);
    // The modulus is the same as before the second attempt, so the refusal came before anything
    // was overwritten.
    EXPECT_EQ(attribute(session, findKey(session, CKO_PUBLIC_KEY, "gamma"), CKA_MODULUS), gammaModulus);

    // Destroying either half removes the pair, and the container it leaves empty.
    ASSERT_EQ(p11->C_DestroyObject(session, gammaPublic), CKR_OK);
    EXPECT_FALSE(containerExists("gamma"));
    CK_ATTRIBUTE query{CKA_LABEL, nullptr, 0};
    // The session is still logged in, so the handle is invalid because the pair is gone and not
    // because private keys are hidden. It was the public half that was destroyed.
    EXPECT_EQ(p11->C_GetAttributeValue(session, gammaPrivate, &query, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(p11->C_DestroyObject(session, gammaPrivate), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ModuleTest, DestroyingRemovesOnlyWhatTheObjectIs) {
    // A container of two pairs keeps the other one.
    makePair("duo", AT_SIGNATURE);
    makePair("duo", AT_KEYEXCHANGE);
    const CK_SESSION_HANDLE session = open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    ASSERT_EQ(login(session), CKR_OK);
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    std::vector<CK_ATTRIBUTE> duo = {{CKA_CLASS, &privateClass, sizeof privateClass},
                                     {CKA_LABEL, const_cast<char *>("duo"), 3}};
    // Both private keys carry the container's name, so findKey, which expects one match, cannot be
    // used here.
    std::vector<CK_OBJECT_HANDLE> keys = find(session, duo);
    ASSERT_EQ(keys.size(), 2u);
    ASSERT_EQ(p11->C_DestroyObject(session, keys[0]), CKR_OK);
    EXPECT_TRUE(containerExists("duo"));
    // What is left is exactly the other key, under the handle it had before.
    EXPECT_EQ(find(session, duo), std::vector<CK_OBJECT_HANDLE>{keys[1]});
    ASSERT_EQ(p11->C_DestroyObject(session, keys[1]), CKR_OK);
    EXPECT_FALSE(containerExists("duo"));

    // A file goes with its object; one replaced under the label since the
    // handle was found is another object, and stays.
    const Bytes first = {'o', 'n', 'e'}, second = {'t', 'w', 'o'};
    ASSERT_EQ(TSCA_ImportFile("memo", 2, first.data(), uint32_t(first.size())), TS_OK);
    const CK_OBJECT_HANDLE memo = findKey(session, CKO_DATA, "memo");
    // Importing under the same label and category replaces the contents. The handle found before
    // it must not act on the new file, or the destroy would delete something the caller has not
    // seen.
    ASSERT_EQ(TSCA_ImportFile("memo", 2, second.data(), uint32_t(second.size())), TS_OK);
    EXPECT_EQ(p11->C_DestroyObject(session, memo), CKR_OBJECT_HANDLE_INVALID);
    const CK_OBJECT_HANDLE replaced = findKey(session, CKO_DATA, "memo");
    EXPECT_EQ(attribute(session, replaced, CKA_VALUE), second);
    ASSERT_EQ(p11->C_DestroyObject(session, replaced), CKR_OK);
    uint32_t length = 0;
    // The null buffer asks only for the length; the expected answer says that no file of that
    // label is left in the category.
    EXPECT_EQ(TSCA_ExportFile("memo", 2, nullptr, &length), TS_E_LABEL_NOT_FOUND);
    EXPECT_TRUE(find(session, {{CKA_LABEL, const_cast<char *>("memo"), 4}}).empty());
}

// Creates objects through the module and looks for the files through the token library, so the
// mapping from template to file category is checked from outside. Refused templates follow, and
// the objects made are destroyed at the end.
TEST_F(ModuleTest, CreatedObjectsAreFilesOfTheirCategory) {
    const CK_SESSION_HANDLE session = open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    ASSERT_EQ(login(session), CKR_OK);
    const CK_OBJECT_HANDLE pub = findKey(session, CKO_PUBLIC_KEY, "alpha");
    const kestrune::common::EvpPkeyPtr key =
        opensslKey(attribute(session, pub, CKA_MODULUS), attribute(session, pub, CKA_PUBLIC_EXPONENT));
    const X509Ptr certificate = certificateFor(key.get(), "alpha", 7);
    ASSERT_NE(certificate, nullptr);
    // Encoded here, before the local attribute named der is declared further down: from there on
    // that name hides the function template.
    Bytes value = der<X509, i2d_X509>(certificate.get());
    Bytes note = textBytes("kept"), garbage = textBytes("no certificate");
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE, dataClass = CKO_DATA, secretClass = CKO_SECRET_KEY;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    // The certificate category for an authority; a certificate created with it belongs in file
    // category 1 and not 0.
    CK_ULONG authority = 2;
    CK_BBOOL yes = CK_TRUE;
    auto label = [](const char *text) { return CK_ATTRIBUTE{CKA_LABEL, const_cast<char *>(text), std::strlen(text)}; };
    const CK_ATTRIBUTE isCertificate{CKA_CLASS, &certificateClass, sizeof certificateClass};
    const CK_ATTRIBUTE isData{CKA_CLASS, &dataClass, sizeof dataClass};
    const CK_ATTRIBUTE type{CKA_CERTIFICATE_TYPE, &x509, sizeof x509};
    const CK_ATTRIBUTE der{CKA_VALUE, value.data(), value.size()};
    const CK_ATTRIBUTE noteValue{CKA_VALUE, note.data(), note.size()};

    struct Made {
        const char *label;
        std::vector<CK_ATTRIBUTE> tmpl;
        CK_OBJECT_CLASS objectClass;
        uint32_t category;
        const Bytes &contents;
    };
    // A named string, because the template keeps only a pointer to it and is used later in the
    // loop.
    const std::string appData = "application data";
    // The expected mapping: a certificate goes to category 0, one marked as an authority's to 1,
    // data without an application name to 2, and data with the name used here to 3.
    const Made made[] = {
        {"made cert", {isCertificate, type, der, label("made cert")}, CKO_CERTIFICATE, 0, value},
        {"made ca", {isCertificate, type, der, label("made ca"), {CKA_CERTIFICATE_CATEGORY, &authority, sizeof authority}},
         CKO_CERTIFICATE, 1, value},
        {"made note", {isData, noteValue, label("made note")}, CKO_DATA, 2, note},
        {"made data",
         {isData, noteValue, label("made data"), {CKA_APPLICATION, const_cast<char *>(appData.data()), appData.size()}},
         CKO_DATA, 3, note},
    };
    for (const Made &m : made) {
        SCOPED_TRACE(m.label);
        std::vector<CK_ATTRIBUTE> tmpl = m.tmpl;
        CK_OBJECT_HANDLE object = 0;
        ASSERT_EQ(p11->C_CreateObject(session, tmpl.data(), tmpl.size(), &object), CKR_OK);
        EXPECT_EQ(findKey(session, m.objectClass, m.label), object);
        EXPECT_EQ(attribute(session, object, CKA_VALUE), m.contents);
        // The template gave no ID; the module must work it out from the public key in the
        // certificate, which is that of "alpha".
        if (m.objectClass == CKO_CERTIFICATE) {
            EXPECT_EQ(attribute(session, object, CKA_ID), attribute(session, pub, CKA_ID));
        }
        uint32_t length = 0;
        // Finding the file under this label and category proves where it was stored, and the
        // length that it was stored whole.
        EXPECT_EQ(TSCA_ExportFile(m.label, m.category, nullptr, &length), TS_OK);
        EXPECT_EQ(length, m.contents.size());
    }

    struct Refused {
        const char *name;
        std::vector<CK_ATTRIBUTE> tmpl;
        CK_RV expected;
    };
    // Each template lacks one thing or has one wrong value. The last row reuses a label from the
    // table above with other contents, and the check after the loop shows that the first contents
    // survived.
    const Refused refused[] = {
        {"no class", {noteValue, label("other")}, CKR_TEMPLATE_INCOMPLETE},
        {"no label", {isData, noteValue}, CKR_TEMPLATE_INCOMPLETE},
        {"a certificate without its DER", {isCertificate, type, label("other")}, CKR_TEMPLATE_INCOMPLETE},
        {"a certificate that is none",
         {isCertificate, type, {CKA_VALUE, garbage.data(), garbage.size()}, label("other")},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a private data object", {isData, noteValue, label("other"), {CKA_PRIVATE, &yes, 1}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a secret key", {{CKA_CLASS, &secretClass, sizeof secretClass}, label("other")}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"the label of a file there", {isData, {CKA_VALUE, garbage.data(), garbage.size()}, label("made note")},
         CKR_TEMPLATE_INCONSISTENT},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.name);
        std::vector<CK_ATTRIBUTE> tmpl = r.tmpl;
        CK_OBJECT_HANDLE object = 0;
        EXPECT_EQ(p11->C_CreateObject(session, tmpl.data(), tmpl.size(), &object), r.expected);
    }
    EXPECT_EQ(attribute(session, findKey(session, CKO_DATA, "made note"), CKA_VALUE), note);
    uint32_t length = 0;
    // Category 2 is where a data object without an application name would have landed, so this
    // shows that the refused ones left no file there.
    EXPECT_EQ(TSCA_ExportFile("other", 2, nullptr, &length), TS_E_LABEL_NOT_FOUND);

    // Looks the handles up again by class and label and leaves the shared token without the files
    // made here.
    for (const Made &m : made) ASSERT_EQ(p11->C_DestroyObject(session, findKey(session, m.objectClass, m.label)), CKR_OK);
}

// Returns a number of the key as big-endian bytes of minimal length: 65537 becomes the three bytes
// 1, 0, 1, and a number whose top byte would be zero comes out one byte shorter. A number the key
// does not have gives an empty result.
Bytes bigNumber(EVP_PKEY *key, const char *name) {
    BIGNUM *number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1) return {};
    // OpenSSL hands over a new number here, so the caller has to free it; the owner does so on
    // return.
    const kestrune::common::BignumPtr owned(number);
    Bytes bytes(size_t(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    return bytes;
}

// Makes a key outside the token, imports it by its components and checks the token's signature
// with the outside key. That succeeds only if the token computes with the key that was given.
TEST_F(ModuleTest, ImportedPrivateKeysSignInTheirOwnContainer) {
    const CK_SESSION_HANDLE session = open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    ASSERT_EQ(login(session), CKR_OK);
    const kestrune::common::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)));
    ASSERT_NE(key, nullptr);
    // The templates hold pointers into these vectors, so they must stay alive and unchanged in
    // size until the last call that uses them.
    Bytes n = bigNumber(key.get(), OSSL_PKEY_PARAM_RSA_N), e = bigNumber(key.get(), OSSL_PKEY_PARAM_RSA_E),
          d = bigNumber(key.get(), OSSL_PKEY_PARAM_RSA_D), p = bigNumber(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1),
          q = bigNumber(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2),
          dp = bigNumber(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1),
          dq = bigNumber(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2),
          qi = bigNumber(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    auto number = [](CK_ATTRIBUTE_TYPE type, Bytes &value) { return CK_ATTRIBUTE{type, value.data(), value.size()}; };
    auto label = [](const char *text) { return CK_ATTRIBUTE{CKA_LABEL, const_cast<char *>(text), std::strlen(text)}; };
    // The ten entries of a complete private key, but no label, so that the cases can add one,
    // choose another or leave it out.
    const std::vector<CK_ATTRIBUTE> components = {
        {CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_KEY_TYPE, &rsa, sizeof rsa},
        number(CKA_MODULUS, n), number(CKA_PUBLIC_EXPONENT, e), number(CKA_PRIVATE_EXPONENT, d),
        number(CKA_PRIME_1, p), number(CKA_PRIME_2, q), number(CKA_EXPONENT_1, dp), number(CKA_EXPONENT_2, dq),
        number(CKA_COEFFICIENT, qi)};
    // Builds a template from the components, leaving out one type and appending the extras. The
    // default type matches no component, so then all ten stay. Leaving out CKA_PRIME_2 and adding
    // a label gives 9 + 1 = 10 entries.
    auto with = [&](std::vector<CK_ATTRIBUTE> extra, CK_ATTRIBUTE_TYPE without = CKA_VENDOR_DEFINED) {
        std::vector<CK_ATTRIBUTE> tmpl;
        for (const CK_ATTRIBUTE &a : components)
            if (a.type != without) tmpl.push_back(a);
        tmpl.insert(tmpl.end(), extra.begin(), extra.end());
        return tmpl;
    };
    struct Case {
        const char *name;
        std::vector<CK_ATTRIBUTE> tmpl;
        CK_RV expected;
    };
    // 256 bytes of 0xff make a number of 2048 bits in full, because the top bit is set.
    Bytes wide(256, 0xff);
    // The modulus is left out before the wide one is added, so the template does not hold two.
    std::vector<CK_ATTRIBUTE> wideModulus = with({label("imported")}, CKA_MODULUS);
    wideModulus.push_back(number(CKA_MODULUS, wide));
    const Case refused[] = {
        {"no label", with({}), CKR_TEMPLATE_INCOMPLETE},
        {"no second prime", with({label("imported")}, CKA_PRIME_2), CKR_TEMPLATE_INCOMPLETE},
        {"a 2048-bit modulus", wideModulus, CKR_ATTRIBUTE_VALUE_INVALID},
        {"the name of an existing container", with({label("alpha")}), CKR_TEMPLATE_INCONSISTENT},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        std::vector<CK_ATTRIBUTE> tmpl = c.tmpl;
        CK_OBJECT_HANDLE object = 0;
        EXPECT_EQ(p11->C_CreateObject(session, tmpl.data(), tmpl.size(), &object), c.expected);
    }
    EXPECT_FALSE(containerExists("imported"));

    std::vector<CK_ATTRIBUTE> tmpl = with({label("imported")});
    CK_OBJECT_HANDLE priv = 0;
    ASSERT_EQ(p11->C_CreateObject(session, tmpl.data(), tmpl.size(), &priv), CKR_OK);
    EXPECT_EQ(findKey(session, CKO_PRIVATE_KEY, "imported"), priv);
    // Only a private key was created, yet the public key can be found as well, with the modulus
    // that was given: the import fills both halves of the container.
    EXPECT_EQ(attribute(session, findKey(session, CKO_PUBLIC_KEY, "imported"), CKA_MODULUS), n);
    CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes data = {'i', 'm', 'p'}, signature(128);
    CK_ULONG length = signature.size();
    ASSERT_EQ(p11->C_SignInit(session, &sha256, priv), CKR_OK);
    ASSERT_EQ(p11->C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_OK);
    // Verified with the key OpenSSL generated, not with one read back from the token.
    EXPECT_TRUE(opensslVerifies(key.get(), EVP_sha256(), data, signature));
    ASSERT_EQ(p11->C_DestroyObject(session, priv), CKR_OK);
    EXPECT_FALSE(containerExists("imported"));
}

// ---- Encryption and decryption ---------------------------------------------------

Bytes opensslEncrypt(EVP_PKEY *key, const Bytes &message) {
    // Returns the ciphertext, or nothing if any step fails; the caller notices that by checking
    // the size. The first encryption call, without a buffer, only gives the length.
    const kestrune::common::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
    size_t length = 0;
    Bytes out;
    if (EVP_PKEY_encrypt_init(context.get()) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_encrypt(context.get(), nullptr, &length, message.data(), message.size()) == 1) {
        out.resize(length);
        if (EVP_PKEY_encrypt(context.get(), out.data(), &length, message.data(), message.size()) != 1) out.clear();
    }
    return out;
}

// Encrypts with the module and with OpenSSL and decrypts both results on the token, so the padding
// is checked against an outside implementation. The rest covers wrong lengths and wrong padding,
// and shows that such a refusal ends its operation while a short buffer does not.
TEST_F(ModuleTest, CiphertextsDecryptOnTheToken) {
    const CK_SESSION_HANDLE session = open();
    ASSERT_EQ(login(session), CKR_OK);
    const CK_OBJECT_HANDLE pub = findKey(session, CKO_PUBLIC_KEY, "alpha");
    const CK_OBJECT_HANDLE priv = findKey(session, CKO_PRIVATE_KEY, "alpha");
    EXPECT_EQ(attribute(session, priv, CKA_DECRYPT), Bytes{CK_TRUE});
    EXPECT_EQ(attribute(session, pub, CKA_ENCRYPT), Bytes{CK_TRUE});
    const kestrune::common::EvpPkeyPtr key =
        opensslKey(attribute(session, pub, CKA_MODULUS), attribute(session, pub, CKA_PUBLIC_EXPONENT));
    ASSERT_NE(key, nullptr);
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    const Bytes message = {'a', ' ', 's', 'e', 's', 's', 'i', 'o', 'n', ' ', 'k', 'e', 'y'};

    // The module's own ciphertext, with its size query and a short buffer.
    ASSERT_EQ(p11->C_EncryptInit(session, &rsa, pub), CKR_OK);
    CK_ULONG length = 0;
    ASSERT_EQ(p11->C_Encrypt(session, const_cast<uint8_t *>(message.data()), message.size(), nullptr, &length), CKR_OK);
    ASSERT_EQ(length, 128u);
    Bytes ours(length);
    // 100 is below the 128 needed. The operation survives, which the successful call below proves.
    CK_ULONG shortLength = 100;
    EXPECT_EQ(p11->C_Encrypt(session, const_cast<uint8_t *>(message.data()), message.size(), ours.data(), &shortLength),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortLength, 128u);
    ASSERT_EQ(p11->C_Encrypt(session, const_cast<uint8_t *>(message.data()), message.size(), ours.data(), &length),
              CKR_OK);
    EXPECT_EQ(p11->C_Encrypt(session, const_cast<uint8_t *>(message.data()), message.size(), ours.data(), &length),
              CKR_OPERATION_NOT_INITIALIZED);

    for (const Bytes &ciphertext : {opensslEncrypt(key.get(), message), ours}) {
        ASSERT_EQ(ciphertext.size(), 128u);
        Bytes input = ciphertext;
        ASSERT_EQ(p11->C_DecryptInit(session, &rsa, priv), CKR_OK);
        EXPECT_EQ(p11->C_DecryptInit(session, &rsa, priv), CKR_OPERATION_ACTIVE);
        CK_ULONG plainLength = 0;
        ASSERT_EQ(p11->C_Decrypt(session, input.data(), input.size(), nullptr, &plainLength), CKR_OK);
        // A query need only give an upper bound, because the plaintext's length is known once the
        // padding has been removed.
        EXPECT_GE(plainLength, message.size());
        // A short buffer keeps the operation; nothing is written.
        Bytes plain(128, 0);
        CK_ULONG tooShort = 4;
        EXPECT_EQ(p11->C_Decrypt(session, input.data(), input.size(), plain.data(), &tooShort), CKR_BUFFER_TOO_SMALL);
        // After the refused call the exact length is reported: 13 bytes for this message, and not
        // the bound from the query.
        EXPECT_EQ(tooShort, message.size());
        EXPECT_EQ(plain, Bytes(128, 0));
        // Sets the room back to the full 128 bytes; the call then replaces it with the real
        // length, to which the vector is cut.
        plainLength = plain.size();
        ASSERT_EQ(p11->C_Decrypt(session, input.data(), input.size(), plain.data(), &plainLength), CKR_OK);
        plain.resize(plainLength);
        EXPECT_EQ(plain, message);
        EXPECT_EQ(p11->C_Decrypt(session, input.data(), input.size(), plain.data(), &plainLength),
                  CKR_OPERATION_NOT_INITIALIZED);
    }

    // Lengths the key cannot take; each refusal ends its operation.
    Bytes block(127, 1), out(128);
    // The block above is 127 bytes, one fewer than the modulus, and a ciphertext must have exactly
    // 128.
    CK_ULONG outLength = out.size();
    ASSERT_EQ(p11->C_DecryptInit(session, &rsa, priv), CKR_OK);
    EXPECT_EQ(p11->C_Decrypt(session, block.data(), block.size(), out.data(), &outLength),
              CKR_ENCRYPTED_DATA_LEN_RANGE);
    EXPECT_EQ(p11->C_Decrypt(session, block.data(), block.size(), out.data(), &outLength),
              CKR_OPERATION_NOT_INITIALIZED);
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 128-byte block holds up to 117 bytes of
    // data; 118 is the first length that does not fit.
    Bytes tooLong(118, 1);
    ASSERT_EQ(p11->C_EncryptInit(session, &rsa, pub), CKR_OK);
    EXPECT_EQ(p11->C_Encrypt(session, tooLong.data(), tooLong.size(), out.data(), &outLength), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(p11->C_Encrypt(session, tooLong.data(), tooLong.size(), out.data(), &outLength),
              CKR_OPERATION_NOT_INITIALIZED);
    // A block of the right length whose padding is wrong.
    Bytes garbage(128, 0x01);
    // Reset because the calls before it may have changed the value. The garbage starts with 0x01
    // and so is smaller than a 1024-bit modulus, whose top bit is set; its size is therefore not
    // what gets it refused.
    outLength = out.size();
    ASSERT_EQ(p11->C_DecryptInit(session, &rsa, priv), CKR_OK);
    EXPECT_EQ(p11->C_Decrypt(session, garbage.data(), garbage.size(), out.data(), &outLength),
              CKR_ENCRYPTED_DATA_INVALID);
}

// ---- Multi-part operations -------------------------------------------------------

TEST_F(ModuleTest, MultiPartEqualsSinglePart) {
    // Compares data fed in parts with the same data given at once, for signatures, verification
    // and digests. PKCS#1 v1.5 signatures are deterministic, so the two ways must give identical
    // bytes.
    const CK_SESSION_HANDLE session = open();
    ASSERT_EQ(login(session), CKR_OK);
    const CK_OBJECT_HANDLE pub = findKey(session, CKO_PUBLIC_KEY, "alpha");
    const CK_OBJECT_HANDLE priv = findKey(session, CKO_PRIVATE_KEY, "alpha");
    Bytes message(300);
    // The cast keeps the low eight bits: i = 37 gives 259, stored as 3.
    for (size_t i = 0; i < message.size(); ++i) message[i] = uint8_t(i * 7);
    // Uneven parts, an empty one among them.
    const std::vector<std::pair<size_t, size_t>> parts = {{0, 1}, {1, 0}, {1, 150}, {151, 149}};

    for (const CK_MECHANISM_TYPE type : {CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
                                         CKM_SHA512_RSA_PKCS}) {
        SCOPED_TRACE(type);
        CK_MECHANISM mechanism{type, nullptr, 0};
        Bytes single(128), multi(128, 0);
        CK_ULONG length = single.size();
        ASSERT_EQ(p11->C_SignInit(session, &mechanism, priv), CKR_OK);
        ASSERT_EQ(p11->C_Sign(session, message.data(), message.size(), single.data(), &length), CKR_OK);

        ASSERT_EQ(p11->C_SignInit(session, &mechanism, priv), CKR_OK);
        // The four parts follow on from one another and cover the message: 1 + 0 + 150 + 149 = 300
        // bytes. The empty one must be accepted and change nothing.
        for (const auto &[at, size] : parts)
            ASSERT_EQ(p11->C_SignUpdate(session, message.data() + at, size), CKR_OK);
        // C_Sign cannot finish it; a query and a short buffer keep it.
        EXPECT_EQ(p11->C_Sign(session, message.data(), message.size(), multi.data(), &length), CKR_OPERATION_ACTIVE);
        length = 0;
        ASSERT_EQ(p11->C_SignFinal(session, nullptr, &length), CKR_OK);
        EXPECT_EQ(length, 128u);
        length = 10;
        EXPECT_EQ(p11->C_SignFinal(session, multi.data(), &length), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(multi, Bytes(128, 0));
        length = multi.size();
        ASSERT_EQ(p11->C_SignFinal(session, multi.data(), &length), CKR_OK);
        EXPECT_EQ(multi, single);
        EXPECT_EQ(p11->C_SignFinal(session, multi.data(), &length), CKR_OPERATION_NOT_INITIALIZED);

        // The same signature is checked twice, the second time with one bit of byte 9 changed, so
        // the parts are shown to lead to a refusal as well as to a success.
        for (const bool intact : {true, false}) {
            Bytes signature = single;
            if (!intact) signature[9] ^= 0x10;
            ASSERT_EQ(p11->C_VerifyInit(session, &mechanism, pub), CKR_OK);
            for (const auto &[at, size] : parts)
                ASSERT_EQ(p11->C_VerifyUpdate(session, message.data() + at, size), CKR_OK);
            EXPECT_EQ(p11->C_VerifyFinal(session, signature.data(), signature.size()),
                      intact ? CKR_OK : CKR_SIGNATURE_INVALID);
        }
    }

    // CKM_RSA_PKCS signs a block given whole: multi-part is refused and the
    // refusal ends the operation.
    CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11->C_SignInit(session, &raw, priv), CKR_OK);
    EXPECT_EQ(p11->C_SignUpdate(session, message.data(), 20), CKR_FUNCTION_NOT_SUPPORTED);
    CK_ULONG length = 0;
    // A size query would succeed on an open operation, so this answer shows that the refused
    // update closed it.
    EXPECT_EQ(p11->C_SignFinal(session, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(p11->C_VerifyInit(session, &raw, pub), CKR_OK);
    EXPECT_EQ(p11->C_VerifyUpdate(session, message.data(), 20), CKR_FUNCTION_NOT_SUPPORTED);

    for (const CK_MECHANISM_TYPE type : {CKM_SHA_1, CKM_MD5}) {
        SCOPED_TRACE(type);
        CK_MECHANISM mechanism{type, nullptr, 0};
        // 20 bytes fit SHA-1 exactly, while MD5 writes 16. The last four bytes then stay zero in
        // both vectors, so comparing them whole still works.
        Bytes single(20), multi(20);
        CK_ULONG singleLength = single.size(), multiLength = 0;
        ASSERT_EQ(p11->C_DigestInit(session, &mechanism), CKR_OK);
        ASSERT_EQ(p11->C_Digest(session, message.data(), message.size(), single.data(), &singleLength), CKR_OK);
        ASSERT_EQ(p11->C_DigestInit(session, &mechanism), CKR_OK);
        for (const auto &[at, size] : parts)
            ASSERT_EQ(p11->C_DigestUpdate(session, message.data() + at, size), CKR_OK);
        // The length passed is 0, yet the answer must be about the operation begun in parts and
        // not about the buffer.
        EXPECT_EQ(p11->C_Digest(session, message.data(), message.size(), multi.data(), &multiLength),
                  CKR_OPERATION_ACTIVE);
        ASSERT_EQ(p11->C_DigestFinal(session, nullptr, &multiLength), CKR_OK);
        EXPECT_EQ(multiLength, singleLength);
        CK_ULONG tooShort = 3;
        EXPECT_EQ(p11->C_DigestFinal(session, multi.data(), &tooShort), CKR_BUFFER_TOO_SMALL);
        ASSERT_EQ(p11->C_DigestFinal(session, multi.data(), &multiLength), CKR_OK);
        EXPECT_EQ(multi, single);
    }
}

// Needs no login. Follows one digest through the size query, a short buffer and the real call,
// with the expected value computed by OpenSSL.
TEST_F(ModuleTest, DigestsAndTheirBuffers) {
    const CK_SESSION_HANDLE session = open();
    const Bytes data = {'a', 'b', 'c'};
    Bytes expected(SHA_DIGEST_LENGTH);
    SHA1(data.data(), data.size(), expected.data());
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    ASSERT_EQ(p11->C_DigestInit(session, &sha1), CKR_OK);
    CK_ULONG length = 0;
    ASSERT_EQ(p11->C_Digest(session, const_cast<uint8_t *>(data.data()), data.size(), nullptr, &length), CKR_OK);
    ASSERT_EQ(length, expected.size());
    Bytes out(length);
    CK_ULONG shortLength = 4;
    EXPECT_EQ(p11->C_Digest(session, const_cast<uint8_t *>(data.data()), data.size(), out.data(), &shortLength),
              CKR_BUFFER_TOO_SMALL);
    ASSERT_EQ(p11->C_Digest(session, const_cast<uint8_t *>(data.data()), data.size(), out.data(), &length), CKR_OK);
    EXPECT_EQ(out, expected);
    // A mechanism that hashes and signs is not a digest mechanism, so C_DigestInit must refuse it
    // although the module offers it for signatures.
    CK_MECHANISM wrong{CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(p11->C_DigestInit(session, &wrong), CKR_MECHANISM_INVALID);
}

// ---- Bad arguments ---------------------------------------------------------------

TEST_F(ModuleTest, BadArgumentsAreRefusedWithoutACrash) {
    // The session is logged in but read-only. The cases that create, generate or destroy expect a
    // complaint about their arguments, so those checks must come before the one that answers
    // CKR_SESSION_READ_ONLY.
    const CK_SESSION_HANDLE session = open();
    ASSERT_EQ(login(session), CKR_OK);
    const CK_OBJECT_HANDLE pub = findKey(session, CKO_PUBLIC_KEY, "alpha");
    const CK_OBJECT_HANDLE priv = findKey(session, CKO_PRIVATE_KEY, "alpha");
    CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_MECHANISM pss{CKM_RSA_PKCS_PSS, nullptr, 0};
    // Gives the mechanism a parameter of one byte; CKM_RSA_PKCS takes none, and the refusal is for
    // that alone.
    CK_BYTE parameter = 0;
    CK_MECHANISM withParameter{CKM_RSA_PKCS, &parameter, 1};
    CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG count = 0;
    CK_OBJECT_HANDLE object = 0;
    struct Case {
        const char *name;
        // The lambdas capture by reference and run inside this test, while the variables above are
        // still alive.
        std::function<CK_RV()> call;
        CK_RV expected;
    };
    // The order of the rows matters. They share one session, and the rows saying that a refusal
    // ended its operation start nothing themselves but look at what the row before them left. A
    // row that begins an operation must also end it, or a later init would meet
    // CKR_OPERATION_ACTIVE.
    const std::vector<Case> cases = {
        {"slot list without a count", [&] { return p11->C_GetSlotList(CK_TRUE, nullptr, nullptr); }, CKR_ARGUMENTS_BAD},
        {"slot info without a record", [&] { return p11->C_GetSlotInfo(0, nullptr); }, CKR_ARGUMENTS_BAD},
        {"token info without a record", [&] { return p11->C_GetTokenInfo(0, nullptr); }, CKR_ARGUMENTS_BAD},
        {"mechanism list without a count", [&] { return p11->C_GetMechanismList(0, nullptr, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"open without a handle", [&] { return p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"open a parallel session",
         [&] {
             CK_SESSION_HANDLE s;
             return p11->C_OpenSession(0, 0, nullptr, nullptr, &s);
         },
         CKR_SESSION_PARALLEL_NOT_SUPPORTED},
        {"open on another slot",
         [&] {
             CK_SESSION_HANDLE s;
             return p11->C_OpenSession(3, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
         },
         CKR_SLOT_ID_INVALID},
        {"close an unknown session", [&] { return p11->C_CloseSession(12345); }, CKR_SESSION_HANDLE_INVALID},
        {"session info without a record", [&] { return p11->C_GetSessionInfo(session, nullptr); }, CKR_ARGUMENTS_BAD},
        {"attributes of an unknown object",
         [&] {
             CK_ATTRIBUTE a{CKA_LABEL, nullptr, 0};
             return p11->C_GetAttributeValue(session, 9999, &a, 1);
         },
         CKR_OBJECT_HANDLE_INVALID},
        {"attributes without a template", [&] { return p11->C_GetAttributeValue(session, pub, nullptr, 1); },
         CKR_ARGUMENTS_BAD},
        {"find without a template", [&] { return p11->C_FindObjectsInit(session, nullptr, 2); }, CKR_ARGUMENTS_BAD},
        {"find objects before init", [&] { return p11->C_FindObjects(session, &object, 1, &count); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"find final before init", [&] { return p11->C_FindObjectsFinal(session); }, CKR_OPERATION_NOT_INITIALIZED},
        {"sign init without a mechanism", [&] { return p11->C_SignInit(session, nullptr, priv); }, CKR_ARGUMENTS_BAD},
        {"sign init with PSS", [&] { return p11->C_SignInit(session, &pss, priv); }, CKR_MECHANISM_INVALID},
        {"sign init with a parameter", [&] { return p11->C_SignInit(session, &withParameter, priv); },
         CKR_MECHANISM_PARAM_INVALID},
        {"sign init with an unknown key", [&] { return p11->C_SignInit(session, &sha256, 9999); },
         CKR_KEY_HANDLE_INVALID},
        {"sign init with the public key", [&] { return p11->C_SignInit(session, &sha256, pub); },
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"verify init with the private key", [&] { return p11->C_VerifyInit(session, &sha256, priv); },
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"sign before init",
         [&] {
             CK_ULONG length = 0;
             return p11->C_Sign(session, nullptr, 0, nullptr, &length);
         },
         CKR_OPERATION_NOT_INITIALIZED},
        {"sign without a length",
         [&] {
             // The result of the init is not checked here; if it failed, the second call would
             // answer CKR_OPERATION_NOT_INITIALIZED and the row would fail.
             p11->C_SignInit(session, &sha256, priv);
             return p11->C_Sign(session, nullptr, 0, nullptr, nullptr);
         },
         CKR_ARGUMENTS_BAD},
        {"the refused sign ended its operation",
         [&] {
             CK_ULONG length = 0;
             return p11->C_Sign(session, nullptr, 0, nullptr, &length);
         },
         CKR_OPERATION_NOT_INITIALIZED},
        {"raw sign of more than the block holds",
         [&] {
             p11->C_SignInit(session, &raw, priv);
             // 118 bytes are one more than the 117 a 128-byte block can hold beside its padding.
             // The signature buffer has full size, so it cannot be the cause.
             Bytes data(118, 1), signature(128);
             CK_ULONG length = signature.size();
             return p11->C_Sign(session, data.data(), data.size(), signature.data(), &length);
         },
         CKR_DATA_LEN_RANGE},
        {"verify a short signature",
         [&] {
             p11->C_VerifyInit(session, &sha256, pub);
             CK_BYTE data = 1, signature[10] = {};
             return p11->C_Verify(session, &data, 1, signature, sizeof signature);
         },
         CKR_SIGNATURE_LEN_RANGE},
        {"verify without a signature",
         [&] {
             p11->C_VerifyInit(session, &sha256, pub);
             CK_BYTE data = 1;
             // The length claimed is the right one, so the null pointer is the only thing wrong.
             return p11->C_Verify(session, &data, 1, nullptr, 128);
         },
         CKR_ARGUMENTS_BAD},
        {"decrypt init with the public key", [&] { return p11->C_DecryptInit(session, &raw, pub); },
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"encrypt init with the private key", [&] { return p11->C_EncryptInit(session, &raw, priv); },
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"encrypt init with a hashing mechanism", [&] { return p11->C_EncryptInit(session, &sha256, pub); },
         CKR_MECHANISM_INVALID},
        {"decrypt init with an unknown key", [&] { return p11->C_DecryptInit(session, &raw, 9999); },
         CKR_KEY_HANDLE_INVALID},
        {"decrypt without a ciphertext",
         [&] {
             p11->C_DecryptInit(session, &raw, priv);
             CK_ULONG length = 0;
             return p11->C_Decrypt(session, nullptr, 128, nullptr, &length);
         },
         CKR_ARGUMENTS_BAD},
        {"encrypt without a length",
         [&] {
             p11->C_EncryptInit(session, &raw, pub);
             CK_BYTE data = 1;
             return p11->C_Encrypt(session, &data, 1, nullptr, nullptr);
         },
         CKR_ARGUMENTS_BAD},
        {"decrypt before init",
         [&] {
             CK_ULONG length = 0;
             // A block of the proper length, so that the missing init is what gets refused.
             CK_BYTE block[128] = {};
             return p11->C_Decrypt(session, block, sizeof block, nullptr, &length);
         },
         CKR_OPERATION_NOT_INITIALIZED},
        {"sign update of a null part",
         [&] {
             p11->C_SignInit(session, &sha256, priv);
             // A null pointer with a length of 5 promises bytes that are not there.
             return p11->C_SignUpdate(session, nullptr, 5);
         },
         CKR_ARGUMENTS_BAD},
        {"the refused update ended its operation",
         [&] {
             CK_ULONG length = 0;
             return p11->C_SignFinal(session, nullptr, &length);
         },
         CKR_OPERATION_NOT_INITIALIZED},
        {"sign final without a length",
         [&] {
             p11->C_SignInit(session, &sha256, priv);
             return p11->C_SignFinal(session, nullptr, nullptr);
         },
         CKR_ARGUMENTS_BAD},
        {"verify final without a signature",
         [&] {
             p11->C_VerifyInit(session, &sha256, pub);
             return p11->C_VerifyFinal(session, nullptr, 128);
         },
         CKR_ARGUMENTS_BAD},
        {"verify final of a short signature",
         [&] {
             p11->C_VerifyInit(session, &sha256, pub);
             CK_BYTE signature[16] = {};
             return p11->C_VerifyFinal(session, signature, sizeof signature);
         },
         CKR_SIGNATURE_LEN_RANGE},
        {"digest final without a length",
         [&] {
             CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
             p11->C_DigestInit(session, &sha1);
             return p11->C_DigestFinal(session, nullptr, nullptr);
         },
         CKR_ARGUMENTS_BAD},
        {"digest update before init",
         [&] {
             CK_BYTE part = 1;
             return p11->C_DigestUpdate(session, &part, 1);
         },
         CKR_OPERATION_NOT_INITIALIZED},
        {"key pair without handles",
         [&] {
             CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
             return p11->C_GenerateKeyPair(session, &generate, nullptr, 0, nullptr, 0, nullptr, nullptr);
         },
         CKR_ARGUMENTS_BAD},
        {"key pair by a signing mechanism",
         [&] {
             CK_OBJECT_HANDLE a, b;
             return p11->C_GenerateKeyPair(session, &sha256, nullptr, 0, nullptr, 0, &a, &b);
         },
         CKR_MECHANISM_INVALID},
        {"key pair with a template of null values",
         [&] {
             CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
             // A null value with a length of 5: the module must refuse the template before it
             // reads the label through the pointer.
             CK_ATTRIBUTE bad{CKA_LABEL, nullptr, 5};
             CK_OBJECT_HANDLE a, b;
             return p11->C_GenerateKeyPair(session, &generate, &bad, 1, nullptr, 0, &a, &b);
         },
         CKR_ARGUMENTS_BAD},
        {"create without a handle",
         [&] {
             CK_OBJECT_CLASS dataClass = CKO_DATA;
             CK_ATTRIBUTE tmpl{CKA_CLASS, &dataClass, sizeof dataClass};
             return p11->C_CreateObject(session, &tmpl, 1, nullptr);
         },
         CKR_ARGUMENTS_BAD},
        {"create from a template of null values",
         [&] {
             CK_ATTRIBUTE tmpl{CKA_VALUE, nullptr, 40};
             CK_OBJECT_HANDLE made;
             return p11->C_CreateObject(session, &tmpl, 1, &made);
         },
         CKR_ARGUMENTS_BAD},
        {"destroy an unknown object", [&] { return p11->C_DestroyObject(session, 9999); }, CKR_OBJECT_HANDLE_INVALID},
        {"digest init without a mechanism", [&] { return p11->C_DigestInit(session, nullptr); }, CKR_ARGUMENTS_BAD},
        {"random into nothing", [&] { return p11->C_GenerateRandom(session, nullptr, 8); }, CKR_ARGUMENTS_BAD},
        {"random into an unknown session",
         [&] {
             CK_BYTE b[4];
             return p11->C_GenerateRandom(777, b, 4);
         },
         CKR_SESSION_HANDLE_INVALID},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An EXPECT, so that one wrong answer does not hide the rest of the table; the trace names
        // the row.
        EXPECT_EQ(c.call(), c.expected);
    }
}

}  // namespace
