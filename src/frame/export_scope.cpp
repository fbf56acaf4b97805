#include "frame/frame.h"

#include <atomic>

namespace kestrune::frame {
namespace {
thread_local const char *runningExport = nullptr;

// The first export registers the exit watch again: by then the process has
// started (see watchForProcessExit).
std::atomic<bool> gWatchedFromAnExport{false};

void watchFromTheFirstExport() noexcept {
    if (gWatchedFromAnExport.load(std::memory_order_acquire)) return;
    if (!gWatchedFromAnExport.exchange(true, std::memory_order_acq_rel)) watchForProcessExit();
}
}  // namespace

const char *currentExport() noexcept { return runningExport; }

ExportScope::ExportScope(const char *name) noexcept : previous_(runningExport) {
    watchFromTheFirstExport();
    runningExport = name;
}

ExportScope::~ExportScope() { runningExport = previous_; }

}  // namespace kestrune::frame
