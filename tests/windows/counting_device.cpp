// A device library for the library-entry tests: it writes one line per call
// of KSV_Initialize, KSV_Finalize and KSV_Connect into the file that
// COUNTING_DEVICE_LOG names, and answers with the statuses that
// COUNTING_DEVICE_INITIALIZE and COUNTING_DEVICE_CONNECT give (hexadecimal,
// default 0).
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string setting(const char *name) {
    char value[512];
    const DWORD length = ::GetEnvironmentVariableA(name, value, sizeof value);
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

void note(const char *line) {
    const std::string path = setting("COUNTING_DEVICE_LOG");
    if (path.empty()) return;
    if (std::FILE *file = std::fopen(path.c_str(), "a")) {
        std::fprintf(file, "%s\n", line);
        std::fclose(file);
    }
}

uint32_t statusFrom(const char *name) {
    const std::string value = setting(name);
    return value.empty() ? 0 : static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 16));
}

}  // namespace

extern "C" {

__declspec(dllexport) uint32_t __stdcall KSV_Initialize(uint32_t reserved) {
    note(reserved == 0 ? "Initialize 0" : "Initialize other");
    return statusFrom("COUNTING_DEVICE_INITIALIZE");
}

__declspec(dllexport) uint32_t __stdcall KSV_Finalize() {
    note("Finalize");
    return 0;
}

__declspec(dllexport) uint32_t __stdcall KSV_Connect(uint32_t flags, uint32_t *handle) {
    note(flags == 0x10000u ? "Connect 0x10000" : "Connect other");
    if (handle) *handle = 7;
    return statusFrom("COUNTING_DEVICE_CONNECT");
}

}  // extern "C"
