// MachineLock on POSIX: the robust, process-shared mutex of NamedMutex in a
// shared memory object of the lock's own name. A holder that dies releases it
// to the next waiter (EOWNERDEAD), so a crashed process never wedges others.
#include "platform/machine_lock.h"

#include "platform/posix/named_mutex.h"

#include <mutex>
#include <string>

namespace kestrune::platform {
namespace {

// Every account that uses the library must be able to take the lock.
constexpr mode_t kMachineLockMode = 0666;

}  // namespace

struct MachineLock::State {
    std::string name;
    std::mutex opening;
    NamedMutex named;
    bool machineWide = false;
};

MachineLock::MachineLock(const char *name) : state_(std::make_unique<State>()) {
    state_->name = std::string("/") + name;
}

MachineLock::~MachineLock() = default;

bool MachineLock::isMachineWide() const {
    // An open that failed is tried again by the next call: the file store
    // comes back once the shared object can be had.
    State &state = *state_;
    const std::lock_guard guard(state.opening);
    if (!state.machineWide) state.machineWide = state.named.open(state.name, kMachineLockMode);
    return state.machineWide;
}

bool MachineLock::lock(uint32_t timeoutMs) {
    // Without the machine-wide lock nothing would keep other processes out:
    // refuse rather than run the sequence unguarded.
    if (!isMachineWide()) return false;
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
    if (isMachineWide()) state_->named.unlock();
}

}  // namespace kestrune::platform
