/*
 * Turns device failures and token settings into text a user can act on. explainFailure starts from
 * the error's status: PIN refusals and blocked PINs are worded from the error alone, while a
 * general device failure leads to fresh queries about formatting, storage, PIN tries and free
 * space. Which device is in use is taken from the library actually loaded, with
 * KESTRUNE_DEVICE_LIBRARY as the fallback, so the answer can change once a library is loaded.
 * requireStore and requireDevice refuse by throwing TokenRefusal, and explainFailure reuses the
 * text of requireDevice for its own message.
 */
#include "diagnose.h"

#include "loaded_device.h"
#include "token.h"

#include "output.h"

#include "common/home.h"
#include "common/object_paths.h"
#include "status/status_names.h"

#include <ksv_api.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace kestrune::tool {
namespace {

// getenv gives null for an unset variable, which must not reach std::string. Unset and
// set-but-empty look the same to callers.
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
    // "0x", eight digits and the terminator take 11 bytes, so any 32-bit status fits.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", status);
    return statusName(status) + " (" + hex + ")";
}

constexpr const char *kUserPinBlocked =
    "the user PIN is blocked: the administrator PIN unblocks it, with `kestrune pin unlock` (which resets the "
    "user PIN to the default PIN)";
constexpr const char *kAdminPinBlocked =
    "the administrator PIN is blocked and nothing unblocks it: only `kestrune format --force` makes the token "
    "usable again, and it erases every key, certificate and file on the token";

// The error's action text is the one thing that tells the two PINs apart, so these strings must
// match, letter for letter, the ones the errors are made with.
bool isAdminPin(const TokenError &error) { return error.action() == "administrator PIN"; }
bool isUserPin(const TokenError &error) { return error.action() == "user PIN"; }

std::string wrongPin(const TokenError &error) {
    // The low four bits carry the tries left: 0xE00109C5 & 0xF is 5, which reads "5 tries left".
    // This holds only for statuses that isWrongPinStatus accepts.
    const uint32_t left = error.status() & 0xFu;
    const bool named = isUserPin(error) || isAdminPin(error);
    std::string text = "wrong " + (named ? error.action() : std::string("PIN")) + ": " + tries(left) + " [" +
                       statusTag(error.status()) + "]";
    // At zero this very try blocked the PIN or found it blocked, so the way out is added. An error
    // that names neither PIN gets the general sentence, since the remedies differ.
    if (left == 0) {
        if (isUserPin(error)) {
            text += "\n" + std::string(kUserPinBlocked);
        } else if (isAdminPin(error)) {
            text += "\n" + std::string(kAdminPinBlocked);
        } else {
            text += "\nthe PIN is now blocked";
        }
    }
    return text;
}

bool isStorageFault(uint32_t status) {
    return status == KSV_E_DISK_FULL || status == KSV_E_READ_ONLY || status == KSV_E_IO_ERROR;
}

// What the token says about itself through the status kinds: not formatted,
// a storage fault, a blocked user PIN; empty if it reports none of them.
std::string tokenCondition(const Context &context) {
    // Starts as usable, so that the value alone never suggests a blocked PIN; it is read below
    // only if its query succeeded.
    uint32_t usable = 1;
    const uint32_t pinStatus = readDeviceStatus(KESTRUNE_STATUS_USER_PIN, usable);
    uint32_t triesLeft = 0;
    const uint32_t triesStatus = readDeviceStatus(KESTRUNE_STATUS_PIN_TRIES, triesLeft);
    // Either query may be the one that meets the fault, so both statuses are checked before any
    // value is used.
    for (const uint32_t status : {pinStatus, triesStatus}) {
        if (status == KSV_E_NO_APPLICATION) return "the token is not formatted: run `kestrune format`";
        if (isStorageFault(status)) return std::string(statusInfo(status).explanation);
    }
    // No try count from the software token is taken to mean that it is not formatted. From another
    // device the same failure proves nothing, so no cause is named.
    if (triesStatus != TS_OK) {
        if (softwareTokenIsDevice()) return "the token is not formatted: run `kestrune format`";
        return "";
    }
    // A command that unlocks the user PIN expects to find it blocked, so that is no explanation
    // for its failure.
    if (pinStatus == TS_OK && usable == 0 && !context.unlocksUserPin) return kUserPinBlocked;
    return "";
}

// Room the token reports against what the command needs to store.
std::string roomCondition(const Context &context) {
    // A command that stores nothing cannot have failed for lack of room, so the token is not
    // asked.
    if (context.bytesToStore == 0 && !context.storesKeyPair) return "";
    uint32_t freeSpace = 0;
    if (readDeviceStatus(KESTRUNE_STATUS_FREE_SPACE, freeSpace) != TS_OK) return "";
    // An exact fit counts as enough: 800 bytes free for a file of 800 passes, 799 does not.
    if (context.bytesToStore > 0 && freeSpace < context.bytesToStore) {
        return "the token is full: " + std::to_string(freeSpace) + " bytes free, the file needs " +
               std::to_string(context.bytesToStore) + " (delete files with `kestrune file rm`)";
    }
    if (context.storesKeyPair && freeSpace < kKeyPairRoom) {
        return "the token is full: " + std::to_string(freeSpace) +
               " bytes free, too little for a key pair (make room with `kestrune key destroy` or `kestrune file rm`)";
    }
    return "";
}

// The cause of a device failure, found by asking the token; empty if none
// of the known causes holds (or the token cannot be asked).
std::string causeOf(const Context &context) {
    // The token's own condition comes first: on an unformatted token or one with a storage fault,
    // advice to delete files would mislead.
    if (std::string condition = tokenCondition(context); !condition.empty()) return condition;
    return roomCondition(context);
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
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so a bare name is kept
    // whole; "/opt/lib/libksv_soft.so" becomes "libksv_soft.so".
    return library.substr(library.find_last_of('/') + 1);
}

}  // namespace

std::string environmentValue(const char *name) { return environment(name); }

std::vector<TokenSetting> tokenSettings(const Context &context) {
    std::vector<TokenSetting> settings = {
        {"KESTRUNE_DEVICE_LIBRARY", "--device-library", "deviceLibrary", "device library", context.deviceLibrary, false},
        {"KSV_PKCS11_MODULE", "--pkcs11-module", "pkcs11Module", "PKCS#11 module", context.pkcs11Module, false},
        {"KSV_PKCS11_TOKEN", "--pkcs11-token", "pkcs11Token", "PKCS#11 token", context.pkcs11Token, false},
    };
    for (TokenSetting &setting : settings) {
        // fromOption has to be settled before the environment fills the value, or sourceOf would
        // credit the option. An option given as an empty string counts as not given.
        setting.fromOption = !setting.value.empty();
        if (!setting.fromOption) setting.value = environment(setting.variable);
    }
    return settings;
}

std::string sourceOf(const TokenSetting &setting) {
    if (setting.fromOption) return std::string("option ") + setting.option;
    if (!setting.value.empty()) return std::string("environment ") + setting.variable;
    return "not set";
}

bool softwareTokenIsDevice() {
    const std::string file = deviceFileName();
    // Only the start of the name is compared, so a suffix such as in "libksv_soft.so.1" still
    // matches. An empty name means that nothing is loaded and nothing else was asked for.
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
    // Other devices have no store file to look for, so they pass unchecked.
    if (!softwareTokenIsDevice()) return;
    const std::string store = softStorePath();
    struct stat existing {};
    if (::lstat(store.c_str(), &existing) == 0) return;
    throw TokenRefusal("no token store at " + store +
                       ": check KSV_SOFT_STORE or --store, or make a new token there with `kestrune format`");
}

bool isWrongPinStatus(uint32_t status) {
    // Masking off the low four bits drops the tries left, so the device's status matches with five
    // tries as well as with none.
    return TS_IS_PIN_INCORRECT(status) || (status & 0xFFFFFFF0u) == KSV_E_PIN_INCORRECT;
}

void requireDevice() {
    if (findLoadedDevice()) return;
    const std::string configured = environment("KESTRUNE_DEVICE_LIBRARY");
    if (configured.empty()) {
        throw TokenRefusal("the software token's device library (libksv_soft.so, beside libkestrune) cannot be "
                           "loaded [" + statusTag(KSV_E_NOT_LOADED) +
                           "]\nname a device library with --device-library or KESTRUNE_DEVICE_LIBRARY");
    }
    std::string reason = "the dynamic loader refused it (not a shared library for this system, or one it needs "
                         "is missing)";
    struct stat file {};
    // Only a name with a slash is a path that stat can judge; the dynamic loader looks up a bare
    // name along its own search path. errno is read straight after the failed stat, and if the
    // file exists the general reason stands.
    if (configured.find('/') != std::string::npos && ::stat(configured.c_str(), &file) != 0) {
        reason = std::strerror(errno);
    }
    throw TokenRefusal("the device library " + printable(configured) + " cannot be loaded: " + reason + " [" +
                       statusTag(KSV_E_NOT_LOADED) + "]");
}

uint32_t deviceLoginStatus(uint32_t pinType, const uint8_t *pin, uint32_t length) {
    try {
        const std::optional<LoadedDevice> device = findLoadedDevice();
        if (!device) return KSV_E_NOT_LOADED;
        const auto login = device->operation<KSV_Login_fn>("KSV_Login");
        const auto logout = device->operation<KSV_Logout_fn>("KSV_Logout");
        // Both functions are needed before the PIN is presented: without logout a successful login
        // could not be undone.
        if (!login || !logout) return KSV_E_NOT_LOADED;
        const DeviceConnection connection(*device);
        const KSV_ObjectPath app = common::applicationPath();
        const uint32_t status = login(connection.handle(), &app, pinType, pin, length);
        // The login was only a question, so it is undone while the connection is still open; the
        // logout's result does not change the answer.
        if (status == KSV_OK) (void)logout(connection.handle(), &app, pinType);
        return status;
    } catch (const std::runtime_error &) {
        return KSV_E_NOT_LOADED;
    }
}

std::string explainFailure(const Context &context, const TokenError &error) {
    const uint32_t status = error.status();
    // Wrong PINs are handled first, since their status changes with the tries left and would not
    // equal a fixed code below.
    if (isWrongPinStatus(status)) return wrongPin(error);
    if (status == KSV_E_PIN_BLOCKED && isAdminPin(error)) {
        return "administrator PIN: " + statusTag(status) + "\n" + kAdminPinBlocked;
    }
    if (status == KSV_E_PIN_BLOCKED && isUserPin(error)) {
        return "user PIN: " + statusTag(status) + "\n" + kUserPinBlocked;
    }
    std::string text = error.what();
    // requireDevice is called for its message: it searches again and throws the reason, which is
    // appended. If it finds a device after all, the checks below go on with the plain text.
    if (status == KSV_E_NOT_LOADED) {
        try {
            requireDevice();
        } catch (const TokenRefusal &refusal) {
            return text + "\n" + refusal.what();
        }
    }
    // The token has said on standard error why it will not use its store.
    if (status == KSV_E_STORE) return text;
    if (status == KSV_E_NO_APPLICATION) return text + "\nrun `kestrune format` to make it usable";
    // The mask accepts a whole range of device statuses: 0xE0100031 & 0xFFFF0000 is 0xE0100000.
    // Only these general failures are worth asking the token about.
    if (status == TS_E_DEVICE_FAILED || status == TS_E_NOT_LOGGED_IN || (status & 0xFFFF0000u) == 0xE0100000u) {
        if (const std::string cause = causeOf(context); !cause.empty()) text += "\n" + cause;
    }
    return text;
}

}  // namespace kestrune::tool
