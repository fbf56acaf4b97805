// A lock shared by processes, and by every thread of each.
//
// The token's objects are shared by all processes that use it, and some
// library operations are read-modify-write sequences of several device calls
// (the file store's label directory). Such sequences take one of these locks
// so that two processes, or two threads, never interleave them.
//
// Windows: a named mutex in the global namespace, one per machine.
// POSIX: a lock the kernel holds (flock) on a file of the user's own,
// `$XDG_RUNTIME_DIR/kestrune/NAME.lock`, else `NAME.lock` in the user's state
// folder, `$XDG_STATE_HOME/kestrune/locks` or `~/.local/state/kestrune/locks`
// (the folder mode 0700, the file 0600, both owned by the effective user and
// checked before use). So it is one lock per user: the processes of one
// account exclude each other, and no other account can hold, corrupt or
// remove it. Processes of two accounts that share one token are not kept
// apart by it.
#pragma once

#include <cstdint>
#include <memory>

namespace kestrune::platform {

class MachineLock {
public:
    // `name` identifies the lock: every process (of the user, on POSIX) that
    // opens a lock of the same name gets the same lock. Nothing is opened
    // until lock().
    explicit MachineLock(const char *name);
    ~MachineLock();
    MachineLock(const MachineLock &) = delete;
    MachineLock &operator=(const MachineLock &) = delete;

    // Waits at most `timeoutMs` milliseconds, never longer, whoever holds it.
    // True if the caller now holds the lock, also when its last holder died
    // holding it (the operations guarded by these locks leave the token
    // consistent after each device call). False if it stayed held, or if the
    // shared lock cannot be had at all (POSIX: its folder or file is missing
    // and cannot be made, or is not the user's own): a lock that kept out only
    // this process's threads would let two processes interleave the sequences
    // it exists to keep apart.
    [[nodiscard]] bool lock(uint32_t timeoutMs);
    // Only by the thread that holds it.
    void unlock();

    // False while the shared lock cannot be opened. Tried anew at each call.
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
