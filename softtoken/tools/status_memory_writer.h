// The writer's side of the status memory on POSIX: the one party that creates
// the object (mode 0644, kStatusMemorySize zero bytes) and changes its bytes,
// holding the object's flock exclusively while it does.
//
// The library only ever reads the memory; this is ksv-soft's side. Header-only
// on purpose: the tests stand in for ksv-soft with the very same code.
#pragma once

#include "common/kernel_lock.h"
#include "common/status_memory_names.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace ksvsoft {

using kestrune::common::deadlineAfter;
using kestrune::common::isStatusMemoryName;
using kestrune::common::KernelLock;
using kestrune::common::kStatusMemoryMode;
using kestrune::common::kStatusMemorySize;
using kestrune::common::lockBefore;
using kestrune::common::ScopedFd;

class StatusMemoryWriter {
public:
    // Opens the memory `name` for writing, creating it when it is missing.
    // An existing object is used only if it is a regular object owned by this
    // account that no group or other account can write: anything else is not
    // the memory this writer may vouch for. False with `why` set otherwise.
    [[nodiscard]] bool open(const std::string &name, std::string &why) {
        if (!isStatusMemoryName(name)) return failWith(why, "not a valid shared memory name: " + name);
        fd_ = ScopedFd(::shm_open(name.c_str(), kOpenFlags, 0));
        if (!fd_.valid() && errno == ENOENT && !create(name, why)) return false;
        if (!fd_.valid()) return failWith(why, "cannot open " + name + ": " + std::strerror(errno));
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) return failWith(why, "cannot inspect " + name);
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return failWith(why, name + " is not a memory of this account's that only it can write");
        return true;
    }

    // Takes the object's lock exclusively, waiting at most `timeoutMs`, and
    // gives a memory of this account's that is short (its owner shrank it)
    // its full size again.
    [[nodiscard]] bool lock(uint32_t timeoutMs, std::string &why) {
        if (lockBefore(fd_.get(), LOCK_EX, deadlineAfter(timeoutMs)) != KernelLock::Held)
            return failWith(why, "the status memory's lock stayed held");
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0 ||
            (st.st_size < static_cast<off_t>(kStatusMemorySize) && ::ftruncate(fd_.get(), kStatusMemorySize) != 0)) {
            unlock();
            return failWith(why, "cannot size the status memory");
        }
        return true;
    }

    void unlock() { (void)::flock(fd_.get(), LOCK_UN); }

    // Writes `length` bytes at `offset`, all of them or false. Call it
    // holding the lock.
    [[nodiscard]] bool write(size_t offset, const uint8_t *bytes, size_t length) {
        if (offset > kStatusMemorySize || length > kStatusMemorySize - offset) return false;
        size_t done = 0;
        while (done < length) {
            const ssize_t put = ::pwrite(fd_.get(), bytes + done, length - done, static_cast<off_t>(offset + done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            done += static_cast<size_t>(put);
        }
        return true;
    }

private:
    static constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // Where glibc keeps shared memory objects (shm_open's own folder).
    static constexpr const char *kSharedMemoryFolder = "/dev/shm";

    // A new memory appears whole: it is made under a name of this process's
    // own, given its mode (exactly, whatever the umask: every reader must be
    // able to open it) and its size of zeros, and only then linked under
    // `name`. So no reader ever meets it empty. Leaves fd_ open on the new
    // memory, or on the one another writer linked first.
    bool create(const std::string &name, std::string &why) {
        const std::string draft = "/.kestrune-status-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(reinterpret_cast<uintptr_t>(this));
        (void)::shm_unlink(draft.c_str());  // left by a writer that died with this pid
        ScopedFd made(::shm_open(draft.c_str(), kOpenFlags | O_CREAT | O_EXCL, kStatusMemoryMode));
        if (!made.valid()) return failWith(why, "cannot create " + draft + ": " + std::strerror(errno));
        const bool ready = ::fchmod(made.get(), kStatusMemoryMode) == 0 &&
                           ::ftruncate(made.get(), static_cast<off_t>(kStatusMemorySize)) == 0;
        const bool linked = ready && ::link((kSharedMemoryFolder + draft).c_str(),
                                            (kSharedMemoryFolder + name).c_str()) == 0;
        const int linkError = errno;
        (void)::shm_unlink(draft.c_str());
        if (linked) {
            fd_ = std::move(made);
            return true;
        }
        if (ready && linkError == EEXIST) {
            fd_ = ScopedFd(::shm_open(name.c_str(), kOpenFlags, 0));
            return true;  // open() judges what it found
        }
        return failWith(why, "cannot create " + name + ": " + std::strerror(linkError));
    }

    static bool failWith(std::string &why, std::string what) {
        why = std::move(what);
        return false;
    }

    ScopedFd fd_;
};

}  // namespace ksvsoft
