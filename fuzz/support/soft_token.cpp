// The software token as the fuzz targets' device: its KSV_* operations,
// linked in whole, fill the library's device table directly, and its store
// lives in a scratch folder of the process's own.
#include "soft_token.h"

#include "device/device.h"
#include "exports/exports.h"

#include <ksv_api.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace kestrune::fuzz {
namespace {

namespace fs = std::filesystem;

// Every slot from the software token linked into this program, by name: a
// token without one of the operations fails the link rather than leaving a
// slot that quietly answers "not loaded".
#define KESTRUNE_SOFT_SLOT(name, slot, parameters) .slot = &KSV_##name,
constexpr device::DeviceTable kSoftTokenTable{KSV_OPERATIONS(KESTRUNE_SOFT_SLOT)};
#undef KESTRUNE_SOFT_SLOT

std::once_flag gOnce;
std::string gFolder;
std::string gStore;

fs::path scratchRoot() {
    std::error_code error;
    if (fs::is_directory("/dev/shm", error) && access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return fs::temp_directory_path();
}

void removeFolder() {
    std::error_code error;
    if (!gFolder.empty() && !std::getenv("KESTRUNE_KEEP_TEST_STORE")) fs::remove_all(gFolder, error);
}

}  // namespace

std::string useSoftToken() {
    std::call_once(gOnce, [] {
        std::string pattern = (scratchRoot() / "kestrune-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a store folder");
        gFolder = pattern;
        gStore = gFolder + "/token.db";
        setenv("KSV_SOFT_STORE", gStore.c_str(), 1);
        setenv("KESTRUNE_LOG_FILE", (gFolder + "/KSVT_LOG.txt").c_str(), 1);
        // The cheapest KDF the token takes: a strong one would spend each
        // input's time on stretching PINs instead of on the code under test.
        setenv("KSV_SOFT_KDF_COST", "1", 1);
        std::atexit(removeFolder);
        device::installTable(&kSoftTokenTable);
        exports::onProcessAttach();
    });
    return gStore;
}

}  // namespace kestrune::fuzz
