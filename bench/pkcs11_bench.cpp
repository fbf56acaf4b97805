// Signatures through the whole stack on a PKCS#11 token: TS_AsymmetricSignData
// through libkestrune.so and libksv_pkcs11.so to SoftHSM2, beside SoftHSM2's
// own C_SignInit and C_Sign (CKM_RSA_PKCS, RSA-1024) on a second token of the
// same module in the same process, each with 1, 2, 4 and 8 threads (the
// baseline with a session of its own per thread, with a session key and
// with a token key as the device's are); and how many device calls each export
// makes on this device, counted from the device-call trace of a second run
// of this program (the trace is off while anything is timed).
//
// The library reads its settings and loads its device library as it is
// loaded, so this program makes the SoftHSM2 token and the settings first and
// then opens libkestrune.so itself.
#include "child_process.h"
#include "softhsm_baseline.h"
#include "softhsm_token.h"

#include <kestrune.h>

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>
#include <p11-kit/pkcs11.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#if !defined(KESTRUNE_LIBRARY_FILE)
#error "the build names libkestrune.so"
#endif

namespace {

// What follows the '=' is the path of the file for the counts. addDeviceCallCounts builds the
// argument and main takes it apart, so both must use this constant.
constexpr const char *kCountFlag = "--count-device-calls=";
// main creates the baseline's token under this label and prepareBaseline finds its slot by it.
constexpr const char *kBaselineLabel = "kestrune-bench-base";

// The DigestInfo of a SHA-1 digest: 15 bytes of prefix and 20 of digest.
constexpr std::array<uint8_t, 35> kDigestInfo{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03,
                                              0x02, 0x1A, 0x05, 0x00, 0x04, 0x14, 1,    2,    3,
                                              4,    5,    6,    7,    8,    9,    10,   11,   12,
                                              13,   14,   15,   16,   17,   18,   19,   20};

// Ends the process with status 1, which is also how a failed counting run shows itself to the run
// that started it. Being noreturn, it can close a function that has to return a value, as in
// slotLabelled.
[[noreturn]] void fail(const std::string &what) {
    std::cerr << "bench_pkcs11: " << what << '\n';
    std::exit(1);
}

void require(uint32_t status, const char *what) {
    if (status != 0) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", status);
        fail(std::string(what) + " failed: " + text);
    }
}

// The exports this program calls, resolved from the library it opened.
struct Library {
    // decltype takes only the type from the header's declaration and does not use the function, so
    // these members add no link-time reference to the library. They stay null until open() has
    // run.
    decltype(&TSCA_Format) format = nullptr;
    decltype(&TSCA_Login) login = nullptr;
    decltype(&TS_GenAsymmetricKey) generate = nullptr;
    decltype(&TS_AsymmetricSignData) sign = nullptr;
    decltype(&TS_ExportPublicKey) exportPublic = nullptr;
    decltype(&TSCA_ImportFile) importFile = nullptr;
    decltype(&TSCA_ExportFile) exportFile = nullptr;
    decltype(&TSCA_ReadLabelList) readLabels = nullptr;
    decltype(&TS_GenRandom) random = nullptr;

    template <typename Function>
    static void resolve(void *handle, const char *name, Function &slot) {
        // The pointer type is deduced from the member passed in, so name and slot must belong
        // together: a mismatched pair of the same type would compile and call the wrong export.
        slot = reinterpret_cast<Function>(::dlsym(handle, name));
        if (!slot) fail(std::string("libkestrune.so lacks ") + name);
    }

    void open() {
        // RTLD_NOW binds the library's undefined function symbols here, so one that cannot be
        // found fails at this call and not in the middle of a measurement. The handle is never
        // closed, which keeps the resolved pointers valid until the process ends.
        void *handle = ::dlopen(KESTRUNE_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
        if (!handle) fail(std::string("cannot open libkestrune.so: ") + ::dlerror());
        resolve(handle, "TSCA_Format", format);
        resolve(handle, "TSCA_Login", login);
        resolve(handle, "TS_GenAsymmetricKey", generate);
        resolve(handle, "TS_AsymmetricSignData", sign);
        resolve(handle, "TS_ExportPublicKey", exportPublic);
        resolve(handle, "TSCA_ImportFile", importFile);
        resolve(handle, "TSCA_ExportFile", exportFile);
        resolve(handle, "TSCA_ReadLabelList", readLabels);
        resolve(handle, "TS_GenRandom", random);
    }
};

Library gLibrary;
// Filled by prepareLibraryToken and read by the signing and public key export calls afterwards.
// The DataBlobs passed to the library point straight into these arrays, so they have to outlive
// each call.
std::array<uint8_t, KESTRUNE_KEY_RECORD_SIZE> gPublicRecord{}, gPrivateRecord{};

// The token formatted, the user logged in, a signature pair generated.
void prepareLibraryToken() {
    // The order matters: the function pointers are null before open(), and the key pair is
    // generated in the logged-in state on the formatted token.
    gLibrary.open();
    require(gLibrary.format(1, 1), "TSCA_Format");
    require(gLibrary.login(KESTRUNE_PIN_USER, kestrune::testing::SoftHsmToken::kUserPin), "TSCA_Login");
    DataBlob publicKey{KESTRUNE_KEY_RECORD_SIZE, gPublicRecord.data()};
    DataBlob privateKey{KESTRUNE_KEY_RECORD_SIZE, gPrivateRecord.data()};
    require(gLibrary.generate("bench-sign", &publicKey, &privateKey, 1024, 0, AT_SIGNATURE), "TS_GenAsymmetricKey");
}

uint32_t signThroughTheLibrary() {
    DataBlob privateKey{KESTRUNE_KEY_RECORD_SIZE, gPrivateRecord.data()};
    // An RSA-1024 signature is as long as the modulus: 1024 / 8 = 128 bytes.
    std::array<uint8_t, 128> signature{};
    uint32_t length = signature.size();
    // The status is returned and not checked here, because the callers differ: the benchmark marks
    // itself as failed, while the counting run ends the process through require.
    const uint32_t status = gLibrary.sign(&privateKey, kDigestInfo.data(), kDigestInfo.size(), signature.data(),
                                          &length, CALG_RSA_SIGN);
    benchmark::DoNotOptimize(signature);
    return status;
}

// ---- SoftHSM2 on its own ------------------------------------------------------

kestrune::bench::SoftHsmBaseline gBaseline;

void check(CK_RV rv, const char *what) { kestrune::bench::requireCkOk(rv, what); }

// The module that the device library already loaded and initialised: the same
// code, on a token of its own, with a session key pair for C_Sign.
void prepareBaseline() { gBaseline = kestrune::bench::openSoftHsmBaseline(kBaselineLabel); }

CK_RV signWithSoftHsm(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = gBaseline.p11->C_SignInit(session, &mechanism, key);
    if (rv != CKR_OK) return rv;
    std::array<CK_BYTE, 128> signature{};
    CK_ULONG length = signature.size();
    std::array<CK_BYTE, 35> data{};
    std::memcpy(data.data(), kDigestInfo.data(), data.size());
    rv = gBaseline.p11->C_Sign(session, data.data(), data.size(), signature.data(), &length);
    benchmark::DoNotOptimize(signature);
    return rv;
}

// A session of the baseline's token for one benchmark thread (the login and
// the session key pair are the application's, seen from every session).
class BaselineSession {
public:
    BaselineSession() {
        CK_SESSION_INFO info{};
        check(gBaseline.p11->C_GetSessionInfo(gBaseline.session, &info), "C_GetSessionInfo");
        check(gBaseline.p11->C_OpenSession(info.slotID, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                           &session_),
              "C_OpenSession");
    }
    BaselineSession(const BaselineSession &) = delete;
    BaselineSession &operator=(const BaselineSession &) = delete;
    ~BaselineSession() { (void)gBaseline.p11->C_CloseSession(session_); }
    CK_SESSION_HANDLE handle() const { return session_; }

private:
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

void BM_SignOurs(benchmark::State &state) {
    for (auto _ : state) {
        if (signThroughTheLibrary() != 0) {
            state.SkipWithError("TS_AsymmetricSignData failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignOurs)->Name("pkcs11_sign/ours")->ThreadRange(1, 8)->UseRealTime();

void signBase(benchmark::State &state, CK_OBJECT_HANDLE key) {
    const BaselineSession session;
    for (auto _ : state) {
        if (signWithSoftHsm(session.handle(), key) != CKR_OK) {
            state.SkipWithError("C_Sign failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SignBase(benchmark::State &state) { signBase(state, gBaseline.sessionKey); }
BENCHMARK(BM_SignBase)->Name("pkcs11_sign/base")->ThreadRange(1, 8)->UseRealTime();

void BM_SignBaseTokenKey(benchmark::State &state) { signBase(state, gBaseline.tokenKey); }
BENCHMARK(BM_SignBaseTokenKey)->Name("pkcs11_sign/base_token_key")->ThreadRange(1, 8)->UseRealTime();

// ---- Device calls per export ----------------------------------------------------

size_t traceLines(const std::string &trace) {
    // If the file cannot be opened, the loop reads nothing and the answer is 0.
    std::ifstream in(trace);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

// Runs each export once more on the prepared token and writes how many
// device calls (trace lines) it made, "name count" a line.
int countDeviceCalls(const std::string &outputFile, const std::string &trace) {
    prepareLibraryToken();
    const std::string file(2048, 'f');
    const auto *bytes = reinterpret_cast<const uint8_t *>(file.data());
    // Puts one label in category 0 before counting starts, so the counted import adds "second"
    // beside an existing label.
    require(gLibrary.importFile("first", 0, bytes, file.size()), "TSCA_ImportFile");
    struct Case {
        const char *name;
        std::function<uint32_t()> run;
    };
    std::array<uint8_t, KESTRUNE_PUBLIC_KEY_BLOB_SIZE> blob{};
    std::vector<uint8_t> back(4096);
    // The cases run in this order on one token, and later ones rely on earlier ones: the export of
    // "second" needs the import before it.
    const std::vector<Case> cases = {
        {"TS_AsymmetricSignData", signThroughTheLibrary},
        {"TS_ExportPublicKey",
         [&] {
             DataBlob record{KESTRUNE_KEY_RECORD_SIZE, gPublicRecord.data()};
             DataBlob out{static_cast<uint32_t>(blob.size()), blob.data()};
             return gLibrary.exportPublic(&record, &out);
         }},
        {"TSCA_ImportFile 2 KiB", [&] { return gLibrary.importFile("second", 0, bytes, file.size()); }},
        {"TSCA_ExportFile 2 KiB",
         [&] {
             uint32_t length = back.size();
             return gLibrary.exportFile("second", 0, back.data(), &length);
         }},
        {"TSCA_ReadLabelList count",
         [&] {
             uint32_t count = 0;
             return gLibrary.readLabels(0, nullptr, &count);
         }},
        {"TS_GenRandom 16 B",
         [&] {
             std::array<uint8_t, 16> random{};
             DataBlob out{16, random.data()};
             return gLibrary.random(&out);
         }},
        {"TSCA_Login", [&] { return gLibrary.login(KESTRUNE_PIN_USER, kestrune::testing::SoftHsmToken::kUserPin); }},
    };
    std::ofstream out(outputFile, std::ios::trunc);
    for (const Case &c : cases) {
        // Set-up calls and earlier cases are already in the trace, so only the growth counts: 40
        // lines before and 43 after give 3.
        const size_t before = traceLines(trace);
        require(c.run(), c.name);
        out << c.name << '\t' << traceLines(trace) - before << '\n';
    }
    // Closing flushes the buffer, so a failed write shows in the stream's state before the exit
    // status is chosen from it.
    out.close();
    return out ? 0 : 1;
}

// The counts from a run of this program with the trace on, on a token of its
// own; they go into the benchmark output's context as device_calls/<export>.
void addDeviceCallCounts(const std::string &self, const std::string &folder) {
    const std::string counts = folder + "/device_calls.txt";
    // A process of its own is needed because the trace setting is read as the library is loaded,
    // and this process must load it untraced. The run is given two minutes.
    const int code = kestrune::testing::runToEnd({self, kCountFlag + counts}, {{}, folder + "/count.log"},
                                                 std::chrono::milliseconds(120000));
    if (code != 0) {
        std::ifstream log(folder + "/count.log");
        fail("counting device calls failed: " +
             std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()));
    }
    std::ifstream in(counts);
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        // Splits the line at the tab that countDeviceCalls wrote; export names may contain blanks,
        // as "TSCA_ImportFile 2 KiB" does. A line without a tab is skipped.
        if (tab == std::string::npos) continue;
        benchmark::AddCustomContext("device_calls/" + line.substr(0, tab), line.substr(tab + 1));
        std::cerr << "device calls, " << line.substr(0, tab) << ": " << line.substr(tab + 1) << '\n';
    }
}

std::string selfPath() {
    std::array<char, 4096> path{};
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) fail("cannot find this program's own path");
    return std::string(path.data(), static_cast<size_t>(length));
}

}  // namespace

int main(int argc, char **argv) {
    try {
        // Lives until main returns, so its folder is there for the trace, the log and the counts.
        kestrune::testing::SoftHsmToken token("kestrune-bench");
        token.exportLibrarySettings();
        ::setenv("KESTRUNE_LOG_FILE", (token.folder() + "/KSVT_LOG.txt").c_str(), 1);
        // Taken before benchmark::Initialize sees the arguments, since this flag is not one of its
        // own. The trace variable is set before countDeviceCalls opens the library.
        if (argc == 2 && std::strncmp(argv[1], kCountFlag, std::strlen(kCountFlag)) == 0) {
            const std::string trace = token.folder() + "/trace.txt";
            ::setenv("KESTRUNE_TRACE", trace.c_str(), 1);
            return countDeviceCalls(argv[1] + std::strlen(kCountFlag), trace);
        }
        // Only the timed run needs the second token; it has to exist before prepareBaseline
        // searches the slots for its label.
        token.addToken(kBaselineLabel);
        ::unsetenv("KESTRUNE_TRACE");
        prepareLibraryToken();
        prepareBaseline();
        // Comes before the benchmarks run, because the context is printed at the head of their
        // output.
        addDeviceCallCounts(selfPath(), token.folder());

        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    } catch (const std::exception &error) {
        fail(error.what());
    }
}
