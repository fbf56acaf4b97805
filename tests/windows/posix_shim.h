// The few POSIX calls that the shared test sources make, in the Windows C
// runtime's terms. Included before every test source of the Windows build.
#pragma once

#if defined(_WIN32) && defined(__cplusplus)

#include <direct.h>
#include <io.h>
#include <process.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

inline int setenv(const char *name, const char *value, int overwrite) {
    if (!overwrite && std::getenv(name) != nullptr) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

// An empty value removes the variable from the C runtime's and the
// process's environment.
inline int unsetenv(const char *name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

inline char *mkdtemp(char *pattern) {
    const size_t length = std::strlen(pattern);
    if (length < 6 || std::strcmp(pattern + length - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        for (size_t i = length - 6; i < length; ++i)
            pattern[i] = letters[static_cast<unsigned>(std::rand() ^ _getpid() ^ attempt) % (sizeof letters - 1)];
        if (_mkdir(pattern) == 0) return pattern;
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

#endif
