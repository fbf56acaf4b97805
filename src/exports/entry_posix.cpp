// The library entry on POSIX: an ELF constructor and destructor stand where a
// Windows DLL has its process attach and detach notifications.
//
// The destructor runs at two moments that look alike from inside: when the
// process exits and when a dlclose unloads the library. At exit, other
// threads may still be inside an export, so it leaves everything in place
// (the system takes it with the process), as the Windows entry does when the
// loader says the process is ending. At an unload, no thread may be inside
// (the caller is done with the library): it finalises the device, unloads it
// and frees what the library held.
#include "device/device.h"
#include "exports/exports.h"

namespace {

__attribute__((constructor)) void kestruneAttach() {
    kestrune::exports::watchForProcessExit();
    (void)kestrune::device::loadDeviceLibrary();
    kestrune::exports::onProcessAttach();
}

__attribute__((destructor)) void kestruneDetach() {
    if (kestrune::exports::processIsExiting()) return;
    kestrune::exports::onProcessDetach();
    // A device call that is somehow still running keeps the device library;
    // what this library holds can go either way, nothing of the device's
    // points into it.
    (void)kestrune::device::unloadDeviceLibrary();
    kestrune::exports::releaseProcessState();
}

}  // namespace
