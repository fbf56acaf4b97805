// The diagnostic log on Windows: the fixed file at the root of drive C:,
// appended to through buffered output in text mode, and a message box when
// it cannot be opened.
#include "platform/log_file.h"

#include "platform/platform.h"

#include <windows.h>

#include <cstdio>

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

void showLogNotice(const char *caption, const char *text) {
    const DWORD saved = ::GetLastError();
    (void)::MessageBoxA(nullptr, text, caption, MB_OK | MB_ICONWARNING);
    ::SetLastError(saved);
}

void clearLastError() { ::SetLastError(ERROR_SUCCESS); }

}  // namespace kestrune::platform
