// The status memory on POSIX, read without trusting whoever made it.
//
// Any account can create the object first, or make its own object of that
// name, so a reader checks what it opened and never maps it: a mapping of an
// object that its owner shrinks faults on the next access (SIGBUS). Each read
// opens the object anew, so a writer that starts after the first query is
// found, and a failed open is simply tried again by the next read.
#include "platform/status_memory.h"

#include "platform/posix/kernel_lock.h"
#include "platform/posix/status_memory_names.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrune::platform {
namespace {

enum class Opened { Ok, Absent, Failed };

// O_NONBLOCK: whatever sits at the name (a FIFO in the shared memory folder
// would otherwise block the open until someone writes to it), the open
// returns at once. Reads of a regular object do not care.
Opened openForReading(const std::string &name, ScopedFd &fd) {
    fd = ScopedFd(::shm_open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (fd.valid()) return Opened::Ok;
    return errno == ENOENT ? Opened::Absent : Opened::Failed;
}

// A regular object of at least `size` bytes that no group or other account
// may write: only its owner, the writer, changes it.
bool isTrustworthy(int fd, uint32_t size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size >= static_cast<off_t>(size);
}

// The whole range or nothing: a short read (the object shrank under us) fails.
bool readFully(int fd, uint32_t offset, void *buffer, uint32_t length) {
    auto *out = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(fd, out + done, length - done, static_cast<off_t>(offset) + done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<uint32_t>(got);
    }
    return true;
}

}  // namespace

struct StatusMemory::State {
    std::string name;
    uint32_t size = 0;
};

StatusMemory::StatusMemory() : state_(std::make_unique<State>()) {}

StatusMemory::~StatusMemory() = default;

StatusMemoryOpen StatusMemory::open(const std::string &memoryName, const std::string & /*mutexName*/,
                                    uint32_t size) {
    if (!isStatusMemoryName(memoryName)) return StatusMemoryOpen::NoMapping;
    state_->name = memoryName;
    state_->size = size;
    return StatusMemoryOpen::Ok;
}

StatusMemoryRead StatusMemory::read(uint32_t offset, void *buffer, uint32_t length, uint32_t timeoutMs) {
    if (state_->name.empty()) return StatusMemoryRead::NotOpen;
    if (uint64_t{offset} + length > state_->size) return StatusMemoryRead::OutOfRange;
    const MonotonicClock::time_point deadline = deadlineAfter(timeoutMs);
    ScopedFd fd;
    switch (openForReading(state_->name, fd)) {
    case Opened::Ok:
        break;
    case Opened::Absent:
        // What a memory that nobody has written yet holds.
        if (length != 0) std::memset(buffer, 0, length);
        return StatusMemoryRead::Ok;
    case Opened::Failed:
        return StatusMemoryRead::Unusable;
    }
    // Checked before the lock, so that nothing but a regular object is
    // locked, and again under it: the writer sizes a new memory while it
    // holds the lock exclusively, and its owner may change it at any time.
    if (!isTrustworthy(fd.get(), state_->size)) return StatusMemoryRead::Unusable;
    if (lockBefore(fd.get(), LOCK_SH, deadline) != KernelLock::Held) return StatusMemoryRead::NoMutex;
    if (!isTrustworthy(fd.get(), state_->size)) return StatusMemoryRead::Unusable;
    if (!readFully(fd.get(), offset, buffer, length)) return StatusMemoryRead::Unusable;
    return StatusMemoryRead::Ok;  // closing the descriptor lets the lock go
}

}  // namespace kestrune::platform
