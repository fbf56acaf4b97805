// The diagnostic log on Windows: the fixed file at the root of drive C:,
// appended to through buffered output in text mode, and a message box when
// it cannot be opened.
#include "platform/log_file.h"

#include "platform/platform.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace kestrune::platform {

namespace {

constexpr const char *kLogFile = "c:\\KSVT_LOG.txt";

}  // namespace

// KESTRUNE_LOG_FILE moves the log, as on every platform (tests use it).
std::string logFilePath() {
    if (const auto explicitPath = environment("KESTRUNE_LOG_FILE"); explicitPath && !explicitPath->empty())
        return *explicitPath;
    return kLogFile;
}

bool appendToLogFile(const std::string &record) {
    // Text mode: the record's line feed is written as carriage return and
    // line feed. Write errors after the open are not reported.
    std::FILE *file = std::fopen(logFilePath().c_str(), "a");
    if (!file) return false;
    (void)std::fputs(record.c_str(), file);
    (void)std::fclose(file);
    return true;
}

// Windows files have no links to refuse; the handle is not inherited. Text
// mode, as for the diagnostic log: a line feed is written as carriage return
// and line feed.
int openLogForAppend(const std::string &path) {
    return ::_open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

void appendToOpenLog(int log, const char *bytes, size_t size) noexcept {
    const int saved = errno;
    (void)::_write(log, bytes, static_cast<unsigned>(size));
    errno = saved;
}

void closeOpenLog(int log) noexcept { (void)::_close(log); }

UtcTime utcNow() noexcept {
    timespec now{};
    (void)::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    (void)::gmtime_s(&utc, &now.tv_sec);
    return {utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
            utc.tm_min,         utc.tm_sec,     static_cast<long>(now.tv_nsec / 1000)};
}

void showLogNotice(const char *caption, const char *text) {
    const DWORD saved = ::GetLastError();
    (void)::MessageBoxA(nullptr, text, caption, MB_OK | MB_ICONWARNING);
    ::SetLastError(saved);
}

void clearLastError() { ::SetLastError(ERROR_SUCCESS); }

}  // namespace kestrune::platform
