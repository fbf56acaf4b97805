/*
 * Makes one temporary folder per process, points the store and log settings into it, and removes
 * it at exit.
 */
#include "temp_store.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace kestrune::testing {
namespace {

std::once_flag gOnce;
std::string gFolder;

void removeFolder() {
    std::error_code error;
    if (!gFolder.empty() && !std::getenv("KESTRUNE_KEEP_TEST_STORE")) std::filesystem::remove_all(gFolder, error);
}

}  // namespace

std::string useFreshStore() {
    // If the folder cannot be made, the exception leaves the flag unset and a later call tries
    // again.
    std::call_once(gOnce, [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
        gFolder = pattern;
        setenv("KSV_SOFT_STORE", (gFolder + "/token.db").c_str(), 1);
        setenv("KESTRUNE_LOG_FILE", (gFolder + "/KSVT_LOG.txt").c_str(), 1);
        // A cheap KDF for the token's verifiers: these tests are not about PIN cost.
        setenv("KSV_SOFT_KDF_COST", "4", 1);
        // Registered last, once the folder's name is stored for removeFolder to read.
        std::atexit(removeFolder);
    });
    return gFolder;
}

std::string storeFolder() { return gFolder; }

}  // namespace kestrune::testing
