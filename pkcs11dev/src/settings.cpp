// The settings and the files they name. A module is code we run: it is
// loaded only from an absolute path, and only when nobody but its owner
// (root or ourselves) can change it. The SO PIN file is a secret: ours alone.
#include "p11_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace ksvp11 {
namespace {

constexpr size_t kMaxPinFileSize = 4096;

// An empty variable counts as unset, so callers may look at the first character of a value they
// get. secure_getenv also reports nothing in a process that runs with raised privileges, such as a
// set-user-ID program.
std::optional<std::string> setting(const char *name) {
    const char *value = secure_getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// Closes a descriptor on every path.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    // A copy would close the same descriptor twice, perhaps after its number had been given to
    // another file.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

bool readSettings(Settings &out, std::string &reason) {
    const std::optional<std::string> module = setting("KSV_PKCS11_MODULE");
    if (!module) {
        reason = "KSV_PKCS11_MODULE is not set: it must name the PKCS#11 module to load";
        return false;
    }
    if ((*module)[0] != '/') {
        reason = "KSV_PKCS11_MODULE must be an absolute path, not \"" + *module + "\"";
        return false;
    }
    out.modulePath = *module;
    out.tokenLabel = setting("KSV_PKCS11_TOKEN");
    out.soPinFile = setting("KSV_PKCS11_SO_PIN_FILE");
    return true;
}

// Returns the first problem found. Mode 0755 passes, while 0775 is refused for its group write
// bit.
std::string moduleFileProblem(const std::string &path) {
    // The file the path leads to, links followed as dlopen follows them.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::string("cannot use ") + path + ": " + std::strerror(errno);
    if (!S_ISREG(info.st_mode)) return path + " is not a regular file";
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) return path + " belongs to another account";
    if (info.st_mode & (S_IWGRP | S_IWOTH)) return path + " can be changed by other accounts";
    return {};
}

// The file is opened first and then checked through its descriptor, so the file that passes is the
// one that is read, even if the path is changed meanwhile. O_NOFOLLOW makes a symbolic link as the
// last path component an error. pin is assigned only on success; each refusal sets reason.
uint32_t readSoPinFile(const std::string &path, SecretBytes &pin, std::string &reason) {
    // O_NONBLOCK: a FIFO planted there must not hang the open.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        reason = "cannot open the SO PIN file " + path + ": " + std::strerror(errno);
        return KSV_E_BAD_ARGUMENT;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        reason = "the SO PIN file " + path + " is not a regular file";
        return KSV_E_BAD_ARGUMENT;
    }
    // Even read permission for the group is too much: 0600 passes, 0640 does not.
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IRWXG | S_IRWXO))) {
        reason = "the SO PIN file " + path + " must belong to this account with no group or other permissions";
        return KSV_E_BAD_ARGUMENT;
    }
    if (info.st_size > static_cast<off_t>(kMaxPinFileSize)) {
        reason = "the SO PIN file " + path + " is too long";
        return KSV_E_BAD_ARGUMENT;
    }
    SecretBytes content(kMaxPinFileSize);
    size_t filled = 0;
    // One read may return less than asked for, so it goes on until end of file or a full buffer.
    // The buffer bounds the loop even if the file grows after the size check.
    while (filled < content.size()) {
        const ssize_t got = ::read(fd.get(), content.data() + filled, content.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            reason = "cannot read the SO PIN file " + path + ": " + std::strerror(errno);
            return KSV_E_BAD_ARGUMENT;
        }
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    size_t length = 0;
    while (length < filled && content.data()[length] != '\n') ++length;
    // Drops one carriage return: a first line of 1234 ending in CR LF gives length 5 at the line
    // feed, then 4. Without a line feed, the PIN is everything that was read.
    if (length > 0 && content.data()[length - 1] == '\r') --length;
    if (length == 0) {
        reason = "the SO PIN file " + path + " has no PIN on its first line";
        return KSV_E_BAD_ARGUMENT;
    }
    shrinkTo(content, length);
    pin = std::move(content);
    return KSV_OK;
}

// Has a mutex of its own and needs no DeviceState. insert reports whether the line is new; each
// distinct line stays in the set until the process ends, so text that varies from call to call
// would make it grow.
void reportOnce(const std::string &line) {
    struct Reported {
        std::mutex mutex;
        std::set<std::string> lines;
    };
    static Immortal<Reported> reported;
    std::lock_guard lock(reported.value.mutex);
    if (!reported.value.lines.insert(line).second) return;
    std::fprintf(stderr, "libksv_pkcs11: %s\n", line.c_str());
}

}  // namespace ksvp11
