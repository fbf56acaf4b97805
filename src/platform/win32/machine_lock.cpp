// MachineLock on Windows: a named mutex. A holder that ends releases it to
// the next waiter (WAIT_ABANDONED), so a crashed process never wedges others.
#include "platform/machine_lock.h"

#include "platform/win32/shared_object_security.h"

#include <windows.h>

#include <mutex>
#include <string>

namespace kestrune::platform {

struct MachineLock::State {
    std::string name;
    std::mutex opening;
    HANDLE mutex = nullptr;
};

// In the global namespace: a bare name would be one per login session, and a
// service and a user's program (or two users) would each get a lock of their
// own. Creating a mutex there needs no privilege. The prefix keeps the
// library's locks apart from other programs' mutexes.
MachineLock::MachineLock(const char *name) : state_(std::make_unique<State>()) {
    state_->name = std::string("Global\\kestrune-") + name;
}

MachineLock::~MachineLock() {
    if (state_->mutex != nullptr) ::CloseHandle(state_->mutex);
}

bool MachineLock::isMachineWide() const {
    // An open that failed is tried again by the next call.
    State &state = *state_;
    const std::lock_guard guard(state.opening);
    if (state.mutex == nullptr) {
        SharedObjectSecurity security;
        state.mutex = ::CreateMutexA(security.attributes(), FALSE, state.name.c_str());
        // A mutex that another account created lets us wait on it only.
        if (state.mutex == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED)
            state.mutex = ::OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, state.name.c_str());
    }
    return state.mutex != nullptr;
}

bool MachineLock::lock(uint32_t timeoutMs) {
    // Without the machine-wide lock nothing would keep other processes out:
    // refuse rather than run the sequence unguarded.
    if (!isMachineWide()) return false;
    switch (::WaitForSingleObject(state_->mutex, timeoutMs)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
        return true;
    default:
        return false;
    }
}

void MachineLock::unlock() {
    if (isMachineWide()) ::ReleaseMutex(state_->mutex);
}

}  // namespace kestrune::platform
