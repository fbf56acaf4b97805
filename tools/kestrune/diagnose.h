// What went wrong, in words a user can act on. The library folds many device
// conditions into TS_E_DEVICE_FAILED, as callers of its interface expect; the
// tool asks the token afterwards (tries left, free space, whether it is
// formatted) and says what happened and what to do.
#pragma once

#include "common.h"

#include <string>

namespace kestrune::tool {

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

// The error text for a refused command: the library's status with its name,
// then what the tool found out about the cause and what to do. Wrong PINs
// read the same for both PINs.
std::string explainFailure(const Context &context, const TokenError &error);

}  // namespace kestrune::tool
