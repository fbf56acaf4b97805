// The diagnostic log's file and notice on this platform. The call kit's log
// routine formats a record; these functions put it where the platform keeps
// such logs and tell the user when that is not possible. A log that stays
// open between its lines (the device-call trace) has its own three.
#pragma once

#include <cstddef>
#include <string>

namespace kestrune::platform {

// Where records go: KESTRUNE_LOG_FILE if set, else KSVT_LOG.txt in the
// user's state folder for kestrune. Read for every record, so a change of the
// setting takes effect at the next record.
std::string logFilePath();

// Append `record` to the log file: opened for this record only, created if
// missing (readable by its owner only), closed again. Returns false if the
// file cannot be opened; the thread's error code is then the failed open's.
bool appendToLogFile(const std::string &record);

#if !defined(_WIN32)
// Open `path` for appending, created 0600 if it is missing and never through
// a symbolic link, and keep it only if it is a regular file that the
// effective user owns; anything else (a FIFO, a device, a folder, another
// account's file) is closed again unread and unwritten. The open itself never
// waits: a FIFO without a reader would otherwise hold the caller for ever.
// Returns the descriptor (close-on-exec, blocking again), or -1 with errno
// set: the open's own, EINVAL for a file that is not regular, EPERM for one
// of another owner.
[[nodiscard]] int openOwnFileForAppend(const std::string &path);
#endif

// A log kept open between lines: `path` opened for appending, created
// readable by its owner only, never through a symbolic link (on POSIX
// through openOwnFileForAppend, so only a regular file of our own). Returns
// its descriptor, or -1.
[[nodiscard]] int openLogForAppend(const std::string &path);

// Append `size` bytes to an open log in one write, so that lines of several
// threads and processes do not interleave. A failed write is not reported,
// and the thread's error code stays as it was.
void appendToOpenLog(int log, const char *bytes, size_t size) noexcept;

void closeOpenLog(int log) noexcept;

// The time now in UTC, to the microsecond, as a log line shows it.
struct UtcTime {
    int year;   // e.g. 2026
    int month;  // 1 to 12
    int day;    // 1 to 31
    int hour;
    int minute;
    int second;
    long microsecond;
};
[[nodiscard]] UtcTime utcNow() noexcept;

// Tell the user that the log file could not be opened, with `caption` and
// `text`. Leaves the thread's error code as it found it.
void showLogNotice(const char *caption, const char *text);

// Clear the calling thread's error code.
void clearLastError();

}  // namespace kestrune::platform
