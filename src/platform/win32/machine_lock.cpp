// MachineLock on Windows: a named mutex. A holder that ends releases it to
// the next waiter (WAIT_ABANDONED), so a crashed process never wedges others.
#include "platform/machine_lock.h"

#include "platform/win32/shared_object_security.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace kestrune::platform {

struct MachineLock::State {
    std::string name;
    std::once_flag opened;
    HANDLE mutex = nullptr;
    // Used only when the named mutex cannot be opened: a lock for this
    // process's threads alone.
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

MachineLock::MachineLock(const char *name) : state_(std::make_unique<State>()) { state_->name = name; }

MachineLock::~MachineLock() {
    if (state_->mutex != nullptr) ::CloseHandle(state_->mutex);
}

bool MachineLock::isMachineWide() const {
    State &state = *state_;
    std::call_once(state.opened, [&state] {
        SharedObjectSecurity security;
        state.mutex = ::CreateMutexA(security.attributes(), FALSE, state.name.c_str());
        if (state.mutex == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED)
            state.mutex = ::OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, state.name.c_str());
    });
    return state.mutex != nullptr;
}

bool MachineLock::lock(uint32_t timeoutMs) {
    if (!isMachineWide()) return state_->lockLocal(timeoutMs);
    switch (::WaitForSingleObject(state_->mutex, timeoutMs)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
        return true;
    default:
        return false;
    }
}

void MachineLock::unlock() {
    if (isMachineWide()) {
        ::ReleaseMutex(state_->mutex);
    } else {
        state_->unlockLocal();
    }
}

}  // namespace kestrune::platform
