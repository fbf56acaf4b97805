// Whether another account can change what a path leads to. A file that we
// check and then open by name is only the file we checked if nobody else
// can rename, replace or plant anything along the way: every folder from the
// root down must belong to root or to the effective user, and none may be
// writable by group or others, except a sticky folder owned by root (such
// as /tmp), where nobody may move another's entries.
//
// POSIX only: on Windows the callers rely on the folders' access lists.
#pragma once

#if !defined(_WIN32)

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace kestrune::common {

// What is wrong with one folder of the chain, on what lstat says of it.
[[nodiscard]] inline std::optional<std::string> folderLinkProblem(const std::string &folder,
                                                                  const struct stat &st) {
    if (S_ISLNK(st.st_mode)) return folder + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return folder + " belongs to another account";
    const bool othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool rootSticky = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if (othersMayWrite && !rootSticky) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return folder + " can be written by another account (mode " + mode + ")";
    }
    return std::nullopt;
}

// Checks `folder`, an absolute path without symbolic links (realpath's
// answer), and every folder above it. nullopt: no other account can change
// what names inside it lead to; else the first problem found, from the top.
[[nodiscard]] inline std::optional<std::string> folderChainProblem(const std::string &folder) {
    if (folder.empty() || folder[0] != '/') return "the path " + folder + " is not absolute";
    // "/" first, then each longer prefix that ends before a slash.
    size_t end = 1;
    for (;;) {
        const std::string prefix = folder.substr(0, end);
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) return prefix + " cannot be examined: " + std::strerror(errno);
        if (std::optional<std::string> problem = folderLinkProblem(prefix, st)) return problem;
        if (end >= folder.size()) return std::nullopt;
        const size_t slash = folder.find('/', end + 1);
        end = slash == std::string::npos ? folder.size() : slash;
    }
}

}  // namespace kestrune::common

#endif
