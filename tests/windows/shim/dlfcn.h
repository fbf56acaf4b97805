// dlopen and dlsym for the shared test sources on Windows: LoadLibraryA and
// GetProcAddress.
#pragma once

#include <windows.h>

#define RTLD_NOW 0
#define RTLD_LAZY 0
#define RTLD_LOCAL 0

inline void *dlopen(const char *path, int) { return path ? reinterpret_cast<void *>(::LoadLibraryA(path)) : nullptr; }

inline void *dlsym(void *library, const char *name) {
    return library ? reinterpret_cast<void *>(::GetProcAddress(static_cast<HMODULE>(library), name)) : nullptr;
}

inline int dlclose(void *library) { return library && ::FreeLibrary(static_cast<HMODULE>(library)) ? 0 : -1; }

inline const char *dlerror() { return "LoadLibraryA failed"; }
