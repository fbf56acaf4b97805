#include "commit_watch.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstring>
#include <utility>

namespace ksvsoft {

#if defined(_WIN32)
// No watch: every signature reads the store.
struct CommitWatch::Files {};

std::unique_ptr<CommitWatch> CommitWatch::open(int, const std::string &) { return nullptr; }

CommitWatch::Look CommitWatch::look(WalIndexHeader &) const { return Look::Unsettled; }
#else
namespace {

// SQLite's WAL index (its "WAL file format" page): the header's fields, in
// the machine's byte order, and the size of the regions it maps the file in.
constexpr size_t kIsInitOffset = 12;
constexpr size_t kPageSizeOffset = 14;
constexpr size_t kLastFrameOffset = 16;
constexpr off_t kShmRegionSize = 32768;
constexpr uint64_t kWalHeaderSize = 32;
constexpr uint64_t kWalFrameHeaderSize = 24;

struct Opened {
    int fd = -1;
    bool usable = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// A file of the store, as every store file must be: a regular file of the
// effective user, no group or other bits, not reached through a link.
bool isStoreFile(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

Opened openStoreFile(int folder, const std::string &name) {
    Opened file;
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return file;
    // Kept even when it fails its checks: SQLite may have the same file
    // open, and closing this descriptor now would drop its locks.
    file.fd = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !isStoreFile(st)) return file;
    file.usable = true;
    file.device = st.st_dev;
    file.inode = st.st_ino;
    return file;
}

// Still the file opened, still linked, still the user's alone.
bool stillTheFile(const Opened &file, struct stat &st) {
    return file.usable && ::fstat(file.fd, &st) == 0 && st.st_dev == file.device && st.st_ino == file.inode && st.st_nlink > 0 &&
           isStoreFile(st);
}

uint32_t loadNative32(const uint8_t *bytes) {
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace

struct CommitWatch::Files {
    Opened shm;
    Opened wal;
    // The longest the -shm file has been seen: SQLite maps it and never
    // shortens it while a connection of ours is open.
    mutable std::atomic<off_t> longestShm{0};

    Files() = default;
    Files(const Files &) = delete;
    Files &operator=(const Files &) = delete;
    ~Files() {
        if (shm.fd >= 0) ::close(shm.fd);
        if (wal.fd >= 0) ::close(wal.fd);
    }
};

std::unique_ptr<CommitWatch> CommitWatch::open(int folder, const std::string &storeName) {
    auto files = std::make_unique<Files>();
    files->shm = openStoreFile(folder, storeName + "-shm");
    files->wal = openStoreFile(folder, storeName + "-wal");
    if (files->shm.fd < 0 && files->wal.fd < 0) return nullptr;
    return std::unique_ptr<CommitWatch>(new CommitWatch(std::move(files)));
}

CommitWatch::Look CommitWatch::look(WalIndexHeader &header) const {
    struct stat shm {};
    if (!stillTheFile(files_->shm, shm)) return Look::Unsettled;
    off_t longest = files_->longestShm.load(std::memory_order_relaxed);
    if (shm.st_size < kShmRegionSize || shm.st_size < longest) return Look::CutShort;
    while (shm.st_size > longest &&
           !files_->longestShm.compare_exchange_weak(longest, shm.st_size, std::memory_order_relaxed)) {
    }
    uint8_t copies[2 * kWalIndexHeaderSize];
    if (::pread(files_->shm.fd, copies, sizeof copies, 0) != static_cast<ssize_t>(sizeof copies)) return Look::Unsettled;
    if (std::memcmp(copies, copies + kWalIndexHeaderSize, kWalIndexHeaderSize) != 0) return Look::Unsettled;
    if (copies[kIsInitOffset] != 1) return Look::Unsettled;
    // The WAL must hold every frame the header counts.
    uint16_t pageField = 0;
    std::memcpy(&pageField, copies + kPageSizeOffset, sizeof pageField);
    const uint64_t pageSize = (pageField & 0xFF00u) | (uint64_t{pageField & 1u} << 16);
    const uint64_t frames = loadNative32(copies + kLastFrameOffset);
    struct stat wal {};
    if (!stillTheFile(files_->wal, wal)) return Look::Unsettled;
    if (frames > 0 && static_cast<uint64_t>(wal.st_size) < kWalHeaderSize + frames * (kWalFrameHeaderSize + pageSize))
        return Look::Unsettled;
    std::memcpy(header.data(), copies, kWalIndexHeaderSize);
    return Look::Settled;
}
#endif

CommitWatch::CommitWatch(std::unique_ptr<Files> files) : files_(std::move(files)) {}

CommitWatch::~CommitWatch() = default;

}  // namespace ksvsoft
