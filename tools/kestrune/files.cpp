/*
 * Reads and writes whole files through POSIX descriptors, with "-" standing for standard input or
 * output, and turns failures into InputError with the system's reason. A regular target is
 * replaced by way of a temporary file beside it, which is renamed over the old one once it is
 * complete, while devices and pipes are written in place. writeOutput also notes in the Context
 * that standard output carries data.
 */
#include "files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::tool {
namespace {

// Reads errno, so it has to be called right after the failing system call, before another call can
// change the value.
std::string systemError(const std::string &what, const std::string &path) {
    return what + " '" + path + "': " + std::strerror(errno);
}

Bytes readAll(int fd, const std::string &path) {
    Bytes bytes;
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        // A signal can interrupt the call before it has moved any bytes; that is no error, and the
        // call is repeated.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw InputError(systemError("cannot read", path));
        if (count == 0) return bytes;
        bytes.insert(bytes.end(), chunk, chunk + count);
    }
}

void writeAll(int fd, const uint8_t *data, size_t length, const std::string &path) {
    while (length > 0) {
        // write may take fewer bytes than it was offered, above all on a pipe. If 4 of 10 are
        // taken, the pointer moves on by 4 and the loop offers the other 6.
        const ssize_t count = ::write(fd, data, length);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw InputError(systemError("cannot write", path));
        data += count;
        length -= static_cast<size_t>(count);
    }
}

}  // namespace

// The descriptor is forgotten even if close reports an error, because its number may be given to
// another file soon after. A second call therefore closes nothing and returns 0.
int FileDescriptor::close() {
    const int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return result;
}

Bytes readFile(const std::string &path) {
    if (path == "-") return readAll(STDIN_FILENO, "standard input");
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw InputError(systemError("cannot open", path));
    return readAll(fd.get(), path);
}

void writeFile(const std::string &path, std::span<const uint8_t> bytes, mode_t mode) {
    if (path == "-") {
        writeAll(STDOUT_FILENO, bytes.data(), bytes.size(), "standard output");
        return;
    }
    // A device or a pipe (/dev/null, /dev/stdout, a FIFO) is written in
    // place: renaming a file over it would replace the device itself.
    struct stat existing {};
    // stat follows links, so a link to a device is treated as the device. A path that does not
    // exist fails the test and goes on to the temporary file.
    if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        if (S_ISDIR(existing.st_mode)) throw InputError("cannot write '" + path + "': it is a folder");
        FileDescriptor target(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        if (target.get() < 0) throw InputError(systemError("cannot open", path));
        writeAll(target.get(), bytes.data(), bytes.size(), path);
        // Closed by hand because a late write error may show up only here, and a destructor could
        // not report it.
        if (target.close() != 0) throw InputError(systemError("cannot write", path));
        return;
    }
    // The temporary file lies in the same folder, since rename cannot move a file to another file
    // system. Within one it replaces the target in a single step, so readers see the old content
    // or the new.
    std::string temporary = path + ".XXXXXX";
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) throw InputError(systemError("cannot create a file beside", path));
    try {
        // mkostemp creates the file for its owner alone; the wanted mode is set before any data
        // goes in, and fchmod is not subject to the umask.
        if (::fchmod(fd.get(), mode) != 0) throw InputError(systemError("cannot set the mode of", path));
        writeAll(fd.get(), bytes.data(), bytes.size(), path);
        // The data is forced to disk before the rename, so that a crash does not leave the final
        // name on an incomplete file.
        if (::fsync(fd.get()) != 0) throw InputError(systemError("cannot write", path));
        if (fd.close() != 0) throw InputError(systemError("cannot write", path));
        if (std::rename(temporary.c_str(), path.c_str()) != 0) throw InputError(systemError("cannot write", path));
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

void writeFile(const std::string &path, const std::string &text, mode_t mode) {
    writeFile(path, Bytes(text.begin(), text.end()), mode);
}

void writeOutput(Context &context, const std::string &path, std::span<const uint8_t> bytes, mode_t mode) {
    // Set before the write, so it holds even if the write fails halfway with part of the data
    // already out.
    if (path == "-") context.dataOnStdout = true;
    writeFile(path, bytes, mode);
}

bool regularFileExists(const std::string &path) {
    struct stat existing {};
    // lstat does not follow links, so a symbolic link to a regular file gives false, as does "-".
    return path != "-" && ::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
}

}  // namespace kestrune::tool
