// For the integration tests of keys: whether the software token under test
// already offers key operations, so that they are skipped, not failed, on a
// token that has none yet.
#pragma once

#include <dlfcn.h>

#include <cstdlib>

namespace kestrune::testing {

inline bool softTokenHasKeys() {
    const char *library = std::getenv("KESTRUNE_DEVICE_LIBRARY");
    if (!library) return false;
    void *handle = dlopen(library, RTLD_NOW);
    if (!handle) return false;
    const bool present = dlsym(handle, "KSV_GenKeyPair") && dlsym(handle, "KSV_WritePri") &&
                         dlsym(handle, "KSV_PriEnc") && dlsym(handle, "KSV_GetObjInfo");
    dlclose(handle);
    return present;
}

}  // namespace kestrune::testing
