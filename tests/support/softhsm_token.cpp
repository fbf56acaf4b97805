/*
 * Builds a throwaway SoftHSM2 installation in a temporary folder and describes it to other code
 * through environment variables. Construction checks the build's paths, writes the configuration
 * and PIN file, then runs softhsm2-util to initialise the first token. The three settings methods
 * build on one another, from the configuration path alone up to the full library set, and the
 * export methods copy two of those sets into this process's environment. The folder path is the
 * shared state: configuration, tokens, PIN file and log all live under it.
 */
#include "softhsm_token.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#if !defined(KESTRUNE_SOFTHSM2_MODULE) || !defined(KESTRUNE_SOFTHSM2_UTIL) || !defined(KESTRUNE_PKCS11_DEVICE_FILE)
#error "the build names SoftHSM2's module, softhsm2-util and libksv_pkcs11.so"
#endif

namespace kestrune::testing {
namespace {

constexpr std::chrono::seconds kInitDeadline{30};

// mkdtemp overwrites the six X's in place, so the string's own buffer is passed and then returned
// as the real path.
std::string makeTemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-softhsm-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder for SoftHSM2");
    return pattern;
}

// Written only by us, read only by us: the folder is 0700 and the files 0600.
void writePrivateFile(const std::string &path, const std::string &content) {
    // The mask belongs to the whole process, so it is put back before the throw below. A new file
    // asks for 0666, which 077 cuts to 0600.
    const mode_t old = ::umask(077);
    std::ofstream out(path, std::ios::trunc);
    out << content;
    // Closing flushes, so a write that fails only then still shows in the stream state tested
    // below.
    out.close();
    ::umask(old);
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readAll(const std::string &path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

SoftHsmPaths softHsmPaths() { return {KESTRUNE_SOFTHSM2_MODULE, KESTRUNE_SOFTHSM2_UTIL, KESTRUNE_PKCS11_DEVICE_FILE}; }

SoftHsmToken::SoftHsmToken(const std::string &label, const std::string &soPin)
    : folder_(makeTemporaryFolder()), label_(label), soPin_(soPin) {
    // The destructor does not run for an object whose constructor threw, so the folder must be
    // removed here.
    try {
        for (const std::string &needed : {softHsmPaths().util, softHsmPaths().module}) {
            if (!std::filesystem::exists(needed)) {
                throw std::runtime_error("SoftHSM2 is not installed (" + needed +
                                         " is missing): scripts/setup installs softhsm2");
            }
        }
        std::filesystem::create_directory(folder_ + "/tokens");
        // The file backend: SoftHSM2's sqlite one would be built in only optionally.
        writePrivateFile(configFile(), "directories.tokendir = " + folder_ + "/tokens\n" +
                                           "objectstore.backend = file\n" + "log.level = ERROR\n" +
                                           "slots.removable = false\n");
        writePrivateFile(folder_ + "/so.pin", soPin_ + "\n");
        addToken(label_);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        throw;
    }
}

// Each token gets the same two PINs. `label_` is not changed, so the settings keep naming the
// first token.
void SoftHsmToken::addToken(const std::string &label) {
    const std::string log = folder_ + "/softhsm2-util.log";
    const int code = runToEnd({softHsmPaths().util, "--init-token", "--free", "--label", label, "--so-pin", soPin_,
                               "--pin", kUserPin},
                              {moduleSettings(), log}, kInitDeadline);
    if (code != 0) {
        throw std::runtime_error("softhsm2-util could not initialise a token (" +
                                 (code < 0 ? std::string("killed") : "exit " + std::to_string(code)) +
                                 "): " + readAll(log));
    }
}

SoftHsmToken::~SoftHsmToken() {
    // Any value keeps the folder, even an empty one, because only the variable's presence is
    // tested.
    if (std::getenv("KESTRUNE_KEEP_TEST_STORE")) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

Environment SoftHsmToken::moduleSettings() const { return {{"SOFTHSM2_CONF", configFile()}}; }

Environment SoftHsmToken::deviceSettings() const {
    Environment settings = moduleSettings();
    settings["KSV_PKCS11_MODULE"] = softHsmPaths().module;
    settings["KSV_PKCS11_TOKEN"] = label_;
    return settings;
}

Environment SoftHsmToken::librarySettings() const {
    Environment settings = deviceSettings();
    settings["KESTRUNE_DEVICE_LIBRARY"] = softHsmPaths().deviceLibrary;
    settings["KSV_PKCS11_SO_PIN_FILE"] = folder_ + "/so.pin";
    return settings;
}

void SoftHsmToken::exportLibrarySettings() const {
    for (const auto &[name, value] : librarySettings()) ::setenv(name.c_str(), value.c_str(), 1);
}

void SoftHsmToken::exportDeviceSettings() const {
    // The 1 replaces values already set. The PIN file variable is then removed because an earlier
    // exportLibrarySettings() may have left it behind.
    for (const auto &[name, value] : deviceSettings()) ::setenv(name.c_str(), value.c_str(), 1);
    ::unsetenv("KSV_PKCS11_SO_PIN_FILE");
}

}  // namespace kestrune::testing
