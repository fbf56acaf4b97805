// Names and plain explanations of every status a caller can see: the
// library's own codes and the device library's. One table, for the library's
// log and for the tools.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune {

struct StatusInfo {
    const char *name;        // "TS_E_BAD_LENGTH", or nullptr if unknown
    const char *explanation; // one plain sentence
};

// The entry for `status`. Wrong-PIN codes of both families are one entry each
// (their low four bits are the tries left).
StatusInfo statusInfo(uint32_t status);

// "TS_E_BAD_LENGTH (0xE0010904): an input length is outside its range", with
// the tries left spelled out for a refused PIN.
std::string describeStatus(uint32_t status);

}  // namespace kestrune
