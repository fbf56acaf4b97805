// The PKCS#11 module's answers in each session and login state, its PIN
// administration, and bad arguments, on a fresh software token.
#include "module_support.h"

#include "temp_store.h"

#include <kestrune.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using p11test::moduleFunctions;
using p11test::pinText;

// Calls that give the length as a literal 6 rely on this PIN having six characters.
constexpr char kPin[] = "123456";  // both PINs of a formatted token
// This must differ from the PINs the tests set, since it stands for a wrong user PIN and a wrong
// SO PIN alike.
constexpr char kWrongPin[] = "999999";



// Asks the TSCA layer beneath the module, so it needs no session and works before C_Initialize. A
// failed query is reported without stopping the test and gives 0, which also ends the loop that
// runs the tries down to zero.
uint32_t userTriesLeft() {
    uint32_t tries = 0;
    EXPECT_EQ(TSCA_GetDeviceStatus(KESTRUNE_STATUS_PIN_TRIES, &tries), TS_OK);
    return tries;
}

// The module on a token of its own, not yet initialized: each test decides
// when C_Initialize comes. `formatted` gives the token the container
// "alpha" with one pair.
class ModuleStates : public ::testing::Test {
public:
    // It returns void because the ASSERT macros return from the function they stand in. googletest
    // runs the suite set-up once per suite in a process, not before each test, so what one test
    // leaves on the token, such as a changed SO PIN, is there for a later test of that suite in
    // the same process.
    static void prepareToken(bool formatted) {
        kestrune::testing::useFreshStore();
        if (!formatted) return;
        ASSERT_EQ(TSCA_Format(1, 1), TS_OK);
        // The user is logged in around the key generation and out again after it, so no test
        // starts with a login left over from the set-up.
        ASSERT_EQ(TSCA_Login(KESTRUNE_PIN_USER, kPin), TS_OK);
        // The two key records are dropped when this function returns. The tests reach the pair
        // through the module's object handles, which findAlpha looks up.
        uint8_t pub[KESTRUNE_KEY_RECORD_SIZE], priv[KESTRUNE_KEY_RECORD_SIZE];
        DataBlob publicRecord{sizeof pub, pub}, privateRecord{sizeof priv, priv};
        // The 1024-bit size fixes the lengths checked further down: 1024 / 8 gives a signature and
        // a modulus of 128 bytes.
        ASSERT_EQ(TS_GenAsymmetricKey("alpha", &publicRecord, &privateRecord, 1024, 0, AT_KEYEXCHANGE), TS_OK);
        ASSERT_EQ(TSCA_Logout(), TS_OK);
    }
    static void SetUpTestSuite() { prepareToken(true); }

    void SetUp() override {
        p11 = moduleFunctions();
        ASSERT_NE(p11, nullptr);
    }
    // The result is ignored because a test may have finalized the module itself, and a second
    // C_Finalize answers CKR_CRYPTOKI_NOT_INITIALIZED. Otherwise this call ends the sessions and
    // the login the test left behind.
    void TearDown() override { (void)p11->C_Finalize(nullptr); }

    // Read-only unless the caller adds CKF_RW_SESSION; PKCS#11 requires CKF_SERIAL_SESSION either
    // way. If opening fails, the failure is recorded and CK_INVALID_HANDLE is returned, so the
    // test goes on with a handle that names no session.
    CK_SESSION_HANDLE open(CK_FLAGS flags = CKF_SERIAL_SESSION) {
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        EXPECT_EQ(p11->C_OpenSession(0, flags, nullptr, nullptr, &session), CKR_OK);
        return session;
    }
    CK_SESSION_HANDLE openRw() { return open(CKF_SERIAL_SESSION | CKF_RW_SESSION); }
    // The length comes from strlen, so the PIN must not be null and cannot hold a zero byte. The
    // answer is returned unchecked, because many callers expect a refusal.
    CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, const char *pin = kPin) {
        return p11->C_Login(session, user, pinText(pin), std::strlen(pin));
    }
    // As in login, strlen sets both lengths. Null PINs, false lengths and embedded zero bytes have
    // to go to C_SetPIN directly.
    CK_RV setPin(CK_SESSION_HANDLE session, const char *oldPin, const char *newPin) {
        return p11->C_SetPIN(session, pinText(oldPin), std::strlen(oldPin), pinText(newPin), std::strlen(newPin));
    }
    // PKCS#11 takes the label as exactly 32 bytes padded with blanks and without a terminating
    // zero, hence the memset instead of a string.
    CK_RV initToken(const char *soPin) {
        CK_UTF8CHAR label[32];
        std::memset(label, ' ', sizeof label);
        return p11->C_InitToken(0, pinText(soPin), std::strlen(soPin), label);
    }
    // Needs an initialized module but no session, so it can be read between logins. The zeroed
    // record makes a failed call return no flags instead of leftover memory.
    CK_FLAGS tokenFlags() {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(p11->C_GetTokenInfo(0, &info), CKR_OK);
        return info.flags;
    }
    // Runs one whole search, from init to final. Without the final call the session's next
    // C_FindObjectsInit would answer CKR_OPERATION_ACTIVE. At most 16 handles are fetched, so a
    // caller that counts objects must expect fewer than that.
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass) {
        CK_ATTRIBUTE tmpl{CKA_CLASS, &objectClass, sizeof objectClass};
        EXPECT_EQ(p11->C_FindObjectsInit(session, &tmpl, 1), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> found(16);
        CK_ULONG count = 0;
        EXPECT_EQ(p11->C_FindObjects(session, found.data(), found.size(), &count), CKR_OK);
        EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
        // The vector is cut from its 16 slots to the number of handles written, so size() and
        // empty() speak of real objects.
        found.resize(count);
        return found;
    }
    // The two halves of "alpha", found in a user session that is closed again.
    void findAlpha() {
        const CK_SESSION_HANDLE session = open();
        // The login has to come before the search, because the private key is not visible in a
        // public session.
        ASSERT_EQ(login(session, CKU_USER), CKR_OK);
        const auto privates = find(session, CKO_PRIVATE_KEY);
        const auto publics = find(session, CKO_PUBLIC_KEY);
        // One pair must be on the token at this point. A test that generates another has to call
        // findAlpha first.
        ASSERT_EQ(privates.size(), 1u);
        ASSERT_EQ(publics.size(), 1u);
        alphaPrivate = privates[0];
        alphaPublic = publics[0];
        // Closing the last session also ends the login, so the caller is back in the state before
        // the call. The two handles are kept and used in sessions opened later.
        ASSERT_EQ(p11->C_CloseAllSessions(0), CKR_OK);
    }

    CK_FUNCTION_LIST_PTR p11 = nullptr;
    // Both handles stay invalid until findAlpha runs. The pass before the first C_Initialize uses
    // them like that, which does no harm because the module has to refuse those calls whatever the
    // handle.
    CK_OBJECT_HANDLE alphaPrivate = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE alphaPublic = CK_INVALID_HANDLE;
};

// ---- Every call in every state ---------------------------------------------

// The states a session handle can be in, in the order of a row's answers.
enum State { noSession, roPublic, rwPublic, roUser, rwUser, rwSo, kStates };
// The names follow the order of State, which indexes this array when a failure is traced.
const char *const kStateNames[kStates] = {"no session", "RO public", "RW public", "RO user", "RW user", "RW SO"};

using Call = std::function<CK_RV(ModuleStates &, CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE)>;
// One call with its answer for each State, in that order. Giving fewer than six answers would
// still compile, and the rest would be zero, which is CKR_OK, so a new state needs a value in each
// row.
struct Row {
    const char *name;
    Call call;
    std::array<CK_RV, kStates> expected;
};

constexpr CK_RV kInvalid = CKR_SESSION_HANDLE_INVALID;
constexpr CK_RV kNotUser = CKR_USER_NOT_LOGGED_IN;
constexpr CK_RV kReadOnly = CKR_SESSION_READ_ONLY;

// Has the parameters of a Call, so it serves directly as a table row, and the bad-argument test
// uses it to get an object that is not a key. The label's length of 4 leaves out the terminating
// zero.
CK_RV makeDataObject(ModuleStates &, CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BYTE value[] = {1, 2, 3};
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                           {CKA_LABEL, const_cast<char *>("note"), 4},
                           {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    return p11->C_CreateObject(s, tmpl, 3, &object);
}

// In the table this succeeds in one state, the RW user session, and leaves a second pair on the
// token. The label "delta" keeps it apart from "alpha", whose handles were looked up before.
CK_RV makeKeyPair(ModuleStates &, CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_LABEL, const_cast<char *>("delta"), 5}};
    CK_OBJECT_HANDLE a = CK_INVALID_HANDLE, b = CK_INVALID_HANDLE;
    return p11->C_GenerateKeyPair(s, &mechanism, pub, 2, nullptr, 0, &a, &b);
}

// Each row's call, once in each state; a call that succeeds may change only
// what the rows after it do not depend on. The PIN calls keep both PINs as
// they are (the same PIN set again, the user PIN reloaded with the default,
// which is that PIN).
const std::vector<Row> &rows() {
    // The vector's order is the order of execution. The row that spends user PIN tries with a
    // wrong old PIN comes after the rows that log the user in, set the right PIN or reload it.
    // Those could raise the count again, and the test compares the count for equality.
    static const std::vector<Row> table = {
        {"C_GetSessionInfo",
         [](ModuleStates &, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s) {
             // The record is left unset because the row judges the return value alone.
             CK_SESSION_INFO info;
             return p->C_GetSessionInfo(s, &info);
         },
         {kInvalid, CKR_OK, CKR_OK, CKR_OK, CKR_OK, CKR_OK}},
        {"C_GetTokenInfo",
         [](ModuleStates &, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE) {
             CK_TOKEN_INFO info;
             return p->C_GetTokenInfo(0, &info);
         },
         {CKR_OK, CKR_OK, CKR_OK, CKR_OK, CKR_OK, CKR_OK}},
        {"C_OpenSession read-only",
         [](ModuleStates &, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE) {
             // The row does not close this extra session; the C_CloseAllSessions after each state
             // does. With the SO logged in the call is refused, since PKCS#11 allows no read-only
             // session beside an SO login.
             CK_SESSION_HANDLE other;
             return p->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &other);
         },
         {CKR_OK, CKR_OK, CKR_OK, CKR_OK, CKR_OK, CKR_SESSION_READ_WRITE_SO_EXISTS}},
        {"C_Login user", [](ModuleStates &t, CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE s) { return t.login(s, CKU_USER); },
         {kInvalid, CKR_OK, CKR_OK, CKR_USER_ALREADY_LOGGED_IN, CKR_USER_ALREADY_LOGGED_IN,
          CKR_USER_ANOTHER_ALREADY_LOGGED_IN}},
        {"C_Login SO", [](ModuleStates &t, CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE s) { return t.login(s, CKU_SO); },
         {kInvalid, CKR_SESSION_READ_ONLY_EXISTS, CKR_OK, CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
          CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKR_USER_ALREADY_LOGGED_IN}},
        {"C_Login with a wrong PIN where the state refuses it",
         [](ModuleStates &t, CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE s) { return t.login(s, CKU_SO, kWrongPin); },
         {kInvalid, CKR_SESSION_READ_ONLY_EXISTS, CKR_PIN_INCORRECT, CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
          CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKR_USER_ALREADY_LOGGED_IN}},
        {"C_Logout", [](ModuleStates &, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s) { return p->C_Logout(s); },
         {kInvalid, kNotUser, kNotUser, CKR_OK, CKR_OK, CKR_OK}},
        {"C_InitToken, sessions open or not",
         [](ModuleStates &t, CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE) { return t.initToken(kWrongPin); },
         {CKR_PIN_INCORRECT, CKR_SESSION_EXISTS, CKR_SESSION_EXISTS, CKR_SESSION_EXISTS, CKR_SESSION_EXISTS,
          CKR_SESSION_EXISTS}},
        {"C_InitPIN",
         [](ModuleStates &, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s) { return p->C_InitPIN(s, pinText(kPin), 6); },
         {kInvalid, kNotUser, kNotUser, kNotUser, kNotUser, CKR_OK}},
        {"C_SetPIN", [](ModuleStates &t, CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE s) { return t.setPin(s, kPin, kPin); },
         {kInvalid, kReadOnly, CKR_OK, kReadOnly, CKR_OK, CKR_OK}},
        {"C_SetPIN with a wrong old PIN where the state refuses it",
         [](ModuleStates &t, CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE s) { return t.setPin(s, kWrongPin, kPin); },
         {kInvalid, kReadOnly, CKR_PIN_INCORRECT, kReadOnly, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT}},
        {"C_GetAttributeValue of the private key",
         [](ModuleStates &t, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s) {
             // A null value pointer asks for the length alone, so CKR_OK here means that the key
             // is visible. To the public and to the SO the same handle counts as invalid, not as
             // forbidden.
             CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
             return p->C_GetAttributeValue(s, t.alphaPrivate, &label, 1);
         },
         {kInvalid, CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID, CKR_OK, CKR_OK,
          CKR_OBJECT_HANDLE_INVALID}},
        {"C_FindObjectsInit",
         [](ModuleStates &, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s) { return p->C_FindObjectsInit(s, nullptr, 0); },
         {kInvalid, CKR_OK, CKR_OK, CKR_OK, CKR_OK, CKR_OK}},
        {"C_SignInit with the private key",
         [](ModuleStates &t, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s) {
             // Unlike reading an attribute, starting a signature with the hidden private key
             // answers that the user is not logged in. The SO gets that answer too, because an SO
             // login is not a user login.
             CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
             return p->C_SignInit(s, &m, t.alphaPrivate);
         },
         {kInvalid, kNotUser, kNotUser, CKR_OK, CKR_OK, kNotUser}},
        {"C_DecryptInit with the private key",
         [](ModuleStates &t, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s) {
             CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
             return p->C_DecryptInit(s, &m, t.alphaPrivate);
         },
         {kInvalid, kNotUser, kNotUser, CKR_OK, CKR_OK, kNotUser}},
        {"C_VerifyInit with the public key",
         [](ModuleStates &t, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s) {
             // Verifying needs the public key alone, so this row succeeds in all five states that
             // have a session.
             CK_MECHANISM m{CKM_SHA1_RSA_PKCS, nullptr, 0};
             return p->C_VerifyInit(s, &m, t.alphaPublic);
         },
         {kInvalid, CKR_OK, CKR_OK, CKR_OK, CKR_OK, CKR_OK}},
        {"C_CreateObject of a data object", makeDataObject,
         {kInvalid, kReadOnly, kNotUser, kReadOnly, CKR_OK, kNotUser}},
        {"C_GenerateKeyPair", makeKeyPair, {kInvalid, kReadOnly, kNotUser, kReadOnly, CKR_OK, kNotUser}},
        {"C_DigestInit",
         [](ModuleStates &, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s) {
             // The digest started here is not finished. Closing the session drops it, and the next
             // state begins with a session of its own.
             CK_MECHANISM m{CKM_SHA_1, nullptr, 0};
             return p->C_DigestInit(s, &m);
         },
         {kInvalid, CKR_OK, CKR_OK, CKR_OK, CKR_OK, CKR_OK}},
        {"C_GenerateRandom",
         [](ModuleStates &, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s) {
             CK_BYTE bytes[20];
             return p->C_GenerateRandom(s, bytes, sizeof bytes);
         },
         {kInvalid, CKR_OK, CKR_OK, CKR_OK, CKR_OK, CKR_OK}},
        {"C_SeedRandom",
         [](ModuleStates &, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s) {
             // The seed itself is well formed, so the refusal is about seeding as such. An unknown
             // session is still reported first.
             CK_BYTE seed = 1;
             return p->C_SeedRandom(s, &seed, 1);
         },
         {kInvalid, CKR_RANDOM_SEED_NOT_SUPPORTED, CKR_RANDOM_SEED_NOT_SUPPORTED, CKR_RANDOM_SEED_NOT_SUPPORTED,
          CKR_RANDOM_SEED_NOT_SUPPORTED, CKR_RANDOM_SEED_NOT_SUPPORTED}},
        {"C_CloseSession", [](ModuleStates &, CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s) { return p->C_CloseSession(s); },
         {kInvalid, CKR_OK, CKR_OK, CKR_OK, CKR_OK, CKR_OK}},
    };
    return table;
}

// The rows' calls where the module is not initialized (never, finalized,
// or in a forked child): each answers CKR_CRYPTOKI_NOT_INITIALIZED. The
// names of the rows that answer otherwise.
std::vector<std::string> rowsNotRefusedUninitialized(ModuleStates &t, CK_FUNCTION_LIST_PTR p11,
                                                      CK_SESSION_HANDLE session) {
    // Wrong answers are collected by name instead of being asserted on the spot, so the forked
    // child can use this function too and turn the result into its exit code.
    std::vector<std::string> wrong;
    for (const Row &row : rows())
        if (row.call(t, p11, session) != CKR_CRYPTOKI_NOT_INITIALIZED) wrong.push_back(row.name);
    // C_Finalize cannot be a table row, because where it succeeds it would end the module under
    // the rows after it. It is asked last here for the same reason.
    CK_INFO info;
    if (p11->C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED) wrong.push_back("C_GetInfo");
    if (p11->C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED) wrong.push_back("C_Finalize");
    return wrong;
}

class StateTable : public ModuleStates {
protected:
    // Opens the session for one state and logs in where needed. No session may be open beforehand:
    // login belongs to all of the application's sessions on the token, and a leftover read-only
    // session would make the SO login fail with CKR_SESSION_READ_ONLY_EXISTS.
    CK_SESSION_HANDLE enter(State state) {
        switch (state) {
        // This number must not belong to an open session. It is not CK_INVALID_HANDLE, so the rows
        // ask about an unknown handle and not the reserved one.
        case noSession: return 999;
        case roPublic: return open();
        case rwPublic: return openRw();
        case roUser: {
            const CK_SESSION_HANDLE s = open();
            EXPECT_EQ(login(s, CKU_USER), CKR_OK);
            return s;
        }
        case rwUser: {
            const CK_SESSION_HANDLE s = openRw();
            EXPECT_EQ(login(s, CKU_USER), CKR_OK);
            return s;
        }
        case rwSo: {
            // The SO can log in through a read-write session only while no read-only one exists,
            // which is why there is no read-only SO state.
            const CK_SESSION_HANDLE s = openRw();
            EXPECT_EQ(login(s, CKU_SO), CKR_OK);
            return s;
        }
        // kStates is the number of states and not a state; naming it keeps the switch complete.
        case kStates: break;
        }
        return CK_INVALID_HANDLE;
    }
};

TEST_F(StateTable, EachCallAnswersAsItsStateSays) {
    // Comparing with an empty vector makes a failure print the names of the rows that answered
    // wrongly. Handle 1 is just a number here, since no session has been opened yet.
    EXPECT_EQ(rowsNotRefusedUninitialized(*this, p11, 1), std::vector<std::string>{}) << "never initialized";
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    // This has to come before the loop, because the C_GenerateKeyPair row adds a second pair and
    // the lookup insists on one.
    findAlpha();
    for (const Row &row : rows()) {
        for (int state = 0; state < kStates; ++state) {
            SCOPED_TRACE(std::string(row.name) + " in " + kStateNames[state]);
            const CK_SESSION_HANDLE session = enter(State(state));
            // Read after enter, because a successful user login there can restore tries that an
            // earlier row spent. The comparison then covers the row's own call and nothing else.
            const uint32_t tries = userTriesLeft();
            // For C_CreateObject, state 1 is a read-only public session and expected[1] is
            // CKR_SESSION_READ_ONLY; state 2 is read-write and expected[2] is
            // CKR_USER_NOT_LOGGED_IN. Where both reasons apply, as in state 1, the read-only one
            // is reported.
            EXPECT_EQ(row.call(*this, p11, session), row.expected[state]);
            // No refusal of the state costs the user PIN a try.
            if (row.expected[state] != CKR_PIN_INCORRECT) {
                EXPECT_EQ(userTriesLeft(), tries);
            }
            // Ends the login and closes sessions the row itself opened, so the next state starts
            // from none. It is fatal on failure because later answers would then belong to the
            // wrong state.
            ASSERT_EQ(p11->C_CloseAllSessions(0), CKR_OK);
        }
    }
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    // A finalized module must refuse just as one that was never initialized, even though it has
    // served sessions in between.
    EXPECT_EQ(rowsNotRefusedUninitialized(*this, p11, 1), std::vector<std::string>{}) << "after C_Finalize";
}

// ---- A forked child ----------------------------------------------------------

// Waits for a child with a deadline that only a hung child reaches.
int exitOf(pid_t child) {
    // The steady clock keeps the deadline right when the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    // With WNOHANG, waitpid returns 0 as long as the child is still running, so the loop can watch
    // the deadline instead of blocking.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // After SIGKILL the blocking waitpid collects the child, so that no zombie process
            // stays behind.
            kill(child, SIGKILL);
            (void)waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child ended by a signal has no exit code and gives -1, which cannot be mistaken for 0 or
    // for the codes 10 to 18 of runInChild.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child's own checks, as an exit code: 0 if all held, else the first
// that failed.
int runInChild(ModuleStates &t, CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE parentSession) {
    // This must come before the child's C_Initialize, since it checks that the state inherited
    // through fork counts as uninitialized. Failures are returned as codes because assertions
    // recorded in the child would not reach the parent's test result.
    if (!rowsNotRefusedUninitialized(t, p11, parentSession).empty()) return 10;
    if (p11->C_Initialize(nullptr) != CKR_OK) return 11;
    // The parent's session and login are not the child's.
    CK_SESSION_INFO info;
    if (p11->C_GetSessionInfo(parentSession, &info) != CKR_SESSION_HANDLE_INVALID) return 12;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return 13;
    // A public state shows that the parent's user login did not carry over; inherited, it would
    // have made this a user session.
    if (p11->C_GetSessionInfo(session, &info) != CKR_OK || info.state != CKS_RO_PUBLIC_SESSION) return 14;
    if (t.login(session, CKU_USER) != CKR_OK) return 15;
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // The object handle is the one the parent found before the fork. It must name the same key
    // after the child's own C_Initialize.
    if (p11->C_SignInit(session, &m, t.alphaPrivate) != CKR_OK) return 16;
    CK_BYTE data[] = {'a', 'b', 'c'}, signature[128];
    CK_ULONG length = sizeof signature;
    // The 1024-bit key gives 1024 / 8 = 128 bytes, so the buffer fits exactly and a different
    // length is an error.
    if (p11->C_Sign(session, data, sizeof data, signature, &length) != CKR_OK || length != 128) return 17;
    // The child finalizes its own copy of the module. The parent checks afterwards that its
    // session and login are still there.
    if (p11->C_Finalize(nullptr) != CKR_OK) return 18;
    return 0;
}

TEST_F(ModuleStates, AForkedChildStartsUninitializedAndWorksAfterItsOwnInitialize) {
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    findAlpha();
    const CK_SESSION_HANDLE session = open();
    ASSERT_EQ(login(session, CKU_USER), CKR_OK);
    // The fork comes while a user session is open, so the child inherits the memory of a module
    // that is initialized and logged in.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit leaves at once, without exit handlers or a second flush of inherited output buffers.
    // Returning instead would let the child go on through TearDown and the remaining tests.
    if (child == 0) _exit(runInChild(*this, p11, session));
    EXPECT_EQ(exitOf(child), 0);
    // The parent's session goes on.
    CK_SESSION_INFO info;
    ASSERT_EQ(p11->C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
}

// ---- PINs ------------------------------------------------------------------

TEST_F(ModuleStates, SetPinChangesThePinOfWhoeverIsLoggedIn) {
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE session = openRw();
    // The starting count is kept, not assumed, so the checks below hold for whatever number of
    // tries the token grants.
    const uint32_t tries = userTriesLeft();
    // Refused before the token: no try spent.
    struct Case {
        const char *name;
        const char *oldPin;
        // Lengths are given apart from the pointers, so a case can pair a null PIN with a length
        // or carry a zero byte past the point where strlen would stop.
        CK_ULONG oldLength;
        const char *newPin;
        CK_ULONG newLength;
        CK_RV expected;
    };
    // The 17-byte PINs are one longer than the 16 bytes accepted further down. The PIN with a zero
    // byte is written as two literals because "\056" in one piece would be read as a single octal
    // escape; split, it is 4 + 1 + 2 = 7 bytes.
    const Case refused[] = {
        {"no old PIN", nullptr, 6, kPin, 6, CKR_ARGUMENTS_BAD},
        {"no new PIN", kPin, 6, nullptr, 6, CKR_ARGUMENTS_BAD},
        {"an empty new PIN", kPin, 6, "", 0, CKR_PIN_LEN_RANGE},
        {"a new PIN of 17 bytes", kPin, 6, "12345678901234567", 17, CKR_PIN_LEN_RANGE},
        {"an old PIN of 17 bytes", "12345678901234567", 17, kPin, 6, CKR_PIN_LEN_RANGE},
        {"a zero byte in the new PIN", kPin, 6, "1234\0" "56", 7, CKR_PIN_INVALID},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(p11->C_SetPIN(session, pinText(c.oldPin), c.oldLength, pinText(c.newPin), c.newLength), c.expected);
    }
    EXPECT_EQ(userTriesLeft(), tries);

    // Nobody logged in: the user PIN; the session stays public.
    EXPECT_EQ(setPin(session, kWrongPin, "7654321"), CKR_PIN_INCORRECT);
    // One wrong old PIN costs one try, the same as a wrong login would.
    EXPECT_EQ(userTriesLeft(), tries - 1);
    EXPECT_TRUE(tokenFlags() & CKF_USER_PIN_COUNT_LOW);
    ASSERT_EQ(setPin(session, kPin, "7654321"), CKR_OK);
    CK_SESSION_INFO info;
    ASSERT_EQ(p11->C_GetSessionInfo(session, &info), CKR_OK);
    // C_SetPIN proves knowledge of the PIN but is no login, so the session has to be public still.
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    // The old PIN must now fail, which also lowers the count again. The right login after it
    // therefore really has to clear the low-count flag checked below.
    EXPECT_EQ(login(session, CKU_USER), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(session, CKU_USER, "7654321"), CKR_OK);
    EXPECT_FALSE(tokenFlags() & CKF_USER_PIN_COUNT_LOW);
    // The user: a PIN of the longest length the token takes.
    ASSERT_EQ(setPin(session, "7654321", "0123456789abcdef"), CKR_OK);
    // Logging out and in again shows that the token stored all 16 bytes.
    ASSERT_EQ(p11->C_Logout(session), CKR_OK);
    EXPECT_EQ(login(session, CKU_USER, "0123456789abcdef"), CKR_OK);
    // Puts the user PIN back to kPin, which the SO part below needs to show that the user's PIN
    // was left alone.
    ASSERT_EQ(setPin(session, "0123456789abcdef", kPin), CKR_OK);
    ASSERT_EQ(p11->C_Logout(session), CKR_OK);

    // The SO: the SO PIN, never the user's.
    ASSERT_EQ(login(session, CKU_SO), CKR_OK);
    // Both PINs equal kPin at this moment, so this answer alone does not tell which one changed.
    // The logins after it do: kPin then fails for the SO and still works for the user.
    ASSERT_EQ(setPin(session, kPin, "so-pin"), CKR_OK);
    ASSERT_EQ(p11->C_Logout(session), CKR_OK);
    EXPECT_EQ(login(session, CKU_SO), CKR_PIN_INCORRECT);
    EXPECT_TRUE(tokenFlags() & CKF_SO_PIN_COUNT_LOW);
    EXPECT_EQ(login(session, CKU_USER), CKR_OK);
    ASSERT_EQ(p11->C_Logout(session), CKR_OK);
    ASSERT_EQ(login(session, CKU_SO, "so-pin"), CKR_OK);
    // The wrong SO login above had set the flag, and the right SO PIN clears it.
    EXPECT_FALSE(tokenFlags() & CKF_SO_PIN_COUNT_LOW);
}

TEST_F(ModuleStates, TheSoReloadsABlockedUserPin) {
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE session = openRw();
    // The user PIN's tries run down to its block, and the flags follow.
    CK_RV last = CKR_OK;
    // The loop does not presume a number of tries. With three left, for example, two wrong logins
    // would leave one and show the final-try flag, and the third would leave zero.
    while (userTriesLeft() > 0) {
        last = login(session, CKU_USER, kWrongPin);
        if (userTriesLeft() == 1) {
            EXPECT_TRUE(tokenFlags() & CKF_USER_PIN_FINAL_TRY);
        }
    }
    // The wrong login that uses up the last try already answers that the PIN is locked, not that
    // it is incorrect.
    EXPECT_EQ(last, CKR_PIN_LOCKED);
    EXPECT_TRUE(tokenFlags() & CKF_USER_PIN_LOCKED);
    // Once blocked, even the right PIN is refused, both for a login and as the old PIN of a
    // change.
    EXPECT_EQ(login(session, CKU_USER), CKR_PIN_LOCKED);
    EXPECT_EQ(setPin(session, kPin, "7654321"), CKR_PIN_LOCKED);

    // Reloading needs the SO to be logged in; a read-write public session is not enough. The block
    // on the user PIN does not keep the SO from logging in next.
    EXPECT_EQ(p11->C_InitPIN(session, pinText(kPin), 6), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login(session, CKU_SO), CKR_OK);
    EXPECT_EQ(p11->C_InitPIN(session, nullptr, 6), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_InitPIN(session, pinText(kPin), 0), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(p11->C_InitPIN(9999, pinText(kPin), 6), CKR_SESSION_HANDLE_INVALID);
    // The length of 11 is four digits, a hyphen and six letters. This PIN differs from kPin so
    // that the later logins can tell a chosen PIN from the default one.
    ASSERT_EQ(p11->C_InitPIN(session, pinText("2468-chosen"), 11), CKR_OK);
    const CK_FLAGS flags = tokenFlags();
    EXPECT_FALSE(flags & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW));
    // A PIN chosen by the SO does not count as one to be changed, unlike the default PIN that a
    // format leaves.
    EXPECT_FALSE(flags & CKF_USER_PIN_TO_BE_CHANGED);
    // The SO is still logged in: a second reload needs no new login.
    ASSERT_EQ(p11->C_InitPIN(session, pinText("1357-chosen"), 11), CKR_OK);
    ASSERT_EQ(p11->C_Logout(session), CKR_OK);
    // The user PIN is the one the SO chose, not the default of the reload.
    EXPECT_EQ(login(session, CKU_USER, "2468-chosen"), CKR_PIN_INCORRECT);
    // The second reload is the one that counts: the PIN of the first was just refused, and this
    // login works in spite of that spent try.
    ASSERT_EQ(login(session, CKU_USER, "1357-chosen"), CKR_OK);
    ASSERT_EQ(setPin(session, "1357-chosen", "7654321"), CKR_OK);
    EXPECT_FALSE(tokenFlags() & CKF_USER_PIN_TO_BE_CHANGED);
}

TEST_F(ModuleStates, WrongSoPinsCountDownToItsBlock) {
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE session = openRw();
    // The test needs an SO PIN with no wrong tries against it, or the countdown would not be seen
    // from its beginning.
    EXPECT_FALSE(tokenFlags() & (CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED));
    CK_RV answer = CKR_OK;
    int refusals = 0;
    // userTriesLeft reads the user PIN's counter, so the SO's countdown is followed through the
    // token flags. Another answer than CKR_PIN_INCORRECT also ends the loop, and the assertion
    // after it then fails.
    while ((answer = login(session, CKU_SO, kWrongPin)) == CKR_PIN_INCORRECT) {
        ++refusals;
        const CK_FLAGS flags = tokenFlags();
        EXPECT_TRUE(flags & CKF_SO_PIN_COUNT_LOW);
        // Stops with one try left, so that the step from final try to locked is checked on its own
        // below.
        if (flags & CKF_SO_PIN_FINAL_TRY) break;
        // Keeps the loop from running forever if the flag is not raised.
        ASSERT_LT(refusals, 20) << "the SO PIN never came to its final try";
    }
    ASSERT_EQ(answer, CKR_PIN_INCORRECT);
    EXPECT_EQ(login(session, CKU_SO, kWrongPin), CKR_PIN_LOCKED);
    EXPECT_TRUE(tokenFlags() & CKF_SO_PIN_LOCKED);
    // Blocked: the right PIN is refused as blocked too, and no format is
    // authorised by it.
    EXPECT_EQ(login(session, CKU_SO), CKR_PIN_LOCKED);
    // With a session open, C_InitToken would answer CKR_SESSION_EXISTS and say nothing about the
    // blocked PIN.
    ASSERT_EQ(p11->C_CloseAllSessions(0), CKR_OK);
    EXPECT_EQ(initToken(kPin), CKR_PIN_LOCKED);
    // The user PIN is another PIN: its login still works.
    EXPECT_EQ(login(open(), CKU_USER), CKR_OK);
}

TEST_F(ModuleStates, InitTokenFormatsOnlyWithTheSoPinAndNoSessionOpen) {
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    // The private key's handle is kept from before the format, to show at the end that it has
    // become invalid.
    findAlpha();
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    EXPECT_EQ(p11->C_InitToken(1, pinText(kPin), 6, label), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(p11->C_InitToken(0, pinText(kPin), 6, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_InitToken(0, nullptr, 6, label), CKR_ARGUMENTS_BAD);
    // The pointer leads to seven bytes, counting the terminating zero, so the length of 17 has to
    // be refused before the PIN is read.
    EXPECT_EQ(p11->C_InitToken(0, pinText(kPin), 17, label), CKR_PIN_LEN_RANGE);
    const CK_SESSION_HANDLE session = openRw();
    // The PIN is right here, so the open session is the sole reason for the refusal.
    EXPECT_EQ(initToken(kPin), CKR_SESSION_EXISTS);
    // An SO PIN of the SO's own, which the format must keep.
    ASSERT_EQ(login(session, CKU_SO), CKR_OK);
    ASSERT_EQ(setPin(session, kPin, "so-chosen"), CKR_OK);
    // This was the last open session, so closing it logs the SO out as well and clears the way for
    // C_InitToken.
    ASSERT_EQ(p11->C_CloseSession(session), CKR_OK);
    // This spends an SO try. The successful format further down has to clear the low-count flag
    // that follows from it.
    EXPECT_EQ(initToken(kWrongPin), CKR_PIN_INCORRECT);
    {
        const CK_SESSION_HANDLE s = open();
        ASSERT_EQ(login(s, CKU_USER), CKR_OK);
        // The private key can be seen only by the user, hence the login before the search.
        EXPECT_EQ(find(s, CKO_PRIVATE_KEY).size(), 1u) << "a refused format wiped the token";
        ASSERT_EQ(p11->C_CloseAllSessions(0), CKR_OK);
    }

    ASSERT_EQ(initToken("so-chosen"), CKR_OK);
    const CK_FLAGS flags = tokenFlags();
    EXPECT_TRUE(flags & CKF_TOKEN_INITIALIZED);
    EXPECT_TRUE(flags & CKF_USER_PIN_INITIALIZED);
    // The format gives the user PIN its default value, which the token marks as one to be changed.
    // The SO PIN was chosen by its owner and is kept, so its flag stays off.
    EXPECT_TRUE(flags & CKF_USER_PIN_TO_BE_CHANGED);
    EXPECT_FALSE(flags & CKF_SO_PIN_TO_BE_CHANGED);
    EXPECT_FALSE(flags & CKF_SO_PIN_COUNT_LOW) << "the right SO PIN came since the wrong one";
    // The user PIN is the default PIN of a format, the SO PIN the one given;
    // the keys are gone, and so are their handles.
    const CK_SESSION_HANDLE s = openRw();
    ASSERT_EQ(login(s, CKU_USER), CKR_OK);
    EXPECT_TRUE(find(s, CKO_PRIVATE_KEY).empty());
    CK_ATTRIBUTE query{CKA_LABEL, nullptr, 0};
    // The length query needs no buffer. The old handle must be refused, not taken for some other
    // object on the formatted token.
    EXPECT_EQ(p11->C_GetAttributeValue(s, alphaPrivate, &query, 1), CKR_OBJECT_HANDLE_INVALID);
    // The user has to log out first, because an SO login beside a user login answers
    // CKR_USER_ANOTHER_ALREADY_LOGGED_IN.
    ASSERT_EQ(p11->C_Logout(s), CKR_OK);
    EXPECT_EQ(login(s, CKU_SO, "so-chosen"), CKR_OK);
}

// A token that was never formatted: C_InitToken formats it, with no SO PIN
// to check.
class UnformattedToken : public ModuleStates {
public:
    // Hides the set-up of the base class, so googletest calls this one for the suite and the token
    // stays unformatted.
    static void SetUpTestSuite() { prepareToken(false); }
};

TEST_F(UnformattedToken, InitTokenFormatsIt) {
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    EXPECT_FALSE(tokenFlags() & (CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED));
    const CK_SESSION_HANDLE session = openRw();
    // Sessions can be opened on an unformatted token, but there is no user PIN yet. The answer
    // says so instead of calling the PIN incorrect.
    EXPECT_EQ(login(session, CKU_USER), CKR_USER_PIN_NOT_INITIALIZED);
    EXPECT_EQ(setPin(session, kPin, "7654321"), CKR_USER_PIN_NOT_INITIALIZED);
    // C_InitToken is refused as long as a session is open, on this token too.
    ASSERT_EQ(p11->C_CloseSession(session), CKR_OK);
    ASSERT_EQ(initToken("any-pin"), CKR_OK);
    EXPECT_TRUE(tokenFlags() & CKF_TOKEN_INITIALIZED);
    EXPECT_EQ(login(open(), CKU_USER), CKR_OK);
    // The read-only user session has to go before the SO can log in.
    ASSERT_EQ(p11->C_CloseAllSessions(0), CKR_OK);
    // The PIN given is the first SO PIN.
    EXPECT_EQ(login(openRw(), CKU_SO, "any-pin"), CKR_OK);
}

// ---- Bad arguments -------------------------------------------------------------

TEST_F(ModuleStates, BadArgumentsAreRefusedWithoutACrash) {
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    findAlpha();
    const CK_SESSION_HANDLE session = openRw();
    // Creating the data object and using the private key both need the user, and the creation
    // needs a read-write session as well.
    ASSERT_EQ(login(session, CKU_USER), CKR_OK);
    ASSERT_EQ(makeDataObject(*this, p11, session), CKR_OK);
    const auto data = find(session, CKO_DATA);
    ASSERT_EQ(data.size(), 1u);
    CK_MECHANISM sha1Rsa{CKM_SHA1_RSA_PKCS, nullptr, 0};
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    struct Case {
        const char *name;
        // The calls capture the test's locals by reference and share one session. A case that
        // starts an operation has to finish it, or a later case would meet CKR_OPERATION_ACTIVE
        // instead of its own answer.
        std::function<CK_RV()> call;
        CK_RV expected;
    };
    const std::vector<Case> cases = {
        {"sign with a data object", [&] { return p11->C_SignInit(session, &sha1Rsa, data[0]); }, CKR_KEY_HANDLE_INVALID},
        {"encrypt with a data object", [&] { return p11->C_EncryptInit(session, &rsa, data[0]); },
         CKR_KEY_HANDLE_INVALID},
        {"sign with a digest mechanism", [&] { return p11->C_SignInit(session, &sha1, alphaPrivate); },
         CKR_MECHANISM_INVALID},
        {"digest with a signing mechanism", [&] { return p11->C_DigestInit(session, &sha1Rsa); },
         CKR_MECHANISM_INVALID},
        {"decrypt with a hashing mechanism", [&] { return p11->C_DecryptInit(session, &sha1Rsa, alphaPrivate); },
         CKR_MECHANISM_INVALID},
        {"mechanism info of another slot",
         [&] {
             CK_MECHANISM_INFO info;
             return p11->C_GetMechanismInfo(7, CKM_RSA_PKCS, &info);
         },
         CKR_SLOT_ID_INVALID},
        {"mechanism info without a record", [&] { return p11->C_GetMechanismInfo(0, CKM_RSA_PKCS, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"a short attribute buffer",
         [&] {
             // The modulus has 128 bytes, so 10 are too few.
             CK_BYTE modulus[10];
             CK_ATTRIBUTE a{CKA_MODULUS, modulus, sizeof modulus};
             const CK_RV rv = p11->C_GetAttributeValue(session, alphaPublic, &a, 1);
             // Folds two checks into one answer: the length must be marked unavailable as PKCS#11
             // asks. If it is not, CKR_GENERAL_ERROR makes the case fail even when the return code
             // was right.
             return a.ulValueLen == CK_UNAVAILABLE_INFORMATION ? rv : CKR_GENERAL_ERROR;
         },
         CKR_BUFFER_TOO_SMALL},
        {"a short signature buffer keeps the operation",
         [&] {
             EXPECT_EQ(p11->C_SignInit(session, &sha1Rsa, alphaPrivate), CKR_OK);
             // The signature takes 128 bytes, so this buffer is one byte short. The refused call
             // must report the needed 128 in length.
             CK_BYTE in = 1, out[127];
             CK_ULONG length = sizeof out;
             const CK_RV rv = p11->C_Sign(session, &in, 1, out, &length);
             EXPECT_EQ(length, 128u);
             CK_BYTE whole[128];
             length = sizeof whole;
             // Signs without a new C_SignInit, which works only if the refusal left the operation
             // active. It also ends the operation for the cases that follow.
             EXPECT_EQ(p11->C_Sign(session, &in, 1, whole, &length), CKR_OK);
             return rv;
         },
         CKR_BUFFER_TOO_SMALL},
        {"a short digest buffer",
         [&] {
             EXPECT_EQ(p11->C_DigestInit(session, &sha1), CKR_OK);
             // A SHA-1 digest has 20 bytes, so 19 are one too few. Neither this refusal nor the
             // length query with a null buffer may end the digest, since the last call still has
             // to deliver it.
             CK_BYTE in = 1, out[19];
             CK_ULONG length = sizeof out;
             const CK_RV rv = p11->C_Digest(session, &in, 1, out, &length);
             (void)p11->C_Digest(session, &in, 1, nullptr, &length);
             CK_BYTE whole[20];
             length = sizeof whole;
             EXPECT_EQ(p11->C_Digest(session, &in, 1, whole, &length), CKR_OK);
             return rv;
         },
         CKR_BUFFER_TOO_SMALL},
        {"find objects without a count",
         [&] {
             EXPECT_EQ(p11->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
             CK_OBJECT_HANDLE found[2];
             const CK_RV rv = p11->C_FindObjects(session, found, 2, nullptr);
             // The search is still open after the refused call and has to be closed, or the next
             // case could not start its own.
             EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
             return rv;
         },
         CKR_ARGUMENTS_BAD},
        {"find twice", [&] {
             EXPECT_EQ(p11->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
             // The second init is refused and must leave the first search active, so that the
             // final call after it succeeds.
             const CK_RV rv = p11->C_FindObjectsInit(session, nullptr, 0);
             EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
             return rv;
         },
         CKR_OPERATION_ACTIVE},
        {"session info of the invalid handle",
         [&] {
             CK_SESSION_INFO info;
             return p11->C_GetSessionInfo(CK_INVALID_HANDLE, &info);
         },
         CKR_SESSION_HANDLE_INVALID},
        {"set PIN in an unknown session", [&] { return setPin(4242, kPin, kPin); }, CKR_SESSION_HANDLE_INVALID},
        {"destroy the invalid handle", [&] { return p11->C_DestroyObject(session, CK_INVALID_HANDLE); },
         CKR_OBJECT_HANDLE_INVALID},
        {"random of no bytes", [&] { return p11->C_GenerateRandom(session, nullptr, 0); }, CKR_OK},
        {"close all of another slot", [&] { return p11->C_CloseAllSessions(5); }, CKR_SLOT_ID_INVALID},
    };
    const uint32_t tries = userTriesLeft();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
    }
    // Some of the refused calls carry a PIN or use the private key, and none of them may cost the
    // user a try.
    EXPECT_EQ(userTriesLeft(), tries);
}

}  // namespace
