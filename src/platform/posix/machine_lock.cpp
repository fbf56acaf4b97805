// MachineLock on POSIX: the robust, process-shared mutex of NamedMutex in a
// shared memory object of the lock's own name. A holder that dies releases it
// to the next waiter (EOWNERDEAD), so a crashed process never wedges others.
#include "platform/machine_lock.h"

#include "platform/posix/named_mutex.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace kestrune::platform {
namespace {

// Every account that uses the library must be able to take the lock.
constexpr mode_t kMachineLockMode = 0666;

}  // namespace

struct MachineLock::State {
    std::string name;
    std::once_flag opened;
    NamedMutex named;
    bool machineWide = false;
    // Used only when the shared object cannot be opened (no /dev/shm, say):
    // a lock for this process's threads alone.
    std::mutex localMutex;
    std::condition_variable localReleased;
    bool localHeld = false;

    bool lockLocal(uint32_t timeoutMs) {
        std::unique_lock guard(localMutex);
        if (!localReleased.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return !localHeld; }))
            return false;
        localHeld = true;
        return true;
    }
    void unlockLocal() {
        {
            const std::lock_guard guard(localMutex);
            localHeld = false;
        }
        localReleased.notify_one();
    }
};

MachineLock::MachineLock(const char *name) : state_(std::make_unique<State>()) {
    state_->name = std::string("/") + name;
}

MachineLock::~MachineLock() = default;

bool MachineLock::isMachineWide() const {
    State &state = *state_;
    std::call_once(state.opened, [&state] { state.machineWide = state.named.open(state.name, kMachineLockMode); });
    return state.machineWide;
}

bool MachineLock::lock(uint32_t timeoutMs) {
    if (!isMachineWide()) return state_->lockLocal(timeoutMs);
    switch (state_->named.lock(timeoutMs)) {
    case LockResult::Locked:
    case LockResult::Abandoned:
        return true;
    case LockResult::TimedOut:
    case LockResult::Failed:
        break;
    }
    return false;
}

void MachineLock::unlock() {
    if (isMachineWide()) {
        state_->named.unlock();
    } else {
        state_->unlockLocal();
    }
}

}  // namespace kestrune::platform
