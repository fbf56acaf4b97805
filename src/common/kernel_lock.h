// Locks that the kernel holds for an open file, taken without ever blocking.
//
// A flock lock belongs to one open file description. The kernel drops it when
// the last descriptor of that description closes, also when its process dies,
// so no holder leaves one behind and there is no memory for another account
// to corrupt. The worst another account can do is hold the lock: every wait
// here therefore ends at a deadline on the monotonic clock.
//
// Each holder needs an open description of its own: two threads that shared
// one would share its lock too, and one's unlock would end the other's.
//
// In the kit because both sides of the status memory take these locks: the
// library, which reads it, and the software token's tool ksv-soft, which
// writes it. POSIX only.
#pragma once

#if !defined(_WIN32)

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

namespace kestrune::common {

// std::chrono::steady_clock is CLOCK_MONOTONIC: a change of the wall clock
// neither stretches nor cuts a wait.
using MonotonicClock = std::chrono::steady_clock;
static_assert(MonotonicClock::is_steady);

[[nodiscard]] inline MonotonicClock::time_point deadlineAfter(uint32_t timeoutMs) {
    return MonotonicClock::now() + std::chrono::milliseconds(timeoutMs);
}

// Owns a file descriptor and closes it on every path (closing also drops a
// flock held through it, when it is the description's last descriptor).
class ScopedFd {
public:
    ScopedFd() = default;
    explicit ScopedFd(int fd) : fd_(fd) {}
    ScopedFd(ScopedFd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ScopedFd &operator=(ScopedFd &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    ~ScopedFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

enum class KernelLock {
    Held,      // the caller's description now holds the lock
    TimedOut,  // others held it until the deadline
    Failed,    // the system refused the lock itself
};

// Takes flock(`operation`) on `fd`, where `operation` is LOCK_SH or LOCK_EX,
// always with LOCK_NB, trying again after short pauses until `deadline`. The
// last try falls at the deadline, so a lock let go just before it is taken.
[[nodiscard]] inline KernelLock lockBefore(int fd, int operation, MonotonicClock::time_point deadline) {
    using std::chrono::microseconds;
    microseconds pause(100);
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) return KernelLock::Held;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return KernelLock::Failed;
        const MonotonicClock::time_point now = MonotonicClock::now();
        if (now >= deadline) return KernelLock::TimedOut;
        std::this_thread::sleep_for(std::min<MonotonicClock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, microseconds(4000));
    }
}

}  // namespace kestrune::common

#endif
