// A lock shared by every process on the machine, and by every thread of each.
//
// The token's objects are shared by all processes that use it, and some
// library operations are read-modify-write sequences of several device calls
// (the file store's label directory). Such sequences take one of these locks
// so that two processes, or two threads, never interleave them.
#pragma once

#include <cstdint>
#include <memory>

namespace kestrune::platform {

class MachineLock {
public:
    // `name` identifies the lock machine-wide: every process that opens a lock
    // of the same name gets the same lock. Nothing is opened until lock().
    explicit MachineLock(const char *name);
    ~MachineLock();
    MachineLock(const MachineLock &) = delete;
    MachineLock &operator=(const MachineLock &) = delete;

    // Waits at most `timeoutMs` milliseconds. True if the caller now holds the
    // lock, also when its last holder died holding it (the operations guarded
    // by these locks leave the token consistent after each device call).
    // False if the machine-wide lock cannot be opened at all: a lock that
    // kept out only this process's threads would let two processes interleave
    // the sequences it exists to keep apart.
    [[nodiscard]] bool lock(uint32_t timeoutMs);
    void unlock();

    // False while the machine-wide lock cannot be opened.
    [[nodiscard]] bool isMachineWide() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Holds a MachineLock for as long as it lives, if the wait succeeded.
class MachineLockHold {
public:
    MachineLockHold(MachineLock &lock, uint32_t timeoutMs) : lock_(lock), held_(lock.lock(timeoutMs)) {}
    ~MachineLockHold() {
        if (held_) lock_.unlock();
    }
    MachineLockHold(const MachineLockHold &) = delete;
    MachineLockHold &operator=(const MachineLockHold &) = delete;

    [[nodiscard]] bool held() const { return held_; }

private:
    MachineLock &lock_;
    bool held_;
};

}  // namespace kestrune::platform
