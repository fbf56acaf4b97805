#include "status/status_names.h"

#include <kestrune_status.h>

#include <array>
#include <cstdio>

namespace kestrune {
namespace {

struct Entry {
    uint32_t code;
    StatusInfo info;
};

// The header's list, with each status's meaning alone: the log line adds the
// code and, for a refused PIN or a module's value, what the low bits say.
#define KESTRUNE_STATUS_INFO(code, meaning, advice) Entry{code, {#code, meaning}},
constexpr std::array kStatuses{KESTRUNE_STATUS_LIST(KESTRUNE_STATUS_INFO)};
#undef KESTRUNE_STATUS_INFO

// The mask drops the four bits that count tries: a base code plus 3 still matches, and so does the
// base code alone, which means 0 tries left.
bool isLibraryPinStatus(uint32_t status) { return (status & 0xFFFFFFF0u) == TS_E_PIN_INCORRECT; }
bool isDevicePinStatus(uint32_t status) { return (status & 0xFFFFFFF0u) == KSV_E_PIN_INCORRECT; }
// A PKCS#11 module's own value, carried in the low 16 bits.
bool isModuleStatus(uint32_t status) {
    // Both bases have a zero low half, so comparing the high half alone accepts whatever value the
    // module put in the low one.
    return (status & 0xFFFF0000u) == KSV_E_PKCS11 || (status & 0xFFFF0000u) == KSV_E_PKCS11_VENDOR;
}

}  // namespace

StatusInfo statusInfo(uint32_t status) {
    uint32_t key = status;
    if (isLibraryPinStatus(status)) key = TS_E_PIN_INCORRECT;
    if (isDevicePinStatus(status)) key = KSV_E_PIN_INCORRECT;
    // The low half would defeat the exact comparison below: base plus 0xA0 has no entry, but the
    // base itself has one.
    if (isModuleStatus(status)) key = status & 0xFFFF0000u;
    for (const Entry &entry : kStatuses) {
        if (entry.code == key) return entry.info;
    }
    // The name stays null so that callers can tell an unknown code from a listed one; the
    // explanation can be printed either way.
    return {nullptr, "unknown status"};
}

std::string describeStatus(uint32_t status) {
    const StatusInfo info = statusInfo(status);
    // Longer text would be cut and still terminated by snprintf, so a long new explanation loses
    // its end rather than overrunning the buffer.
    char text[192];
    if (isLibraryPinStatus(status) || isDevicePinStatus(status)) {
        // The name needs no null check here or in the module branch, because statusInfo maps both
        // families to base codes that are in the table. The hex value is the full status, not the
        // stripped key.
        std::snprintf(text, sizeof text, "%s (0x%08X): %s, %u tries left", info.name, status, info.explanation,
                      status & 0xFu);
    } else if (isModuleStatus(status)) {
        std::snprintf(text, sizeof text, "%s (0x%08X): %s, 0x%X", info.name, status, info.explanation,
                      status & 0xFFFFu);
    } else {
        // This is the one branch an unlisted status can reach, so the null name is replaced before
        // it gets to %s.
        std::snprintf(text, sizeof text, "%s (0x%08X): %s", info.name ? info.name : "unknown", status,
                      info.explanation);
    }
    return text;
}

}  // namespace kestrune
