// MachineLock on POSIX: flock on a lock file of the user's own, taken without
// blocking and tried again until the deadline. The kernel holds the lock and
// drops it when its holder's file closes or the holder dies, so a crashed
// process never wedges others, and no other account can reach the file.
//
// flock excludes open file descriptions, not threads: so threads of this
// process first wait at a gate of their own (with the same deadline), which
// gives the file one holder per process and lets the thread tools see the
// ordering the lock provides. The process keeps its one description of the
// file from lock to lock, so that a lock costs a check of the path and the
// flock, not the folder's and the file's opening and checks each time.
#include "platform/machine_lock.h"

#include "platform/posix/kernel_lock.h"

#include "common/folder_chain.h"
#include "common/home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace kestrune::platform {
namespace {

constexpr mode_t kLockFolderMode = 0700;
constexpr mode_t kLockFileMode = 0600;

// An absolute path from the setting `name`, or nothing: the base directory
// rules say to ignore a relative one.
std::string absoluteSetting(const char *name) {
    const char *value = ::secure_getenv(name);  // NOLINT(concurrency-mt-unsafe)
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

// $XDG_RUNTIME_DIR/kestrune when the setting is absolute. Else a folder under
// the user's state folder ($XDG_STATE_HOME, else ~/.local/state): a folder in
// the user's own home, which no other account can make first (a shared
// folder such as /tmp would let one). Empty when no absolute folder results.
std::string lockFolderPath() {
    if (std::string runtime = absoluteSetting("XDG_RUNTIME_DIR"); !runtime.empty()) return runtime + "/kestrune";
    std::string state = absoluteSetting("XDG_STATE_HOME");
    if (state.empty()) {
        // HOME when absolute, else the password database (a setuid program reads HOME as unset).
        const std::string home = common::homeFolder();
        if (home.empty()) return {};
        state = home + "/.local/state";
    }
    return state + "/kestrune/locks";
}

// Makes the folders above `path` that are missing, 0700 (they are the
// user's own state folders; existing ones are left as they are).
void makeParentFolders(const std::string &path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (::mkdir(parent.c_str(), kLockFolderMode) != 0 && errno != EEXIST) return;
    }
}

// Owned by the effective user, of the expected type, and exactly `mode`.
bool isOurs(int fd, mode_t type, mode_t mode) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return (st.st_mode & S_IFMT) == type && st.st_uid == ::geteuid() && (st.st_mode & 07777) == mode;
}

// The folder with every link resolved, when no other account can change
// any folder from the root down to it (a sticky folder of root's excepted):
// otherwise another account could swap the folder, or one above it, between
// the checks and the open. Empty, with the reason on standard error, if not.
std::string trustedFolder(const std::string &path) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || !S_ISDIR(named.st_mode)) return {};  // a link is refused, not followed
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return {};
    std::string canonical = resolved.get();
    if (const std::optional<std::string> problem = common::folderChainProblem(canonical)) {
        std::fprintf(stderr, "kestrune: the lock folder %s is not used: %s\n", path.c_str(), problem->c_str());
        return {};
    }
    return canonical;
}

// Opens the folder, making it first if it is missing. A folder made here
// gets its mode exactly, whatever the umask. Anything at the path that is not
// a folder of the user's own, closed to everyone else, is refused: a folder
// another account made, or could write, could hand us its own lock file.
ScopedFd openLockFolder() {
    const std::string path = lockFolderPath();
    if (path.empty()) return {};
    makeParentFolders(path);
    const bool made = ::mkdir(path.c_str(), kLockFolderMode) == 0;
    if (!made && errno != EEXIST) return {};
    const std::string canonical = trustedFolder(path);
    if (canonical.empty()) return {};
    ScopedFd folder(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return {};
    if (made) (void)::fchmod(folder.get(), kLockFolderMode);
    if (!isOurs(folder.get(), S_IFDIR, kLockFolderMode)) return {};
    return folder;
}

// Opens (or makes) the lock file as a description of the caller's own. Not a
// symlink, not a FIFO (O_NONBLOCK keeps such an open from waiting), and only
// a regular file of the user's own with mode 0600.
ScopedFd openLockFile(const std::string &fileName) {
    const ScopedFd folder = openLockFolder();
    if (!folder.valid()) return {};
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    ScopedFd file(::openat(folder.get(), fileName.c_str(), flags | O_CREAT | O_EXCL, kLockFileMode));
    if (file.valid()) {
        (void)::fchmod(file.get(), kLockFileMode);
    } else if (errno == EEXIST) {
        file = ScopedFd(::openat(folder.get(), fileName.c_str(), flags));
    }
    if (!file.valid() || !isOurs(file.get(), S_IFREG, kLockFileMode)) return {};
    return file;
}

// The same file still at `path`: a regular file of the user's own, mode
// 0600, not a link, and the very file that `fd` has open.
bool stillNamedBy(int fd, const std::string &path) {
    struct stat named {};
    struct stat open {};
    if (::lstat(path.c_str(), &named) != 0 || ::fstat(fd, &open) != 0) return false;
    return S_ISREG(named.st_mode) && named.st_dev == open.st_dev && named.st_ino == open.st_ino &&
           open.st_uid == ::geteuid() && (open.st_mode & 07777) == kLockFileMode;
}

}  // namespace

struct MachineLock::State {
    std::string fileName;
    // The gate for this process's threads. `gate` is held only to look at or
    // change `busy`, never across a wait for anything else.
    std::mutex gate;
    std::condition_variable freed;
    bool busy = false;
    // The process's description of the lock file, kept from one lock to the
    // next (only the thread that set `busy` touches these). It is the
    // process's own: a child made by fork shares it, so a child opens its own
    // (`owner` tells them apart), and it is used again only while the path
    // still names that same file of the user's own.
    ScopedFd kept;
    std::string keptPath;
    pid_t owner = 0;
    bool holding = false;

    // The kept description if it is still this process's and still the file
    // at the lock's path; else the file opened anew (and kept). -1 if the
    // lock file cannot be had.
    int description() {
        const std::string folder = lockFolderPath();
        if (folder.empty()) return -1;
        const std::string path = folder + "/" + fileName;
        const pid_t self = ::getpid();
        if (kept.valid() && owner == self && keptPath == path && stillNamedBy(kept.get(), path)) return kept.get();
        kept = openLockFile(fileName);
        keptPath = path;
        owner = self;
        return kept.get();
    }
};

MachineLock::MachineLock(const char *name) : state_(std::make_unique<State>()) {
    state_->fileName = std::string(name) + ".lock";
}

MachineLock::~MachineLock() = default;

bool MachineLock::isMachineWide() const { return openLockFile(state_->fileName).valid(); }

bool MachineLock::lock(uint32_t timeoutMs) {
    State &state = *state_;
    const MonotonicClock::time_point deadline = deadlineAfter(timeoutMs);
    {
        std::unique_lock guard(state.gate);
        if (!state.freed.wait_until(guard, deadline, [&] { return !state.busy; })) return false;
        state.busy = true;
    }
    // Without the shared lock nothing would keep other processes out:
    // refuse rather than run the sequence unguarded.
    if (const int fd = state.description(); fd >= 0 && lockBefore(fd, LOCK_EX, deadline) == KernelLock::Held) {
        state.holding = true;
        return true;
    }
    {
        const std::lock_guard guard(state.gate);
        state.busy = false;
    }
    state.freed.notify_one();
    return false;
}

void MachineLock::unlock() {
    State &state = *state_;
    {
        const std::lock_guard guard(state.gate);
        if (state.holding) (void)::flock(state.kept.get(), LOCK_UN);
        state.holding = false;
        state.busy = false;
    }
    state.freed.notify_one();
}

}  // namespace kestrune::platform
