#include "call/call.h"
#include "common/object_paths.h"
#include "platform/no_destructor.h"

#include <mutex>

namespace kestrune::call {
namespace {

static_assert(platform::kStaticMutexSurvivesExit);

std::mutex gAppPathMutex;
constinit KSV_ObjectPath gAppPath = common::applicationPath();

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
