#include "admin/admin.h"
#include "device/device.h"
#include "frame/frame.h"

#include <mutex>

namespace kestrune::frame {
namespace {

// The loader serialises attach and detach; the mutex keeps that true for the
// tests that drive these steps by hand from several threads.
std::mutex gLifecycleMutex;
uint32_t gLoadCount = 0;

std::mutex gAppPathMutex;
KSV_ObjectPath gAppPath{{0x00, 0x03}, 2};

}  // namespace

KSV_ObjectPath appPath() {
    std::lock_guard lock(gAppPathMutex);
    return gAppPath;
}

void setAppPath(const KSV_ObjectPath &path) {
    std::lock_guard lock(gAppPathMutex);
    gAppPath = path;
}

void onProcessAttach() {
    std::lock_guard lock(gLifecycleMutex);
    admin::clearPinCache();
    if (gLoadCount == 0) {
        // A load whose initialisation failed still succeeds: the exports then
        // report whatever KSV_Connect answers.
        (void)device::table().initialize(0);
    }
    ++gLoadCount;
}

void onProcessDetach() {
    std::lock_guard lock(gLifecycleMutex);
    if (gLoadCount == 0) return;
    if (--gLoadCount == 0) (void)device::table().finalize();
}

uint32_t loadCount() {
    std::lock_guard lock(gLifecycleMutex);
    return gLoadCount;
}

}  // namespace kestrune::frame
