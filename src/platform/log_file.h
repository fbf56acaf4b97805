// The diagnostic log's file and notice on this platform. The frame's log
// routine formats a record; these functions put it where the platform keeps
// such logs and tell the user when that is not possible.
#pragma once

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

// Tell the user that the log file could not be opened, with `caption` and
// `text`. Leaves the thread's error code as it found it.
void showLogNotice(const char *caption, const char *text);

// Clear the calling thread's error code.
void clearLastError();

}  // namespace kestrune::platform
