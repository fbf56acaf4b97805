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

const char *kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "a special file";
}

mode_t currentUmask() {
    // umask can only be read by setting it: the fullest mask meanwhile, so
    // that a file made at that moment by another thread is private, not open.
    const mode_t mask = ::umask(0777);
    ::umask(mask);
    return mask;
}

// A new file gets `ceiling` less the umask. A file replaced keeps its mode,
// never more than `ceiling`; if its group cannot be kept, it loses the group's
// bits rather than grant them to another group.
void setMode(int fd, const struct stat *replaced, mode_t ceiling, const std::string &path) {
    mode_t mode = ceiling & ~currentUmask() & 0777;
    if (replaced != nullptr) {
        mode = replaced->st_mode & ceiling & 0777;
        struct stat made {};
        if (::fstat(fd, &made) != 0) throw InputError(systemError("cannot set the mode of", path));
        if (made.st_gid != replaced->st_gid && ::fchown(fd, static_cast<uid_t>(-1), replaced->st_gid) != 0) {
            mode &= ~static_cast<mode_t>(S_IRWXG);
        }
    }
    if (::fchmod(fd, mode) != 0) throw InputError(systemError("cannot set the mode of", path));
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
    struct stat opened {};
    return readFile(path, opened);
}

Bytes readFile(const std::string &path, struct stat &opened) {
    if (path == "-") {
        if (::fstat(STDIN_FILENO, &opened) != 0) throw InputError(systemError("cannot read", "standard input"));
        return readAll(STDIN_FILENO, "standard input");
    }
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw InputError(systemError("cannot open", path));
    if (::fstat(fd.get(), &opened) != 0) throw InputError(systemError("cannot read", path));
    return readAll(fd.get(), path);
}

void writeFile(const std::string &path, std::span<const uint8_t> bytes, mode_t ceiling) {
    if (path == "-") {
        writeAll(STDOUT_FILENO, bytes.data(), bytes.size(), "standard output");
        return;
    }
    // Only a regular file is ever replaced. A FIFO, a device or a symlink at
    // the path may be another account's: the data would go wherever it leads.
    struct stat existing {};
    const bool exists = ::lstat(path.c_str(), &existing) == 0;
    if (!exists && errno != ENOENT) throw InputError(systemError("cannot write", path));
    if (exists && !S_ISREG(existing.st_mode)) {
        throw InputError("cannot write '" + path + "': it is " + kindOf(existing.st_mode) +
                         ", not a regular file; nothing was written (use -o - for standard output)");
    }
    // The data goes into a new file made beside the target (mkostemp opens
    // it with O_EXCL: nothing planted there can receive it) and is renamed
    // over the target once complete.
    std::string temporary = path + ".XXXXXX";
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) throw InputError(systemError("cannot create a file beside", path));
    try {
        setMode(fd.get(), exists ? &existing : nullptr, ceiling, path);
        writeAll(fd.get(), bytes.data(), bytes.size(), path);
        if (::fsync(fd.get()) != 0) throw InputError(systemError("cannot write", path));
        if (fd.close() != 0) throw InputError(systemError("cannot write", path));
        if (std::rename(temporary.c_str(), path.c_str()) != 0) throw InputError(systemError("cannot write", path));
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

void writeFile(const std::string &path, const std::string &text, mode_t ceiling) {
    writeFile(path, Bytes(text.begin(), text.end()), ceiling);
}

void writeOutput(Context &context, const std::string &path, std::span<const uint8_t> bytes, mode_t ceiling) {
    if (path == "-") context.dataOnStdout = true;
    writeFile(path, bytes, ceiling);
}

bool regularFileExists(const std::string &path) {
    struct stat existing {};
    // lstat does not follow links, so a symbolic link to a regular file gives false, as does "-".
    return path != "-" && ::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
}

}  // namespace kestrune::tool
