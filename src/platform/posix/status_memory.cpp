// The status memory on POSIX: a shared memory object mapped read-only, and a
// robust process-shared mutex in a shared memory object of its own.
#include "platform/status_memory.h"

#include "platform/posix/named_mutex.h"
#include "platform/posix/status_memory_names.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace kestrune::platform {
namespace {

// Closes a file descriptor on every path.
class ScopedFd {
public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    ~ScopedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

// Opens the memory read-only, or creates it if nobody has yet. Sets
// `created` when this call made it. A negative result: it cannot be had.
int openOrCreate(const std::string &name, bool &created) {
    created = false;
    int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kStatusMemoryMode);
    if (fd >= 0) {
        created = true;
        return fd;
    }
    // Another process created it in the meantime.
    if (errno == EEXIST) return ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    return -1;
}

// A memory that another process has just created may not be sized yet. Bytes
// beyond the object's end cannot be read through a mapping (the read would
// fault), so a memory that stays too small is refused.
bool waitForSize(int fd, uint32_t size) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return false;
        if (st.st_size >= static_cast<off_t>(size)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

struct StatusMemory::State {
    const uint8_t *view = nullptr;
    uint32_t size = 0;
    NamedMutex mutex;
};

StatusMemory::StatusMemory() : state_(std::make_unique<State>()) {}

StatusMemory::~StatusMemory() {
    if (state_->view != nullptr) ::munmap(const_cast<uint8_t *>(state_->view), state_->size);
}

StatusMemoryOpen StatusMemory::open(const std::string &memoryName, const std::string &mutexName, uint32_t size) {
    state_->size = size;
    bool created = false;
    const ScopedFd fd(openOrCreate(memoryName, created));
    if (fd.get() < 0) return StatusMemoryOpen::NoMapping;
    if (created) {
        // The mode is exact, whatever the umask: the writer and every reader
        // must be able to open what this process creates.
        (void)::fchmod(fd.get(), kStatusMemoryMode);
        if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return StatusMemoryOpen::SystemError;
    } else if (!waitForSize(fd.get(), size)) {
        return StatusMemoryOpen::SystemError;
    }
    void *view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (view == MAP_FAILED) return StatusMemoryOpen::NoView;
    state_->view = static_cast<const uint8_t *>(view);
    // Not checked on purpose: without the mutex every read fails at its wait.
    (void)state_->mutex.open(mutexName, kStatusMutexMode);
    return StatusMemoryOpen::Ok;
}

StatusMemoryRead StatusMemory::read(uint32_t offset, void *buffer, uint32_t length, uint32_t timeoutMs) {
    if (state_->view == nullptr) return StatusMemoryRead::NotOpen;
    if (uint64_t{offset} + length > state_->size) return StatusMemoryRead::OutOfRange;
    switch (state_->mutex.lock(timeoutMs)) {
    case LockResult::Locked:
        if (length != 0) std::memcpy(buffer, state_->view + offset, length);
        state_->mutex.unlock();
        return StatusMemoryRead::Ok;
    case LockResult::Abandoned:
        // The wait made this thread the owner of a mutex whose last owner
        // died, perhaps halfway through a write: let it go, and do not trust
        // the bytes this time.
        state_->mutex.unlock();
        return StatusMemoryRead::NoMutex;
    case LockResult::TimedOut:
    case LockResult::Failed:
        break;
    }
    return StatusMemoryRead::NoMutex;
}

}  // namespace kestrune::platform
