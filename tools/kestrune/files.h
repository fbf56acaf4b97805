// Local files: whole-file reads, and writes that leave either the complete
// new file or nothing behind.
#pragma once

#include "common.h"

#include <span>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace kestrune::tool {

// Closes a descriptor on every path.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() { close(); }
    int get() const { return fd_; }
    int close();

private:
    int fd_;
};

// The bytes of `path` ("-" reads standard input). Throws InputError.
Bytes readFile(const std::string &path);
// The same, and what fstat says of the file read (its mode, its owner).
Bytes readFile(const std::string &path, struct stat &opened);

// The most an output's mode may be: the umask narrows it for a new file, a
// file replaced keeps its own mode within it.
constexpr mode_t kSharedOutput = 0666;
// Secrets, decrypted data and data read from the token: the owner's alone.
constexpr mode_t kPrivateOutput = 0600;

// Writes `bytes` to `path` ("-" writes standard output). The file appears
// under its name only once it is complete: it is written beside the target
// and renamed over it, so a failure leaves no partial file. Only a regular
// file is replaced: a folder, FIFO, device or symbolic link at `path` is
// refused. Throws InputError.
void writeFile(const std::string &path, std::span<const uint8_t> bytes, mode_t ceiling = kSharedOutput);
void writeFile(const std::string &path, const std::string &text, mode_t ceiling = kSharedOutput);

// writeFile for a command's result: "-" also tells the context that
// standard output now carries data, so messages go to standard error.
void writeOutput(Context &context, const std::string &path, std::span<const uint8_t> bytes,
                 mode_t ceiling = kSharedOutput);

// True if `path` names an existing regular file (what an output would replace).
bool regularFileExists(const std::string &path);

}  // namespace kestrune::tool
