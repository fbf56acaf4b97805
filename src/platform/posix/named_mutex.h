// A machine-wide named mutex on POSIX: a robust, process-shared
// pthread_mutex_t in a shared memory object of its own.
//
// Header-only on purpose: the library, the software token's tool and the
// tests must agree byte for byte on the object's layout and on how it is
// created, so they all compile this one definition.
//
// Setting up: every opener takes an exclusive file lock (flock) on the object
// before looking at it; whoever holds that lock and finds `ready` unset sizes
// the object, initialises the mutex and publishes `ready`. So the mutex is
// initialised exactly once, no process locks a half-initialised one, and a
// creator that dies half-way leaves the work to the next opener.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace kestrune::platform {

struct NamedMutexRecord {
    pthread_mutex_t mutex;
    std::atomic<uint32_t> ready;  // kNamedMutexReady once `mutex` is usable
};
inline constexpr uint32_t kNamedMutexReady = 0x4B53564Du;  // "KSVM"
static_assert(std::atomic<uint32_t>::is_always_lock_free, "ready flag must work across processes");

enum class LockResult {
    Locked,     // held by the caller
    Abandoned,  // its last owner died holding it: now consistent and held by the caller
    TimedOut,
    Failed,
};

class NamedMutex {
public:
    NamedMutex() = default;
    NamedMutex(const NamedMutex &) = delete;
    NamedMutex &operator=(const NamedMutex &) = delete;
    ~NamedMutex() { close(); }

    // Opens the named mutex, creating it with `mode` (umask does not apply)
    // if it does not exist yet. Returns false if it cannot be opened.
    [[nodiscard]] bool open(const std::string &name, mode_t mode) {
        close();
        bool created = true;
        int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno == EEXIST) {
            created = false;
            fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
        }
        if (fd < 0) return false;
        if (created) (void)::fchmod(fd, mode);
        if (::flock(fd, LOCK_EX) != 0) {
            ::close(fd);
            return false;
        }
        const bool ok = mapAndSetUp(fd);
        // Released by hand: the mapping keeps the open file alive, and with
        // it a file lock that closing the descriptor alone would not drop.
        (void)::flock(fd, LOCK_UN);
        ::close(fd);
        if (!ok) close();
        return ok;
    }

    // Waits at most `timeoutMs` for the mutex.
    [[nodiscard]] LockResult lock(uint32_t timeoutMs) {
        if (record_ == nullptr) return LockResult::Failed;
        timespec deadline{};
        ::clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        const int rc = ::pthread_mutex_timedlock(&record_->mutex, &deadline);
        switch (rc) {
        case 0:
            return LockResult::Locked;
        case EOWNERDEAD:
            (void)::pthread_mutex_consistent(&record_->mutex);
#if defined(__SANITIZE_THREAD__)
            // ThreadSanitizer counts a timed lock as taken only when it answers 0;
            // tell it that this one is held too, so that the unlock is not "foreign".
            __tsan_mutex_pre_lock(&record_->mutex, __tsan_mutex_try_lock);
            __tsan_mutex_post_lock(&record_->mutex, __tsan_mutex_try_lock, 0);
#endif
            return LockResult::Abandoned;
        case ETIMEDOUT:
            return LockResult::TimedOut;
        default:
            return LockResult::Failed;
        }
    }

    void unlock() {
        if (record_ != nullptr) (void)::pthread_mutex_unlock(&record_->mutex);
    }

    [[nodiscard]] bool isOpen() const { return record_ != nullptr; }

    // Never while this process holds the mutex: once the memory is unmapped,
    // the kernel cannot mark the mutex abandoned when the holder dies, and it
    // stays locked for every process on the machine.
    void close() {
        if (record_ != nullptr) {
            ::munmap(record_, sizeof(NamedMutexRecord));
            record_ = nullptr;
        }
    }

private:
    bool initialise() {
        pthread_mutexattr_t attr;
        if (::pthread_mutexattr_init(&attr) != 0) return false;
        bool ok = ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                  ::pthread_mutex_init(&record_->mutex, &attr) == 0;
        ::pthread_mutexattr_destroy(&attr);
        if (ok) record_->ready.store(kNamedMutexReady, std::memory_order_release);
        return ok;
    }

    // Runs under the object's exclusive file lock. Whoever holds it and finds
    // the mutex not ready sets it up: the creator of a new object, or the next
    // opener of one whose creator died half-way (the kernel drops a dead
    // process's file locks, so such an object never stays unusable).
    bool mapAndSetUp(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return false;
        if (static_cast<size_t>(st.st_size) < sizeof(NamedMutexRecord) &&
            ::ftruncate(fd, sizeof(NamedMutexRecord)) != 0)
            return false;
        void *map = ::mmap(nullptr, sizeof(NamedMutexRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) return false;
        record_ = static_cast<NamedMutexRecord *>(map);
        if (record_->ready.load(std::memory_order_acquire) == kNamedMutexReady) return true;
        return initialise();
    }

    NamedMutexRecord *record_ = nullptr;
};

}  // namespace kestrune::platform
