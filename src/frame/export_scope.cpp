#include "frame/frame.h"

namespace kestrune::frame {
namespace {
thread_local const char *runningExport = nullptr;
}

const char *currentExport() noexcept { return runningExport; }

ExportScope::ExportScope(const char *name) noexcept : previous_(runningExport) { runningExport = name; }

ExportScope::~ExportScope() { runningExport = previous_; }

}  // namespace kestrune::frame
