#include "status/status_names.h"

#include <kestrune.h>
#include <ksv_api.h>

#include <array>
#include <cstdio>

namespace kestrune {
namespace {

struct Entry {
    uint32_t code;
    StatusInfo info;
};

constexpr std::array kStatuses{
    Entry{TS_OK, {"TS_OK", "success"}},
    Entry{TS_E_INVALID_PARAM, {"TS_E_INVALID_PARAM", "a required argument is missing or outside its set"}},
    Entry{TS_E_DEVICE_FAILED, {"TS_E_DEVICE_FAILED", "a token operation failed"}},
    Entry{TS_E_BUFFER_TOO_SMALL,
          {"TS_E_BUFFER_TOO_SMALL", "an output buffer is too small, or a required resource is unavailable"}},
    Entry{TS_E_BAD_LENGTH, {"TS_E_BAD_LENGTH", "an input length is outside its range"}},
    Entry{TS_E_CATEGORY_FULL, {"TS_E_CATEGORY_FULL", "all ten labels of the file category are in use"}},
    Entry{TS_E_LABEL_NOT_FOUND, {"TS_E_LABEL_NOT_FOUND", "no file is stored under that label in that category"}},
    Entry{TS_E_CONTAINER_NOT_FOUND, {"TS_E_CONTAINER_NOT_FOUND", "the token has no container of that name"}},
    Entry{TS_E_CRYPTO_FAILED, {"TS_E_CRYPTO_FAILED", "a cipher, private-key or digest operation failed"}},
    Entry{TS_E_NOT_LOGGED_IN, {"TS_E_NOT_LOGGED_IN", "no PIN has been presented with a login"}},
    Entry{TS_E_NOT_SUPPORTED, {"TS_E_NOT_SUPPORTED", "the operation is not supported"}},
    Entry{TS_E_KEY_SIZE, {"TS_E_KEY_SIZE", "the RSA key is not 1024 bits"}},
    Entry{TS_E_PIN_INCORRECT, {"TS_E_PIN_INCORRECT", "the token refused the PIN"}},
    Entry{KSV_E_NOT_LOADED, {"KSV_E_NOT_LOADED", "the device library or one of its operations could not be loaded"}},
    Entry{KSV_E_BAD_HANDLE, {"KSV_E_BAD_HANDLE", "the device connection handle is not valid"}},
    Entry{KSV_E_BAD_ARGUMENT, {"KSV_E_BAD_ARGUMENT", "the device library refused an argument"}},
    Entry{KSV_E_BUFFER_TOO_SMALL, {"KSV_E_BUFFER_TOO_SMALL", "the device library's output buffer is too small"}},
    Entry{KSV_E_STORE, {"KSV_E_STORE", "the token's store failed"}},
    Entry{KSV_E_BUSY, {"KSV_E_BUSY", "the token's store stayed busy; try again"}},
    Entry{KSV_E_NOT_INITIALIZED, {"KSV_E_NOT_INITIALIZED", "the device library was not initialised"}},
    Entry{KSV_E_NO_APPLICATION, {"KSV_E_NO_APPLICATION", "the token is not formatted"}},
    Entry{KSV_E_UNSUPPORTED, {"KSV_E_UNSUPPORTED", "the device library does not support this"}},
    Entry{KSV_E_CRYPTO, {"KSV_E_CRYPTO", "the token's cryptographic operation failed"}},
    Entry{KSV_E_NO_MEMORY, {"KSV_E_NO_MEMORY", "the device library ran out of memory"}},
    Entry{KSV_E_NO_CONTAINER, {"KSV_E_NO_CONTAINER", "the token has no container of that name"}},
    Entry{KSV_E_PIN_INCORRECT, {"KSV_E_PIN_INCORRECT", "the token refused the PIN"}},
    Entry{KSV_E_BAD_DATA, {"KSV_E_BAD_DATA", "the token refused the data (padding, key or block length)"}},
    Entry{KSV_E_NOT_LOGGED_IN, {"KSV_E_NOT_LOGGED_IN", "the token requires a login for this"}},
    Entry{KSV_E_PIN_BLOCKED, {"KSV_E_PIN_BLOCKED", "the PIN is blocked; unlock it with the administrator PIN"}},
    Entry{KSV_E_FILE_NOT_FOUND, {"KSV_E_FILE_NOT_FOUND", "the token has no such object"}},
    Entry{KSV_E_NO_ROOM, {"KSV_E_NO_ROOM", "the token has not enough room"}},
    Entry{KSV_E_EXISTS, {"KSV_E_EXISTS", "the object already exists on the token"}},
    Entry{KSV_E_NO_MODULE, {"KSV_E_NO_MODULE", "the device library has no usable PKCS#11 module"}},
    Entry{KSV_E_NO_TOKEN, {"KSV_E_NO_TOKEN", "no slot of the PKCS#11 module holds the token asked for"}},
    Entry{KSV_E_DISK_FULL,
          {"KSV_E_DISK_FULL", "the disk holding the token is full (or a quota or file-size limit was reached)"}},
    Entry{KSV_E_READ_ONLY, {"KSV_E_READ_ONLY", "the token's storage is read-only"}},
    Entry{KSV_E_IO_ERROR, {"KSV_E_IO_ERROR", "reading or writing the token's storage failed (an I/O error)"}},
    Entry{KSV_E_PKCS11, {"KSV_E_PKCS11", "the PKCS#11 module failed; the low 16 bits are its CKR value"}},
    Entry{KSV_E_PKCS11_VENDOR,
          {"KSV_E_PKCS11_VENDOR", "the PKCS#11 module failed with a vendor's own value"}},
};

bool isLibraryPinStatus(uint32_t status) { return (status & 0xFFFFFFF0u) == TS_E_PIN_INCORRECT; }
bool isDevicePinStatus(uint32_t status) { return (status & 0xFFFFFFF0u) == KSV_E_PIN_INCORRECT; }
// A PKCS#11 module's own value, carried in the low 16 bits.
bool isModuleStatus(uint32_t status) {
    return (status & 0xFFFF0000u) == KSV_E_PKCS11 || (status & 0xFFFF0000u) == KSV_E_PKCS11_VENDOR;
}

}  // namespace

StatusInfo statusInfo(uint32_t status) {
    uint32_t key = status;
    if (isLibraryPinStatus(status)) key = TS_E_PIN_INCORRECT;
    if (isDevicePinStatus(status)) key = KSV_E_PIN_INCORRECT;
    if (isModuleStatus(status)) key = status & 0xFFFF0000u;
    for (const Entry &entry : kStatuses) {
        if (entry.code == key) return entry.info;
    }
    return {nullptr, "unknown status"};
}

std::string describeStatus(uint32_t status) {
    const StatusInfo info = statusInfo(status);
    char text[192];
    if (isLibraryPinStatus(status) || isDevicePinStatus(status)) {
        std::snprintf(text, sizeof text, "%s (0x%08X): %s, %u tries left", info.name, status, info.explanation,
                      status & 0xFu);
    } else if (isModuleStatus(status)) {
        std::snprintf(text, sizeof text, "%s (0x%08X): %s, 0x%X", info.name, status, info.explanation,
                      status & 0xFFFFu);
    } else {
        std::snprintf(text, sizeof text, "%s (0x%08X): %s", info.name ? info.name : "unknown", status,
                      info.explanation);
    }
    return text;
}

}  // namespace kestrune
