/*
 * Keeps the process-wide application path behind one mutex. Reader and writer exchange whole
 * copies under the lock, so no reference to the shared object escapes.
 */
#include "call/call.h"
#include "platform/no_destructor.h"

#include <mutex>

namespace kestrune::call {
namespace {

static_assert(platform::kStaticMutexSurvivesExit);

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

}  // namespace kestrune::call
