/*
 * Keeps one export name per thread; nested marks save the name before them and restore it as they
 * end.
 */
#include "device/running_export.h"

namespace kestrune::device {
namespace {
thread_local const char *gRunningExport = nullptr;
}  // namespace

const char *runningExport() noexcept { return gRunningExport; }

RunningExport::RunningExport(const char *name) noexcept : previous_(gRunningExport) { gRunningExport = name; }

RunningExport::~RunningExport() { gRunningExport = previous_; }

}  // namespace kestrune::device
