#include "platform/platform.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace kestrune::platform {

// Paths may come with forward slashes (a setting, or a folder joined with
// "/"); the loader documents backslashes only. A library named by its full
// path has its own dependencies looked up beside it.
void *openLibrary(const std::string &path) {
    std::string native = path;
    std::replace(native.begin(), native.end(), '/', '\\');
    const bool fullPath = native.size() > 2 && (native[1] == ':' || (native[0] == '\\' && native[1] == '\\'));
    return reinterpret_cast<void *>(
        ::LoadLibraryExA(native.c_str(), nullptr, fullPath ? LOAD_WITH_ALTERED_SEARCH_PATH : 0));
}

void *findSymbol(void *library, const char *name) {
    if (!library) return nullptr;
    return reinterpret_cast<void *>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void closeLibrary(void *library) {
    if (library) ::FreeLibrary(static_cast<HMODULE>(library));
}

std::string thisLibraryDirectory() {
    HMODULE self = nullptr;
    if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCSTR>(&thisLibraryDirectory), &self))
        return {};
    std::vector<char> name(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameA(self, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return {};
        if (length < name.size()) {
            std::string file(name.data(), length);
            const auto separator = file.find_last_of("\\/");
            if (separator == std::string::npos) return {};
            return file.substr(0, separator);
        }
        if (name.size() >= 32768) return {};
        name.resize(name.size() * 2);
    }
}

// The token's device library goes by its Windows name, whatever the stem of
// the software token is elsewhere.
std::string libraryFileName(const std::string &stem) {
    if (stem == "ksv_soft") return "KSV_API.dll";
    return stem + ".dll";
}

std::optional<std::string> environment(const char *name) {
    const DWORD needed = ::GetEnvironmentVariableA(name, nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::string value(needed, '\0');
    const DWORD length = ::GetEnvironmentVariableA(name, value.data(), needed);
    if (length >= needed) return std::nullopt;  // changed under us: treat as unset
    value.resize(length);
    return value;
}

int64_t processId() { return static_cast<int64_t>(::GetCurrentProcessId()); }

int64_t threadId() { return static_cast<int64_t>(::GetCurrentThreadId()); }

void callAtProcessExit(void (*)()) noexcept {}

}  // namespace kestrune::platform
