// What went wrong, in words a user can act on. The library folds many device
// conditions into TS_E_DEVICE_FAILED, as callers of its interface expect; the
// tool asks the token afterwards (tries left, free space, whether it is
// formatted) and says what happened and what to do.
#pragma once

#include "common.h"

#include <string>
#include <vector>

namespace kestrune::tool {

// A setting that names the token, as in effect: from its option, else from
// the environment; empty where neither gives it.
struct TokenSetting {
    const char *variable;  // "KESTRUNE_DEVICE_LIBRARY"
    const char *option;    // "--device-library"
    const char *jsonKey;   // "deviceLibrary"
    const char *label;     // "device library"
    std::string value;
    bool fromOption;
};

// The device library, the PKCS#11 module and the PKCS#11 token label.
std::vector<TokenSetting> tokenSettings(const Context &context);

// The environment variable `name`, empty if it is not set.
std::string environmentValue(const char *name);

// "option --device-library", "environment KESTRUNE_DEVICE_LIBRARY" or
// "not set".
std::string sourceOf(const TokenSetting &setting);

// The device library the library loaded (its file), else the one it was
// told to load, marked as not loaded.
std::string deviceLibraryName();

// True when the software token is the device: the library loaded
// libksv_soft (or, where it loaded none, was told to: no
// KESTRUNE_DEVICE_LIBRARY, or one that names libksv_soft).
bool softwareTokenIsDevice();

// True when the device is the PKCS#11 device library (libksv_pkcs11), found
// the same way.
bool pkcs11DeviceIsDevice();

// The software token's store: KSV_SOFT_STORE, else the token's own default.
std::string softStorePath();

// Refuses with TokenRefusal when the software token is the device and its
// store does not exist: a mistyped path must not quietly become a new, empty
// token. Only `format` (and `demo`) make a store.
void requireStore();

// Refuses with TokenRefusal, saying why where it can, when the library has
// no device library loaded: then nothing the command asks can reach a token.
void requireDevice();

// A refused PIN of either family: the library's TS_E_PIN_INCORRECT or the
// device's KSV_E_PIN_INCORRECT, each with the tries left in its low bits.
bool isWrongPinStatus(uint32_t status);

// The device's own answer to a login that the library reported only as a
// device failure: the same PIN presented once more, straight to the device
// library (logged out again at once if it is taken). A PIN the token has
// blocked costs nothing more; a storage fault that kept the first try from
// being counted keeps this one from being counted too.
uint32_t deviceLoginStatus(uint32_t pinType, const uint8_t *pin, uint32_t length);

// The error text for a refused command: the library's status with its name,
// then what the tool found out about the cause and what to do. Wrong PINs
// read the same for both PINs.
std::string explainFailure(const Context &context, const TokenError &error);

}  // namespace kestrune::tool
