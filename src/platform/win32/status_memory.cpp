// The status memory on Windows: a named mapping of the paging file, read
// through a read-only view, and a named mutex, both with the explicit access
// list of SharedObjectSecurity.
#include "platform/status_memory.h"

#include "platform/win32/shared_object_security.h"
#include "platform/win32/status_memory_names.h"

#include <windows.h>

#include <cstring>
#include <memory>

namespace kestrune::platform {
namespace {

// The memory and the descriptor it was created with live as long as the
// process, as the mapping's other users expect.
SharedObjectSecurity &sharedSecurity() {
    static SharedObjectSecurity *const security = std::make_unique<SharedObjectSecurity>().release();
    return *security;
}

// Creates the mapping, or opens the one that another process created. An
// object that another account created and only lets us read is opened for
// reading alone. Leaves GetLastError as the creating call set it.
HANDLE createOrOpenMapping(const std::string &name, uint32_t size) {
    HANDLE mapping = ::CreateFileMappingA(INVALID_HANDLE_VALUE, sharedSecurity().attributes(), PAGE_READWRITE, 0,
                                          size, name.c_str());
    if (mapping == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED) {
        mapping = ::OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
        if (mapping != nullptr) ::SetLastError(ERROR_ALREADY_EXISTS);
    }
    return mapping;
}

HANDLE createOrOpenMutex(const std::string &name) {
    HANDLE mutex = ::CreateMutexA(sharedSecurity().attributes(), FALSE, name.c_str());
    if (mutex == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED)
        mutex = ::OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
    return mutex;
}

}  // namespace

struct StatusMemory::State {
    HANDLE mapping = nullptr;
    const uint8_t *view = nullptr;
    HANDLE mutex = nullptr;
    uint32_t size = 0;
};

StatusMemory::StatusMemory() : state_(std::make_unique<State>()) {}

StatusMemory::~StatusMemory() {
    if (state_->view != nullptr) ::UnmapViewOfFile(state_->view);
    if (state_->mapping != nullptr) ::CloseHandle(state_->mapping);
    if (state_->mutex != nullptr) ::CloseHandle(state_->mutex);
}

StatusMemoryOpen StatusMemory::open(const std::string &memoryName, const std::string &mutexName, uint32_t size) {
    state_->size = size;
    HANDLE mapping = createOrOpenMapping(memoryName, size);
    if (mapping == nullptr) return StatusMemoryOpen::NoMapping;
    const DWORD error = ::GetLastError();
    if (error != ERROR_SUCCESS && error != ERROR_ALREADY_EXISTS) {
        ::CloseHandle(mapping);
        return StatusMemoryOpen::SystemError;
    }
    // The library only reads: a read-only view, whatever the mapping allows.
    // A mapping that another process made smaller than `size` cannot be
    // viewed at that size, and is refused here.
    void *view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
    if (view == nullptr) {
        ::CloseHandle(mapping);
        return StatusMemoryOpen::NoView;
    }
    state_->mapping = mapping;
    state_->view = static_cast<const uint8_t *>(view);
    // Not checked on purpose: without the mutex every read fails at its wait.
    state_->mutex = createOrOpenMutex(mutexName);
    return StatusMemoryOpen::Ok;
}

StatusMemoryRead StatusMemory::read(uint32_t offset, void *buffer, uint32_t length, uint32_t timeoutMs) {
    if (state_->mapping == nullptr || state_->view == nullptr) return StatusMemoryRead::NotOpen;
    if (uint64_t{offset} + length > state_->size) return StatusMemoryRead::OutOfRange;
    if (state_->mutex == nullptr) return StatusMemoryRead::NoMutex;
    switch (::WaitForSingleObject(state_->mutex, timeoutMs)) {
    case WAIT_OBJECT_0:
        if (length != 0) std::memcpy(buffer, state_->view + offset, length);
        ::ReleaseMutex(state_->mutex);
        return StatusMemoryRead::Ok;
    case WAIT_ABANDONED:
        // The wait made this thread the owner of a mutex whose last owner
        // ended holding it, perhaps halfway through a write: let it go, and
        // do not trust the bytes this time.
        ::ReleaseMutex(state_->mutex);
        return StatusMemoryRead::NoMutex;
    default:
        return StatusMemoryRead::NoMutex;
    }
}

}  // namespace kestrune::platform
