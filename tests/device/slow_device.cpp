// A device library of the tests' own whose KSV_GenRandom takes its time: it
// holds each call for KSV_SLOW_HOLD_MS milliseconds (read at KSV_Initialize,
// default 1) inside its own code before it fills the buffer, so that a test
// can have a thread inside the device while the library is unloaded or the
// process exits. Connect, Disconnect and Finalize answer at once; every other
// operation is missing, as a device library may leave it.
#include <ksv_api.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

std::atomic<long> gHoldMs{1};

}  // namespace

extern "C" {

KSV_EXPORT uint32_t KSV_CALL KSV_Initialize(uint32_t) {
    if (const char *hold = std::getenv("KSV_SLOW_HOLD_MS")) gHoldMs.store(std::strtol(hold, nullptr, 10));
    return KSV_OK;
}

KSV_EXPORT uint32_t KSV_CALL KSV_Finalize(void) { return KSV_OK; }

KSV_EXPORT uint32_t KSV_CALL KSV_Connect(uint32_t, uint32_t *handle) {
    if (!handle) return KSV_E_BAD_ARGUMENT;
    *handle = 1;
    return KSV_OK;
}

KSV_EXPORT uint32_t KSV_CALL KSV_Disconnect(uint32_t, uint32_t) { return KSV_OK; }

KSV_EXPORT uint32_t KSV_CALL KSV_GenRandom(uint32_t, uint8_t *buf, uint32_t len) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gHoldMs.load()));
    if (!buf) return KSV_E_BAD_ARGUMENT;
    std::memset(buf, 0xA5, len);
    return KSV_OK;
}

}  // extern "C"
