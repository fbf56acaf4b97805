// Local files: whole-file reads, and writes that leave either the complete
// new file or nothing behind.
#pragma once

#include "common.h"

#include <span>
#include <string>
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

// Writes `bytes` to `path` ("-" writes standard output). The file appears
// under its name only once it is complete: it is written beside the target
// and renamed over it, so a failure leaves no partial file. Throws InputError.
void writeFile(const std::string &path, std::span<const uint8_t> bytes, mode_t mode = 0644);
void writeFile(const std::string &path, const std::string &text, mode_t mode = 0644);

// writeFile for a command's result: "-" also tells the context that
// standard output now carries data, so messages go to standard error.
void writeOutput(Context &context, const std::string &path, std::span<const uint8_t> bytes, mode_t mode = 0644);

// True if `path` names an existing regular file (what an output would replace).
bool regularFileExists(const std::string &path);

}  // namespace kestrune::tool
