#include "bench_token.h"

#include "common/default_pin.h"
#include "common/home.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

namespace kestrune::bench {
namespace {

std::once_flag gOnce;
std::string gFolder;

void removeFolder() {
    std::error_code error;
    // Setting KESTRUNE_KEEP_BENCH_STORE to any value, even an empty one, keeps the folder for
    // inspection.
    if (!gFolder.empty() && !std::getenv("KESTRUNE_KEEP_BENCH_STORE")) std::filesystem::remove_all(gFolder, error);
}

// The user PIN of the freshly formatted token (empty if the setting is
// malformed, when the format has failed already).
const char *userPin() {
    static const std::string pin(
        common::defaultPinUnder(common::setting(common::kDefaultPinSetting)).value_or(""));
    return pin.c_str();
}

}  // namespace

void require(uint32_t status, const char *what) {
    if (status == 0) return;
    std::fprintf(stderr, "bench: %s failed with 0x%08X\n", what, static_cast<unsigned>(status));
    std::exit(1);
}

void prepareToken() {
    std::call_once(gOnce, [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "bench: cannot create a temporary folder\n");
            std::exit(1);
        }
        gFolder = pattern;
        // Registered after gFolder was constructed, so the handler runs before that string is
        // destroyed.
        std::atexit(removeFolder);
        // The store is opened on the first connection: these must be set first.
        setenv("KSV_SOFT_STORE", (gFolder + "/token.db").c_str(), 1);
        setenv("KESTRUNE_LOG_FILE", (gFolder + "/KSVT_LOG.txt").c_str(), 1);
        // Room for the 64 KiB files of the size series.
        setenv("KSV_SOFT_CAPACITY", "16M", 1);
        require(TSCA_Format(1, 1), "TSCA_Format");
        require(TSCA_Login(KESTRUNE_PIN_USER, userPin()), "TSCA_Login");
    });
}

const std::string &benchFolder() { return gFolder; }

TokenKeyPair generateTokenKeyPair(const char *name, uint32_t keySpec) {
    TokenKeyPair pair;
    // Both blobs point into `pair`, so the call writes the records straight into the object that
    // is returned.
    DataBlob publicBlob = pair.publicBlob();
    DataBlob privateBlob = pair.privateBlob();
    require(TS_GenAsymmetricKey(name, &publicBlob, &privateBlob, 1024, 0, keySpec), "TS_GenAsymmetricKey");
    return pair;
}

}  // namespace kestrune::bench

#include <benchmark/benchmark.h>

namespace kestrune::bench {

int runBenchmarks(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // A mistyped option stops the program with 1 before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace kestrune::bench
