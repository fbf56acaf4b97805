// Signatures through the PKCS#11 module libkestrune-pkcs11.so on the software
// token (C_SignInit and C_Sign, one session per thread, 1 and 4 threads),
// beside TS_AsymmetricSignData of the same key and the same input through the
// library the module runs on, and beside SoftHSM2's own C_SignInit and C_Sign
// (loaded directly, a token of its own, RSA-1024) in the same process.
//
// Like with like: CKM_RSA_PKCS signs the caller's DigestInfo of a SHA-256
// digest, the same 51 bytes that TS_AsymmetricSignData signs; CKM_SHA256_RSA_PKCS
// hashes the message first, on both modules. SoftHSM2 is measured with a
// session key and with a token key (a token key is what the module signs
// with; SoftHSM2 checks a token object's file at each use). And how long a
// search through the module takes, and how three signing threads fare
// beside a fourth that searches without pause.
#include "bench_token.h"
#include "softhsm_baseline.h"
#include "softhsm_token.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#if !defined(P11_MODULE_FILE)
#error "the build names libkestrune-pkcs11.so"
#endif

namespace kb = kestrune::bench;

namespace {

constexpr const char *kContainer = "bench-p11";
constexpr const char *kPin = "123456";
constexpr const char *kSoftHsmLabel = "kestrune-bench-p11";

// The DigestInfo of a SHA-256 digest: 19 bytes of prefix and 32 of digest.
constexpr std::array<uint8_t, 51> kDigestInfo{
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
    0x04, 0x20, 1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    16,   17,   18,   19,   20,   21,   22,   23,   24,   25,   26,   27,   28,   29,   30,   31,   32};
// What CKM_SHA256_RSA_PKCS hashes: a message of a typical TLS handshake's size.
const std::vector<uint8_t> kMessage(256, 0x5a);

[[noreturn]] void fail(const std::string &what) {
    std::cerr << "bench_p11front: " << what << '\n';
    std::exit(1);
}

void check(CK_RV rv, const char *what) { kb::requireCkOk(rv, what); }

CK_FUNCTION_LIST_PTR functionsOf(const std::string &file) {
    void *module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) fail("cannot open " + file + ": " + ::dlerror());
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"));
    if (!getList) fail(file + " has no C_GetFunctionList");
    CK_FUNCTION_LIST_PTR functions = nullptr;
    check(getList(&functions), "C_GetFunctionList");
    return functions;
}

void login(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, const char *pin) {
    std::string text = pin;
    check(p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(text.data()), text.size()), "C_Login");
}

// A module, a session that keeps the login, and the private keys to sign
// with (the module: its token key; SoftHSM2: a session key and a token key).
struct Module {
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE anchor = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE tokenKey = CK_INVALID_HANDLE;
};
Module gOurs;
Module gSoftHsm;
kb::TokenKeyPair gPair;

CK_OBJECT_HANDLE findPrivateKey(const Module &m, const char *label) {
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                           {CKA_LABEL, const_cast<char *>(label), std::strlen(label)}};
    check(m.p11->C_FindObjectsInit(m.anchor, tmpl, 2), "C_FindObjectsInit");
    CK_OBJECT_HANDLE found[2] = {};
    CK_ULONG count = 0;
    check(m.p11->C_FindObjects(m.anchor, found, 2, &count), "C_FindObjects");
    check(m.p11->C_FindObjectsFinal(m.anchor), "C_FindObjectsFinal");
    if (count != 1) fail(std::string("the module shows ") + std::to_string(count) + " keys labelled " + label);
    return found[0];
}

// The module in front of the library, on the bench's software token (the
// library is loaded already: the module uses the same one).
void prepareOurs() {
    gPair = kb::generateTokenKeyPair(kContainer, AT_SIGNATURE);
    gOurs.p11 = functionsOf(P11_MODULE_FILE);
    check(gOurs.p11->C_Initialize(nullptr), "C_Initialize (module)");
    check(gOurs.p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &gOurs.anchor), "C_OpenSession");
    login(gOurs.p11, gOurs.anchor, kPin);
    gOurs.key = findPrivateKey(gOurs, kContainer);
}

void prepareSoftHsm(const kestrune::testing::SoftHsmToken &token) {
    const kb::SoftHsmBaseline baseline = kb::openSoftHsmBaseline(token.label());
    gSoftHsm = {baseline.p11, baseline.slot, baseline.session, baseline.sessionKey, baseline.tokenKey};
}

// A session of a module for one benchmark thread; the login is the
// module's, seen from every session.
class ThreadSession {
public:
    explicit ThreadSession(const Module &m) : p11_(m.p11) {
        check(p11_->C_OpenSession(m.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session_), "C_OpenSession");
    }
    ThreadSession(const ThreadSession &) = delete;
    ThreadSession &operator=(const ThreadSession &) = delete;
    ~ThreadSession() { (void)p11_->C_CloseSession(session_); }
    CK_SESSION_HANDLE handle() const { return session_; }

private:
    CK_FUNCTION_LIST_PTR p11_;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

// One signature as an application makes it: C_SignInit, then C_Sign.
CK_RV signOnce(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
               CK_MECHANISM_TYPE type) {
    CK_MECHANISM mechanism{type, nullptr, 0};
    if (const CK_RV rv = p11->C_SignInit(session, &mechanism, key); rv != CKR_OK) return rv;
    const bool hashes = type != CKM_RSA_PKCS;
    std::vector<uint8_t> input = hashes ? kMessage : std::vector<uint8_t>(kDigestInfo.begin(), kDigestInfo.end());
    std::array<CK_BYTE, 128> signature{};
    CK_ULONG length = signature.size();
    const CK_RV rv = p11->C_Sign(session, input.data(), input.size(), signature.data(), &length);
    benchmark::DoNotOptimize(signature);
    return rv;
}

void signThroughModule(benchmark::State &state, const Module &m, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type) {
    const ThreadSession session(m);
    for (auto _ : state) {
        if (signOnce(m.p11, session.handle(), key, type) != CKR_OK) {
            state.SkipWithError("C_Sign failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Module(benchmark::State &state) { signThroughModule(state, gOurs, gOurs.key, CKM_RSA_PKCS); }
BENCHMARK(BM_Module)->Name("p11front_sign/module")->Threads(1)->Threads(4)->UseRealTime();

void BM_ModuleSha256(benchmark::State &state) {
    signThroughModule(state, gOurs, gOurs.key, CKM_SHA256_RSA_PKCS);
}
BENCHMARK(BM_ModuleSha256)->Name("p11front_sign/module_sha256")->Threads(1)->Threads(4)->UseRealTime();

// The library's own export, the same key and the same 51 bytes; its input
// copy is made in the loop, as the module's is.
void BM_Library(benchmark::State &state) {
    std::array<uint8_t, KESTRUNE_KEY_RECORD_SIZE> record = gPair.privateRecord;
    for (auto _ : state) {
        DataBlob key{KESTRUNE_KEY_RECORD_SIZE, record.data()};
        std::vector<uint8_t> input(kDigestInfo.begin(), kDigestInfo.end());
        std::array<uint8_t, 128> signature{};
        uint32_t length = signature.size();
        if (TS_AsymmetricSignData(&key, input.data(), uint32_t(input.size()), signature.data(), &length,
                                  CALG_RSA_SIGN) != TS_OK) {
            state.SkipWithError("TS_AsymmetricSignData failed");
            break;
        }
        benchmark::DoNotOptimize(signature);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Library)->Name("p11front_sign/library")->Threads(1)->Threads(4)->UseRealTime();

void BM_SoftHsm(benchmark::State &state) { signThroughModule(state, gSoftHsm, gSoftHsm.key, CKM_RSA_PKCS); }
BENCHMARK(BM_SoftHsm)->Name("p11front_sign/softhsm")->Threads(1)->Threads(4)->UseRealTime();

void BM_SoftHsmTokenKey(benchmark::State &state) {
    signThroughModule(state, gSoftHsm, gSoftHsm.tokenKey, CKM_RSA_PKCS);
}
BENCHMARK(BM_SoftHsmTokenKey)->Name("p11front_sign/softhsm_token_key")->Threads(1)->Threads(4)->UseRealTime();

void BM_SoftHsmSha256(benchmark::State &state) {
    signThroughModule(state, gSoftHsm, gSoftHsm.key, CKM_SHA256_RSA_PKCS);
}
BENCHMARK(BM_SoftHsmSha256)->Name("p11front_sign/softhsm_sha256")->Threads(1)->Threads(4)->UseRealTime();

// A search as applications start one (the module reads the token's objects
// again at each C_FindObjectsInit, with the module's state to itself): how
// long the signatures of other sessions may wait behind one.
void BM_Search(benchmark::State &state) {
    const ThreadSession session(gOurs);
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                           {CKA_LABEL, const_cast<char *>(kContainer), std::strlen(kContainer)}};
    for (auto _ : state) {
        CK_OBJECT_HANDLE found[2] = {};
        CK_ULONG count = 0;
        if (gOurs.p11->C_FindObjectsInit(session.handle(), tmpl, 2) != CKR_OK ||
            gOurs.p11->C_FindObjects(session.handle(), found, 2, &count) != CKR_OK ||
            gOurs.p11->C_FindObjectsFinal(session.handle()) != CKR_OK || count != 1) {
            state.SkipWithError("the search failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Search)->Name("p11front_search/module")->UseRealTime();

// Three threads sign while a fourth searches without pause: the signatures a
// second of the three, against three threads signing alone.
void BM_SignBesideSearch(benchmark::State &state) {
    static std::atomic<bool> stop{false};
    static std::atomic<long> searches{0};
    std::thread searcher;
    if (state.thread_index() == 0) {
        stop.store(false);
        searches.store(0);
        searcher = std::thread([] {
            const ThreadSession session(gOurs);
            CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
            CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
            while (!stop.load()) {
                CK_OBJECT_HANDLE found[4] = {};
                CK_ULONG count = 0;
                if (gOurs.p11->C_FindObjectsInit(session.handle(), tmpl, 1) != CKR_OK ||
                    gOurs.p11->C_FindObjects(session.handle(), found, 4, &count) != CKR_OK ||
                    gOurs.p11->C_FindObjectsFinal(session.handle()) != CKR_OK)
                    fail("a search beside the signatures failed");
                searches.fetch_add(1);
            }
        });
    }
    signThroughModule(state, gOurs, gOurs.key, CKM_RSA_PKCS);
    if (state.thread_index() == 0) {
        stop.store(true);
        searcher.join();
        state.counters["searches"] = benchmark::Counter(double(searches.load()), benchmark::Counter::kIsRate);
    }
}
BENCHMARK(BM_SignBesideSearch)->Name("p11front_sign/module_beside_search")->Threads(3)->UseRealTime();

void BM_ModuleThree(benchmark::State &state) { signThroughModule(state, gOurs, gOurs.key, CKM_RSA_PKCS); }
BENCHMARK(BM_ModuleThree)->Name("p11front_sign/module")->Threads(3)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    try {
        // SoftHSM2's token first: it reads SOFTHSM2_CONF as it initialises.
        // The library keeps the software token (KESTRUNE_DEVICE_LIBRARY).
        kestrune::testing::SoftHsmToken token(kSoftHsmLabel);
        ::setenv("SOFTHSM2_CONF", token.configFile().c_str(), 1);
        kb::prepareToken();
        prepareOurs();
        prepareSoftHsm(token);
        return kb::runBenchmarks(argc, argv);
    } catch (const std::exception &error) {
        fail(error.what());
    }
}
