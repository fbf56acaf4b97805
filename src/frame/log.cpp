/*
 * Appends one formatted record per call to the log file, tagged with process id, thread id and a
 * function name. CI_VarLogEntry opens the variadic list and hands it to writeRecord, which expands
 * the format through formatMessage and passes the finished string to the platform layer. If the
 * append fails, a notice is shown; the caller gets no status either way.
 */
#include "frame/log.h"

#include "platform/log_file.h"
#include "platform/platform.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace kestrune::frame {

namespace {

constexpr const char *kNull = "(NULL)";
constexpr const char *kNoticeCaption = "Log Notice";
constexpr const char *kNoticeText = "CI_VarLogEntry: could not open Log-file";

std::string formatMessage(const char *format, va_list arguments) {
    va_list sizing;
    // The measuring pass consumes the list it is given, so it runs on a copy and the original
    // stays usable for the second vsnprintf.
    va_copy(sizing, arguments);
    const int needed = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    if (needed <= 0) return {};
    // One byte more than the text, for the terminator: a 5-character message needs a 6-byte
    // buffer, and 5 characters are returned.
    std::vector<char> text(static_cast<size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    return std::string(text.data(), static_cast<size_t>(needed));
}

// The whole record is built first so that it reaches the file in one piece.
void writeRecord(const char *functionName, const char *format, va_list arguments) {
    std::string record = "/* P:" + std::to_string(platform::processId()) +
                         " T:" + std::to_string(platform::threadId()) + " " + (functionName ? functionName : kNull) +
                         "(): ";
    record += format ? formatMessage(format, arguments) : std::string(kNull);
    record += " */\n";

    if (!platform::appendToLogFile(record)) {
        platform::showLogNotice(kNoticeCaption, kNoticeText);
        return;
    }
    platform::clearLastError();
}

}  // namespace

void CI_VarLogEntry(const char *functionName, const char *format, ...) noexcept {
    va_list arguments;
    va_start(arguments, format);
    try {
        writeRecord(functionName, format, arguments);
    } catch (...) {
        // The log is a side channel: a record that cannot be built is dropped.
    }
    va_end(arguments);
}

}  // namespace kestrune::frame
