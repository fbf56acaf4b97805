// The settings and the files they name. A module is code we run: it is
// loaded only from an absolute path, and only when nobody but its owner
// (root or ourselves) can change it or what its path leads to. The SO PIN
// file is a secret: ours alone, in folders nobody else can change.
#include "p11_device.h"

#include "common/folder_chain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// Owns what realpath returns.
struct FreeDeleter {
    void operator()(char *text) const { std::free(text); }
};

// The canonical form of `path`, or nullopt with `reason`.
std::optional<std::string> canonical(const std::string &path, const std::string &what, std::string &reason) {
    const std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
    if (!resolved) {
        reason = "cannot use " + what + " " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return std::string(resolved.get());
}

std::string folderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Opens the file `path` leads to, once, where no other account can change
// what the path leads to: the folder the name is in and the folder of the
// file it resolves to (links followed) must each pass folderChainProblem
// with every folder above them. The resolved name is the one opened, without
// following a link: what is checked after, on the descriptor, is what is used.
// O_NONBLOCK: a FIFO planted there must not hang the open.
bool openChecked(const std::string &path, const std::string &what, Descriptor &out, std::string &reason) {
    const std::optional<std::string> nameFolder = canonical(folderOf(path), what, reason);
    if (!nameFolder) return false;
    if (const std::optional<std::string> problem = kestrune::common::folderChainProblem(*nameFolder)) {
        reason = "cannot use " + what + " " + path + ": " + *problem;
        return false;
    }
    const std::optional<std::string> file = canonical(path, what, reason);
    if (!file) return false;
    if (const std::optional<std::string> problem = kestrune::common::folderChainProblem(folderOf(*file))) {
        reason = "cannot use " + what + " " + path + ": " + *problem;
        return false;
    }
    out.reset(::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (out.get() < 0) {
        reason = "cannot open " + what + " " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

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

void Descriptor::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string moduleFileProblem(const std::string &path, Descriptor &opened) {
    std::string reason;
    Descriptor fd;
    if (!openChecked(path, "the module", fd, reason)) return reason;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::string("cannot use ") + path + ": " + std::strerror(errno);
    if (!S_ISREG(info.st_mode)) return path + " is not a regular file";
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) return path + " belongs to another account";
    if (info.st_mode & (S_IWGRP | S_IWOTH)) return path + " can be changed by other accounts";
    opened.reset(fd.release());
    return {};
}

uint32_t readSoPinFile(const std::string &path, SecretBytes &pin, std::string &reason) {
    Descriptor fd;
    if (!openChecked(path, "the SO PIN file", fd, reason)) return KSV_E_BAD_ARGUMENT;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        reason = "the SO PIN file " + path + " is not a regular file";
        return KSV_E_BAD_ARGUMENT;
    }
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
