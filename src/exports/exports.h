// The top of the library: the exception boundary that every export crosses,
// the steps that the library entry runs at attach and detach, and the one
// export whose body is the call frame alone (TS_GenRandom). Nothing below the
// exports includes this header.
#pragma once

#include <kestrune.h>

#include "device/running_export.h"

#include <cstdint>
#include <new>
#include <utility>

namespace kestrune::exports {

// Marks the export that runs on this thread for as long as it lives (the
// trace names it), and registers the exit watch again at the first export
// (see watchForProcessExit).
class ExportScope {
public:
    explicit ExportScope(const char *name) noexcept;
    ExportScope(const ExportScope &) = delete;
    ExportScope &operator=(const ExportScope &) = delete;

private:
    device::RunningExport running_;
};

// The exception boundary of every export: nothing thrown inside reaches the
// caller. Running out of memory is reported as the library reports it
// elsewhere (TS_E_BUFFER_TOO_SMALL); anything else as a device failure.
template <typename Body>
uint32_t guarded(Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return TS_E_BUFFER_TOO_SMALL;
    } catch (...) {
        return TS_E_DEVICE_FAILED;
    }
}

// The same boundary for the export named `exportName`.
template <typename Body>
uint32_t guarded(const char *exportName, Body &&body) noexcept {
    const ExportScope scope(exportName);
    return guarded(std::forward<Body>(body));
}

// Process attach and detach (the platform's library entry calls these).
void onProcessAttach();
void onProcessDetach();

// Process exit. While a process exits, its other threads go on running until
// the very end, possibly inside an export; so nothing process-wide (device
// table, trace, key table, PIN cache, locks) may be torn down then. A library
// destructor cannot tell exit from an unload by itself: watchForProcessExit
// registers an exit handler of this library that marks the exit, and which
// runs before this library's destructor at exit, but only after it at an
// unload (a library's own exit handlers run after its destructors there).
// An exit handler runs before the destructor only if it was registered after
// the process's own start-up (a library linked at start is set up before the
// dynamic loader registers its end), so the exports register again at the
// first export, which every thread inside the library has passed.
void watchForProcessExit() noexcept;
// True once the process has begun to exit (POSIX; false on Windows, whose
// entry is told so by the loader).
[[nodiscard]] bool processIsExiting() noexcept;
// Free what the library holds for the process (software keys, the cached
// PIN): for an unload, when no thread is inside the library any more.
void releaseProcessState();
// How many attaches are not yet matched by a detach (for tests).
uint32_t loadCount();

// TS_GenRandom.
[[nodiscard]] uint32_t genRandom(DataBlob *random);

}  // namespace kestrune::exports
