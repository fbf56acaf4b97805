/*
 * Formats one diagnostic record and appends it to the log file in a single call. CI_VarLogEntry
 * builds the message text, then writeRecord wraps it with the process, thread and function name
 * and either writes it or shows a notice.
 */
#include "call/log.h"

#include "platform/log_file.h"
#include "platform/platform.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace kestrune::call {

namespace {

constexpr const char *kNull = "(NULL)";
constexpr const char *kNoticeCaption = "Log Notice";
constexpr const char *kNoticeText = "CI_VarLogEntry: could not open Log-file";

// The whole record is built first so that it reaches the file in one piece.
void writeRecord(const char *functionName, const std::string &message) {
    std::string record = "/* P:" + std::to_string(platform::processId()) +
                         " T:" + std::to_string(platform::threadId()) + " " + (functionName ? functionName : kNull) +
                         "(): ";
    record += message;
    record += " */\n";

    if (!platform::appendToLogFile(record)) {
        platform::showLogNotice(kNoticeCaption, kNoticeText);
        return;
    }
    platform::clearLastError();
}

}  // namespace

void CI_VarLogEntry(const char *functionName, const char *format, ...) noexcept {
    try {
        std::string message = kNull;
        if (format) {
            va_list sizing;
            va_start(sizing, format);
            // The first pass only measures. vsnprintf uses up its va_list, so the second pass
            // starts a new one.
            const int needed = std::vsnprintf(nullptr, 0, format, sizing);
            va_end(sizing);
            message.clear();
            // An empty result or a formatting error leaves the message empty, and the record is
            // still written.
            if (needed > 0) {
                // One extra byte holds the terminating NUL: a message of 5 characters needs a
                // buffer of 6, and assign then takes 5.
                std::vector<char> text(static_cast<size_t>(needed) + 1);
                va_list arguments;
                va_start(arguments, format);
                std::vsnprintf(text.data(), text.size(), format, arguments);
                va_end(arguments);
                message.assign(text.data(), static_cast<size_t>(needed));
            }
        }
        writeRecord(functionName, message);
    } catch (...) {
        // The log is a side channel: a record that cannot be built is dropped.
    }
}

}  // namespace kestrune::call
