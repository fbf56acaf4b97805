#include "diagnose.h"

#include "common/loaded_device.h"
#include "token.h"

#include "common/home.h"
#include "status/status_names.h"

#include <ksv_api.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace kestrune::tool {
namespace {

std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

std::string tries(uint32_t count) { return std::to_string(count) + (count == 1 ? " try left" : " tries left"); }

std::string statusName(uint32_t status) {
    const StatusInfo info = statusInfo(status);
    return info.name ? info.name : "device status";
}

// "TS_E_PIN_INCORRECT (0xE00109C5)".
std::string statusTag(uint32_t status) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", status);
    return statusName(status) + " (" + hex + ")";
}

std::string wrongPin(const TokenError &error) {
    const uint32_t left = TS_PIN_TRIES_LEFT(error.status());
    const std::string &pin = error.action();
    const bool named = pin == "user PIN" || pin == "administrator PIN";
    std::string text = "wrong " + (named ? pin : std::string("PIN")) + ": " + tries(left) + " [" +
                       statusTag(error.status()) + "]";
    if (left == 0) {
        text += pin == "user PIN" ? "\nuser PIN blocked: run `kestrune pin unlock` (it asks for the administrator PIN)"
                                  : "\nthe PIN is now blocked";
    }
    return text;
}

// The cause of a device failure, found by asking the token; empty if none
// of the known causes holds (or the token cannot be asked).
std::string causeOf(const Context &context) {
    uint32_t triesLeft = 0;
    const uint32_t triesStatus = readDeviceStatus(KESTRUNE_STATUS_PIN_TRIES, triesLeft);
    if (triesStatus != TS_OK) {
        if (softwareTokenIsDevice()) return "token not formatted: run `kestrune format`";
        return "";
    }
    uint32_t usable = 1;
    if (readDeviceStatus(KESTRUNE_STATUS_USER_PIN, usable) == TS_OK && usable == 0) {
        return "user PIN blocked: run `kestrune pin unlock` (it asks for the administrator PIN)";
    }
    uint32_t freeSpace = 0;
    if (context.bytesToStore > 0 && readDeviceStatus(KESTRUNE_STATUS_FREE_SPACE, freeSpace) == TS_OK &&
        freeSpace < context.bytesToStore) {
        return "token full: " + std::to_string(freeSpace) + " bytes free, the file needs " +
               std::to_string(context.bytesToStore) + " (delete files with `kestrune file rm`)";
    }
    return "";
}

}  // namespace

namespace {

std::optional<std::string> loadedDeviceFile() {
    if (const auto lookup = common::LoadedDevice::find(); lookup.device) return lookup.device->file();
    return std::nullopt;
}

// The file name of the device library: the one the library loaded, else the
// one it was told to load; empty for the software token by default.
std::string deviceFileName() {
    std::string library = loadedDeviceFile().value_or(environment("KESTRUNE_DEVICE_LIBRARY"));
    return library.substr(library.find_last_of('/') + 1);
}

}  // namespace

bool softwareTokenIsDevice() {
    const std::string file = deviceFileName();
    return file.empty() || file.rfind("libksv_soft", 0) == 0;
}

bool pkcs11DeviceIsDevice() { return deviceFileName().rfind("libksv_pkcs11", 0) == 0; }

std::string deviceLibraryName() {
    // The file the library loaded, where it loaded one; else what it was told.
    if (const std::optional<std::string> file = loadedDeviceFile()) return *file;
    const std::string library = environment("KESTRUNE_DEVICE_LIBRARY");
    if (!library.empty()) return library + " (not loaded)";
    return "libksv_soft.so (the software token, beside libkestrune; not loaded)";
}

// The software token's own rule, so that the tool looks where the token
// will; "~" stands in where no absolute home is known.
std::string softStorePath() {
    return common::softTokenStorePath().value_or("~/.local/share/ksv-soft/token.db");
}

void requireStore() {
    if (!softwareTokenIsDevice()) return;
    const std::string store = softStorePath();
    struct stat existing {};
    if (::lstat(store.c_str(), &existing) == 0) return;
    throw TokenRefusal("no token store at " + store +
                       ": check KSV_SOFT_STORE or --store, or make a new token there with `kestrune format`");
}

std::string explainFailure(const Context &context, const TokenError &error) {
    const uint32_t status = error.status();
    if (TS_IS_PIN_INCORRECT(status)) return wrongPin(error);
    std::string text = error.what();
    // The token has said on standard error why it will not use its store.
    if (status == KSV_E_STORE) return text;
    if (status == TS_E_DEVICE_FAILED || status == TS_E_NOT_LOGGED_IN || (status & 0xFFFF0000u) == 0xE0100000u) {
        if (const std::string cause = causeOf(context); !cause.empty()) text += "\n" + cause;
    }
    return text;
}

}  // namespace kestrune::tool
