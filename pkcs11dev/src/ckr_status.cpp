// The one table from PKCS#11 return values to device statuses. A value the
// table does not name is passed on inside KSV_E_PKCS11 (or KSV_E_PKCS11_VENDOR),
// so the caller's trace always shows which CKR the module gave.
#include "p11_device.h"

#include <algorithm>
#include <array>

namespace ksvp11 {
namespace {

struct CkrEntry {
    CK_RV rv;
    uint32_t status;
};

// Only where the software token answers a status of its own for the same
// event: callers test those statuses (a missing object, a login needed, no
// room), and a wrong PIN's tries are added at the login's call site.
constexpr std::array kCkrTable{
    CkrEntry{CKR_OK, KSV_OK},
    CkrEntry{CKR_HOST_MEMORY, KSV_E_NO_MEMORY},
    CkrEntry{CKR_DEVICE_MEMORY, KSV_E_NO_ROOM},
    CkrEntry{CKR_BUFFER_TOO_SMALL, KSV_E_BUFFER_TOO_SMALL},
    CkrEntry{CKR_CRYPTOKI_NOT_INITIALIZED, KSV_E_NOT_INITIALIZED},
    CkrEntry{CKR_PIN_INCORRECT, KSV_E_PIN_INCORRECT},
    CkrEntry{CKR_PIN_LOCKED, KSV_E_PIN_BLOCKED},
    CkrEntry{CKR_USER_NOT_LOGGED_IN, KSV_E_NOT_LOGGED_IN},
    CkrEntry{CKR_USER_PIN_NOT_INITIALIZED, KSV_E_NO_APPLICATION},
    CkrEntry{CKR_OBJECT_HANDLE_INVALID, KSV_E_FILE_NOT_FOUND},
    CkrEntry{CKR_KEY_HANDLE_INVALID, KSV_E_FILE_NOT_FOUND},
    CkrEntry{CKR_MECHANISM_INVALID, KSV_E_UNSUPPORTED},
    CkrEntry{CKR_DATA_INVALID, KSV_E_BAD_DATA},
    CkrEntry{CKR_DATA_LEN_RANGE, KSV_E_BAD_DATA},
    CkrEntry{CKR_ENCRYPTED_DATA_INVALID, KSV_E_BAD_DATA},
    CkrEntry{CKR_ENCRYPTED_DATA_LEN_RANGE, KSV_E_BAD_DATA},
    CkrEntry{CKR_KEY_SIZE_RANGE, KSV_E_BAD_DATA},
};

constexpr uint32_t kPlainCkrLimit = 0x10000u;
constexpr uint32_t kVendorOffsetLimit = 0xFFFFu;
constexpr uint32_t kUnknownTries = 0xFu;  // what a PIN reports whose tries the token does not tell
constexpr uint32_t kLowTries = 2u;        // "count low" but not yet the final try

}  // namespace

uint32_t statusFromCkr(CK_RV rv) {
    const auto entry = std::find_if(kCkrTable.begin(), kCkrTable.end(), [rv](const CkrEntry &e) { return e.rv == rv; });
    if (entry != kCkrTable.end()) return entry->status;
    if (rv >= CKR_VENDOR_DEFINED) {
        const CK_RV offset = rv - CKR_VENDOR_DEFINED;
        return KSV_E_PKCS11_VENDOR | static_cast<uint32_t>(std::min<CK_RV>(offset, kVendorOffsetLimit));
    }
    if (rv < kPlainCkrLimit) return KSV_E_PKCS11 | static_cast<uint32_t>(rv);
    // Neither standard nor vendor-defined: the plain range's last value.
    return KSV_E_PKCS11 | kVendorOffsetLimit;
}

uint32_t triesFromFlags(CK_FLAGS tokenFlags, bool securityOfficer) {
    const CK_FLAGS locked = securityOfficer ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED;
    const CK_FLAGS finalTry = securityOfficer ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY;
    const CK_FLAGS low = securityOfficer ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW;
    if (tokenFlags & locked) return 0;
    if (tokenFlags & finalTry) return 1;
    if (tokenFlags & low) return kLowTries;
    return kUnknownTries;
}

uint32_t pinRefusal(CK_FLAGS tokenFlags, bool securityOfficer) {
    const uint32_t tries = triesFromFlags(tokenFlags, securityOfficer);
    return tries == 0 ? KSV_E_PIN_BLOCKED : (KSV_E_PIN_INCORRECT | tries);
}

}  // namespace ksvp11
