// The process-wide status memory.
//
// Windows: opened once, by whichever thread asks first, and published to
// readers only when it is complete.
// POSIX: nothing process-wide at all. Every read opens the object itself, so
// no thread can see a half-filled handle, no wait happens inside a one-time
// initialisation that other threads would queue behind, and a memory that a
// writer creates after the first query is found by the next one.
#include "platform/status_memory.h"

#if defined(_WIN32)
#include "platform/win32/status_memory_names.h"
#else
#include "platform/posix/status_memory_names.h"
#endif

#include <atomic>
#include <memory>
#include <mutex>

namespace kestrune::platform {

#if defined(_WIN32)

namespace {

std::once_flag gOpenOnce;
StatusMemoryOpen gOpenResult = StatusMemoryOpen::NoMapping;
// Published only once the open has succeeded and every field is filled, so
// that no thread reads through a half-opened memory.
std::atomic<StatusMemory *> gOpened{nullptr};

// Never destroyed: the view stays mapped until the process ends, also for
// threads that are still reading while the process exits.
StatusMemory &processMemory() {
    static StatusMemory *const memory = std::make_unique<StatusMemory>().release();
    return *memory;
}

}  // namespace

StatusMemoryOpen openStatusMemory(uint32_t size) {
    std::call_once(gOpenOnce, [size] {
        StatusMemory &memory = processMemory();
        gOpenResult = memory.open(kStatusMemoryName, kStatusMutexName, size);
        if (gOpenResult == StatusMemoryOpen::Ok) gOpened.store(&memory, std::memory_order_release);
    });
    return gOpenResult;
}

StatusMemoryRead readStatusMemory(uint32_t offset, void *buffer, uint32_t length) {
    StatusMemory *memory = gOpened.load(std::memory_order_acquire);
    if (memory == nullptr) return StatusMemoryRead::NotOpen;
    return memory->read(offset, buffer, length, kStatusMutexWaitMs);
}

#else

StatusMemoryOpen openStatusMemory(uint32_t /*size*/) {
    return statusMemoryName() ? StatusMemoryOpen::Ok : StatusMemoryOpen::NoMapping;
}

StatusMemoryRead readStatusMemory(uint32_t offset, void *buffer, uint32_t length) {
    const std::optional<std::string> name = statusMemoryName();
    if (!name) return StatusMemoryRead::NotOpen;
    StatusMemory memory;
    if (memory.open(*name, kStatusMutexName, kStatusMemorySize) != StatusMemoryOpen::Ok)
        return StatusMemoryRead::NotOpen;
    return memory.read(offset, buffer, length, kStatusMutexWaitMs);
}

#endif

}  // namespace kestrune::platform
