#include "admin/admin.h"
#include "device/device.h"
#include "exports/exports.h"
#include "keys/keys.h"
#include "platform/no_destructor.h"
#include "platform/platform.h"

#include <atomic>
#include <mutex>

namespace kestrune::exports {
namespace {

// Locks live as long as the process: none has a destructor to run at exit.
static_assert(platform::kStaticMutexSurvivesExit);

// The loader serialises attach and detach; the mutex keeps that true for the
// tests that drive these steps by hand from several threads.
std::mutex gLifecycleMutex;
uint32_t gLoadCount = 0;

std::atomic<bool> gProcessExiting{false};

void markProcessExiting() { gProcessExiting.store(true); }

}  // namespace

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

void watchForProcessExit() noexcept {
    // A handler that cannot be registered leaves the destructor to tear down
    // at exit, as it did before there was a watch: nothing better is possible.
    platform::callAtProcessExit(markProcessExiting);
}

bool processIsExiting() noexcept { return gProcessExiting.load(); }

void releaseProcessState() {
    keys::releaseSoftPublicKeys();
    admin::clearPinCache();
}

}  // namespace kestrune::exports
