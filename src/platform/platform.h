// The operating system seam. Everything the library needs from the system
// (dynamic loading, the environment, process and thread identity) goes
// through these functions, so that each platform has one implementation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrune::platform {

// Dynamic libraries. openLibrary returns nullptr if `path` cannot be loaded.
void *openLibrary(const std::string &path);
void *findSymbol(void *library, const char *name);
void closeLibrary(void *library);

// The folder that holds this library's own file, without a trailing
// separator; empty if it cannot be found.
std::string thisLibraryDirectory();

// The platform's file name of a library called `stem` ("ksv_soft" gives
// "libksv_soft.so" on POSIX).
std::string libraryFileName(const std::string &stem);

// An environment setting; nullopt if unset.
std::optional<std::string> environment(const char *name);

int64_t processId();
int64_t threadId();

// Has `handler` called when the process begins to exit, where nothing else
// tells the library an exit from an unload: on POSIX through atexit (a
// handler that cannot be registered is not called). Windows says which in
// the library's detach notification, so nothing is registered there.
void callAtProcessExit(void (*handler)()) noexcept;

}  // namespace kestrune::platform
