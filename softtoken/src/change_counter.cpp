#include "change_counter.h"

#include "token_crypto.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace ksvsoft {

#if defined(_WIN32)

// Windows keeps no counter file: every signature's checks read the store,
// as they always did there.
struct ChangeCounter::View {};

std::unique_ptr<ChangeCounter> ChangeCounter::open(int, const std::string &, const std::string &) { return nullptr; }
ChangeCounter::ChangeCounter(int folder, std::string name, std::string storePath)
    : folder_(folder), name_(std::move(name)), storePath_(std::move(storePath)) {}
ChangeCounter::~ChangeCounter() = default;
std::optional<uint64_t> ChangeCounter::settledValue() const { return std::nullopt; }
bool ChangeCounter::beginCommit() { return true; }
void ChangeCounter::endCommit() {}
bool ChangeCounter::refreshWriterView() { return true; }
void ChangeCounter::dropWriterView(bool) {}
void ChangeCounter::adoptReaderView() {}

#else

namespace {

// The file: a magic number, then the value, each 8 bytes in the machine's
// own order (the file never leaves the machine that writes it).
constexpr uint64_t kMagic = 0x31474E484356534Bull;  // "KSVCHNG1" as bytes on a little-endian machine
constexpr size_t kMagicOffset = 0;
constexpr size_t kValueOffset = 8;
constexpr off_t kFileSize = 16;
// What a file that must never be trusted again holds: odd, and never moved.
constexpr uint64_t kRetired = ~uint64_t{0};

static_assert(std::atomic_ref<uint64_t>::is_always_lock_free,
              "the counter is shared between processes only through lock-free atomics");

uint64_t *word(void *map, size_t offset) {
    return reinterpret_cast<uint64_t *>(static_cast<unsigned char *>(map) + offset);
}

// The checks every file of the store passes, on what fstat says.
const char *fileProblem(const struct stat &st) {
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_uid != ::geteuid()) return "it belongs to another account";
    if ((st.st_mode & 077) != 0) return "it is open to group or others";
    if (st.st_size != kFileSize) return "it has the wrong size";
    return nullptr;
}

}  // namespace

struct ChangeCounter::View {
    View() = default;
    View(const View &) = delete;
    View &operator=(const View &) = delete;
    ~View() {
        if (map != MAP_FAILED) ::munmap(map, kFileSize);
        if (fd >= 0) ::close(fd);
    }

    [[nodiscard]] std::atomic_ref<uint64_t> value() const { return std::atomic_ref<uint64_t>(*word(map, kValueOffset)); }
    [[nodiscard]] bool sameFile(const struct stat &st) const { return st.st_dev == device && st.st_ino == inode; }
    [[nodiscard]] bool sameFile(const View &other) const { return other.device == device && other.inode == inode; }
    // Marks the file as one that must never be trusted again. Nothing is
    // written into a file cut short meanwhile: a store past its end faults.
    void retire() const {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size == kFileSize) value().store(kRetired);
    }

    int fd = -1;
    void *map = MAP_FAILED;
    dev_t device = 0;
    ino_t inode = 0;
};

namespace {

enum class Opened { Used, Missing, Refused, Failed };

// Opens and maps the counter `name` in `folder`: read-only for a reader,
// read-write for the writer. `why` says what is wrong with a refused file.
Opened openView(int folder, const std::string &name, bool writable, std::unique_ptr<ChangeCounter::View> &out,
                const char *&why) {
    auto view = std::make_unique<ChangeCounter::View>();
    view->fd = ::openat(folder, name.c_str(),
                        (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (view->fd < 0) {
        if (errno == ENOENT) return Opened::Missing;
        why = errno == ELOOP ? "it is a symbolic link" : "it cannot be opened";
        return errno == ELOOP || errno == EACCES ? Opened::Refused : Opened::Failed;
    }
    struct stat st {};
    if (::fstat(view->fd, &st) != 0) return Opened::Failed;
    if ((why = fileProblem(st)) != nullptr) return Opened::Refused;
    view->map = ::mmap(nullptr, kFileSize, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, view->fd, 0);
    if (view->map == MAP_FAILED) return Opened::Failed;
    if (std::atomic_ref<uint64_t>(*word(view->map, kMagicOffset)).load(std::memory_order_relaxed) != kMagic) {
        why = "it is not a change counter";
        return Opened::Refused;
    }
    view->device = st.st_dev;
    view->inode = st.st_ino;
    out = std::move(view);
    return Opened::Used;
}

// Makes the counter whole under a private temporary name and links it into
// place, so that its name never shows a file without its magic; a file made
// by another process meanwhile is kept.
bool createCounterFile(int folder, const std::string &name) {
    uint8_t random[8];
    if (!randomBytes(random, sizeof random)) return false;
    char suffix[17];
    for (size_t i = 0; i < sizeof random; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
    const std::string temporary = "." + name + ".new-" + suffix;
    const int fd = ::openat(folder, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    uint64_t contents[2] = {kMagic, 0};
    const bool written = ::fchmod(fd, 0600) == 0 &&
                         ::pwrite(fd, contents, sizeof contents, 0) == static_cast<ssize_t>(sizeof contents) &&
                         ::fsync(fd) == 0;
    ::close(fd);
    bool linked = false;
    if (written) {
        if (::linkat(folder, temporary.c_str(), folder, name.c_str(), 0) == 0 || errno == EEXIST) {
            linked = true;
        } else if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP) {
            // A file system without hard links: a rename that never replaces.
            if (::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return true;
            linked = errno == EEXIST;
        }
    }
    (void)::unlinkat(folder, temporary.c_str(), 0);
    return linked;
}

}  // namespace

ChangeCounter::ChangeCounter(int folder, std::string name, std::string storePath)
    : folder_(folder), name_(std::move(name)), storePath_(std::move(storePath)) {}

ChangeCounter::~ChangeCounter() {
    if (folder_ >= 0) ::close(folder_);
}

std::unique_ptr<ChangeCounter> ChangeCounter::open(int folder, const std::string &storeName,
                                                   const std::string &storePath) {
    const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return nullptr;
    std::unique_ptr<ChangeCounter> counter(new ChangeCounter(own, storeName + "-changes", storePath));
    // The writer's view first: it makes a missing file, which the readers'
    // view then maps.
    (void)counter->refreshWriterView();
    counter->adoptReaderView();
    return counter;
}

void ChangeCounter::adoptReaderView() {
    if (reader_ || !readerTrusted_ || !writer_) return;
    std::unique_ptr<View> view;
    const char *why = nullptr;
    if (openView(folder_, name_, false, view, why) == Opened::Used && view->sameFile(*writer_))
        reader_ = std::move(view);
}

std::optional<uint64_t> ChangeCounter::settledValue() const {
    if (!readerTrusted_ || !reader_) return std::nullopt;
    // A file unlinked (or renamed over) since it was mapped hears of no
    // commit of a process that opened the store after that; its size is
    // checked as well, since a load past the end of a file cut short faults.
    struct stat st {};
    if (::fstat(reader_->fd, &st) != 0 || st.st_nlink == 0 || st.st_size != kFileSize) return std::nullopt;
    const uint64_t value = reader_->value().load(std::memory_order_acquire);
    if ((value & 1) != 0) return std::nullopt;
    return value;
}

bool ChangeCounter::refreshWriterView() {
    struct stat st {};
    if (::fstatat(folder_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && writer_ && writer_->sameFile(st)) {
        if (st.st_size == kFileSize) return true;
        // Cut short: readers refuse it at their next look, and nothing may
        // be stored into it any more.
        dropWriterView(false);
        return true;
    }
    std::unique_ptr<View> fresh;
    const char *why = nullptr;
    Opened opened = openView(folder_, name_, true, fresh, why);
    if (opened == Opened::Missing && createCounterFile(folder_, name_))
        opened = openView(folder_, name_, true, fresh, why);
    switch (opened) {
    case Opened::Used: break;
    case Opened::Missing:
        // No file by that name, and none could be made: nobody can trust
        // one (a file unlinked meanwhile shows that to its readers).
        dropWriterView(true);
        return true;
    case Opened::Refused:
        // Nobody trusts a file that fails the checks (each process makes
        // the same ones), so a commit need not move it.
        if (!complained_) {
            std::fprintf(stderr,
                         "ksv-soft: the change counter %s-changes is not used: %s; signatures read the store\n",
                         storePath_.c_str(), why);
            complained_ = true;
        }
        dropWriterView(true);
        return true;
    case Opened::Failed: return false;  // a counter others may trust, that this process cannot move
    }
    // The name links to another file now: the one this process had hears
    // of no later commit, so nobody may trust it again.
    if (writer_) dropWriterView(true);
    writer_ = std::move(fresh);
    adoptReaderView();
    return true;
}

void ChangeCounter::dropWriterView(bool retire) {
    if (writer_ && retire) writer_->retire();
    writer_.reset();
    // The readers' view was of that file: its value stands for nothing now.
    if (reader_) readerTrusted_ = false;
}

bool ChangeCounter::beginCommit() {
    begun_ = 0;
    if (!refreshWriterView()) return false;
    if (!writer_) return true;
    std::atomic_ref<uint64_t> value = writer_->value();
    uint64_t current = value.load();
    uint64_t next = 0;
    do {
        if (current == kRetired) return true;  // trusted by nobody
        next = current + ((current & 1) != 0 ? 2 : 1);
    } while (!value.compare_exchange_weak(current, next));
    begun_ = next;
    return true;
}

void ChangeCounter::endCommit() {
    if (begun_ == 0 || !writer_) return;
    // Settles only the commit this process began: a writer that has begun
    // since (SQLite's write lock is free once COMMIT returns) keeps its odd
    // value until its own end.
    uint64_t expected = begun_;
    (void)writer_->value().compare_exchange_strong(expected, begun_ + 1);
    begun_ = 0;
}

#endif

}  // namespace ksvsoft
