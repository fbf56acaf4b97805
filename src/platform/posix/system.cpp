#include "platform/platform.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace kestrune::platform {

void *openLibrary(const std::string &path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

void *findSymbol(void *library, const char *name) { return library ? dlsym(library, name) : nullptr; }

void closeLibrary(void *library) {
    if (library) dlclose(library);
}

std::string thisLibraryDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&thisLibraryDirectory), &info) == 0 || !info.dli_fname) return {};
    std::string file = info.dli_fname;
    const auto slash = file.rfind('/');
    if (slash == std::string::npos) return {};
    return file.substr(0, slash);
}

std::string libraryFileName(const std::string &stem) { return "lib" + stem + ".so"; }

std::optional<std::string> environment(const char *name) {
    // Settings name libraries to load and files to write: a setuid or
    // file-capability program must not take them from its caller, so in such
    // a process they read as unset. (The library never changes the
    // environment itself, so reading it from many threads is safe.)
    const char *value = ::secure_getenv(name);  // NOLINT(concurrency-mt-unsafe)
    if (!value) return std::nullopt;
    return std::string(value);
}

int64_t processId() { return static_cast<int64_t>(getpid()); }

int64_t threadId() { return static_cast<int64_t>(syscall(SYS_gettid)); }

void callAtProcessExit(void (*handler)()) noexcept { (void)std::atexit(handler); }

}  // namespace kestrune::platform
