// The process-wide status memory: opened once, by whichever thread asks first,
// and published to readers only when it is complete.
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

}  // namespace kestrune::platform
