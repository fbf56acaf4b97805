#include "platform/log_file.h"

#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace kestrune::platform {

namespace {

constexpr const char *kLogFileName = "KSVT_LOG.txt";

// The state folder of the XDG layout; a relative XDG_STATE_HOME is ignored,
// as that layout asks.
std::string stateFolder() {
    if (const auto state = environment("XDG_STATE_HOME"); state && !state->empty() && state->front() == '/')
        return *state;
    if (const auto home = environment("HOME"); home && !home->empty()) return *home + "/.local/state";
    return {};
}

bool isDefaultPath() {
    const auto explicitPath = environment("KESTRUNE_LOG_FILE");
    return !explicitPath || explicitPath->empty();
}

// The default folder may not exist yet on a fresh account; an explicit
// setting names a file whose folder the user is responsible for.
void createDefaultFolder(const std::string &path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) return;
    std::error_code ignored;
    // Only a folder made here is narrowed to its owner; an existing one keeps
    // the rights its owner gave it.
    if (std::filesystem::create_directories(folder, ignored)) ::chmod(folder.c_str(), 0700);
}

bool writeAll(int fd, const std::string &bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int openOwnFileForAppend(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat status {};
    int refusal = 0;
    if (::fstat(fd, &status) != 0) {
        refusal = errno;
    } else if (!S_ISREG(status.st_mode)) {
        refusal = EINVAL;
    } else if (status.st_uid != ::geteuid()) {
        refusal = EPERM;
    } else {
        // Writes to a regular file wait for the disk like any other; only the
        // open had to be kept from waiting.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) refusal = errno;
    }
    if (refusal != 0) {
        ::close(fd);
        errno = refusal;
        return -1;
    }
    return fd;
}

std::string logFilePath() {
    if (const auto explicitPath = environment("KESTRUNE_LOG_FILE"); explicitPath && !explicitPath->empty())
        return *explicitPath;
    const std::string folder = stateFolder();
    if (folder.empty()) return {};
    return folder + "/kestrune/" + kLogFileName;
}

bool appendToLogFile(const std::string &record) {
    const std::string path = logFilePath();
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    if (isDefaultPath()) {
        const int saved = errno;
        createDefaultFolder(path);
        errno = saved;
    }
    // Neither a link planted at the log's place nor a file of another kind
    // or owner may take the records (or hold the caller).
    const int fd = openOwnFileForAppend(path);
    if (fd < 0) return false;
    // One write per record keeps records of concurrent writers whole; write
    // errors after the open are not reported, like those of buffered output.
    (void)writeAll(fd, record);
    ::close(fd);
    return true;
}

int openLogForAppend(const std::string &path) { return openOwnFileForAppend(path); }

void appendToOpenLog(int log, const char *bytes, size_t size) noexcept {
    const int saved = errno;
    (void)!::write(log, bytes, size);
    errno = saved;
}

void closeOpenLog(int log) noexcept { ::close(log); }

UtcTime utcNow() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    return {utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
            utc.tm_min,         utc.tm_sec,     now.tv_nsec / 1000};
}

void showLogNotice(const char *caption, const char *text) {
    const int saved = errno;
    std::fprintf(stderr, "%s: %s\n", caption, text);
    std::fflush(stderr);
    errno = saved;
}

void clearLastError() { errno = 0; }

}  // namespace kestrune::platform
