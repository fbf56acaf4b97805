#include "soft_token_complete.h"

#include <ksv_api.h>

#include <dlfcn.h>

#include <cstdlib>

namespace kestrune::testing {

const std::vector<std::string> &deviceOperationNames() {
// Each name is "KSV_" joined to the list's name: the joined literals are meant.
#define KESTRUNE_OPERATION_NAME(name, slot, parameters) "KSV_" #name,
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
    static const std::vector<std::string> names = {KSV_OPERATIONS(KESTRUNE_OPERATION_NAME)};
#undef KESTRUNE_OPERATION_NAME
    return names;
}

namespace {

// The device library the tests run on: the setting, or on Windows the
// software token's KSV_API.dll, which every test program finds in its own
// folder as the library does.
const char *deviceLibraryPath() {
    const char *path = std::getenv("KESTRUNE_DEVICE_LIBRARY");
    if (path != nullptr && *path != '\0') return path;
#ifdef _WIN32
    return "KSV_API.dll";
#else
    return nullptr;
#endif
}

}  // namespace

std::vector<std::string> missingDeviceOperations(std::string &problem) {
    problem.clear();
    const char *path = deviceLibraryPath();
    if (path == nullptr) {
        problem = "KESTRUNE_DEVICE_LIBRARY is not set";
        return deviceOperationNames();
    }
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *why = dlerror();
        problem = std::string("cannot load ") + path + ": " + (why != nullptr ? why : "unknown error");
        return deviceOperationNames();
    }
    std::vector<std::string> missing;
    for (const std::string &name : deviceOperationNames()) {
        if (dlsym(library, name.c_str()) == nullptr) missing.push_back(name);
    }
    dlclose(library);
    return missing;
}

::testing::AssertionResult softTokenIsComplete() {
    std::string problem;
    const std::vector<std::string> missing = missingDeviceOperations(problem);
    if (missing.empty()) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    if (!problem.empty()) failure << problem << "; ";
    failure << "the device library lacks " << missing.size() << " operation(s):";
    for (const std::string &name : missing) failure << ' ' << name;
    return failure;
}

}  // namespace kestrune::testing
