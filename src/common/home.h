// Where the user's own folders are: the home folder, and the software
// token's store, whose rule the token and the tools must agree on. Settings
// are read with secure_getenv, so a setuid program sees them as unset.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

namespace kestrune::common {

// The setting `name`, or null when it is unset.
[[nodiscard]] inline const char *setting(const char *name) {
#if defined(_WIN32)
    return std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
#else
    return ::secure_getenv(name);  // NOLINT(concurrency-mt-unsafe)
#endif
}

[[nodiscard]] inline bool isAbsolutePath(const char *value) {
    return value != nullptr && *value != '\0' && std::filesystem::path(value).is_absolute();
}

// The effective user's home from the account database (on Windows, the
// profile folder): what a program whose environment is not trusted, or is
// empty, still knows. Empty when there is none.
[[nodiscard]] inline std::string accountHome() {
#if defined(_WIN32)
    const char *profile = std::getenv("USERPROFILE");  // NOLINT(concurrency-mt-unsafe)
    return profile ? std::string(profile) : std::string();
#else
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    for (;;) {
        struct passwd entry {};
        struct passwd *found = nullptr;
        const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return rc == 0 && found && found->pw_dir ? std::string(found->pw_dir) : std::string();
    }
#endif
}

// The user's home: HOME when it is absolute, else the account's home when
// that is absolute, else empty.
[[nodiscard]] inline std::string homeFolder() {
    if (const char *home = setting("HOME"); isAbsolutePath(home)) return home;
    std::string account = accountHome();
    return isAbsolutePath(account.c_str()) ? account : std::string();
}

// What the software token's store path is made from: the settings
// KSV_SOFT_STORE, XDG_DATA_HOME and HOME (null: unset), the effective user's
// home from the account database and the current folder (null: unknown).
struct StorePathSources {
    const char *store = nullptr;
    const char *dataHome = nullptr;
    const char *home = nullptr;
    const char *accountHome = nullptr;
    const char *currentFolder = nullptr;
};

// KSV_SOFT_STORE (a relative one taken against the current folder), else
// $XDG_DATA_HOME/ksv-soft/token.db, else $HOME/.local/share/ksv-soft/token.db,
// else the account's home in its place. A relative XDG_DATA_HOME or HOME is
// ignored. No absolute path results: nullopt.
[[nodiscard]] inline std::optional<std::string> storePathFrom(const StorePathSources &sources) {
    const auto given = [](const char *value) { return value != nullptr && *value != '\0'; };
    if (given(sources.store)) {
        if (isAbsolutePath(sources.store)) return std::string(sources.store);
        // Taken against the folder the process is in when it first asks,
        // once: every later connection of the process (readers, a forked
        // child) must reach the same file whatever folder it is in by then.
        if (!isAbsolutePath(sources.currentFolder)) return std::nullopt;
        return (std::filesystem::path(sources.currentFolder) / sources.store).lexically_normal().string();
    }
    // A relative XDG_DATA_HOME or HOME is ignored, as the XDG base
    // directories say of relative values: the store is never placed
    // relative to whatever folder the caller happens to be in.
    std::string base;
    if (isAbsolutePath(sources.dataHome)) {
        base = sources.dataHome;
    } else if (isAbsolutePath(sources.home)) {
        base = std::string(sources.home) + "/.local/share";
    } else if (isAbsolutePath(sources.accountHome)) {
        base = std::string(sources.accountHome) + "/.local/share";
    } else {
        return std::nullopt;
    }
    return base + "/ksv-soft/token.db";
}

// The software token's store as this process's settings and folder give it.
[[nodiscard]] inline std::optional<std::string> softTokenStorePath() {
    StorePathSources sources;
    sources.store = setting("KSV_SOFT_STORE");
    sources.dataHome = setting("XDG_DATA_HOME");
    sources.home = setting("HOME");
    std::string account;
    std::string current;
    if (!isAbsolutePath(sources.dataHome) && !isAbsolutePath(sources.home)) {
        account = accountHome();
        sources.accountHome = account.c_str();
    }
    if (sources.store && *sources.store && !isAbsolutePath(sources.store)) {
        std::error_code error;
        current = std::filesystem::current_path(error).string();
        sources.currentFolder = current.c_str();
    }
    return storePathFrom(sources);
}

}  // namespace kestrune::common
