#include "exports/exports.h"

#include <atomic>

namespace kestrune::exports {
namespace {

// The first export registers the exit watch again: by then the process has
// started (see watchForProcessExit).
std::atomic<bool> gWatchedFromAnExport{false};

void watchFromTheFirstExport() noexcept {
    if (gWatchedFromAnExport.load(std::memory_order_acquire)) return;
    if (!gWatchedFromAnExport.exchange(true, std::memory_order_acq_rel)) watchForProcessExit();
}

// Runs before the scope's name is set, as it always has: the watch is in
// place before the body of the first export runs.
const char *watchedFirst(const char *name) noexcept {
    watchFromTheFirstExport();
    return name;
}

}  // namespace

ExportScope::ExportScope(const char *name) noexcept : running_(watchedFirst(name)) {}

}  // namespace kestrune::exports
