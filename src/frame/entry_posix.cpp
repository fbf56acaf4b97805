// The library entry on POSIX: an ELF constructor and destructor stand where a
// Windows DLL has its process attach and detach notifications.
#include "device/device.h"
#include "frame/frame.h"

namespace {

__attribute__((constructor)) void kestruneAttach() {
    (void)kestrune::device::loadDeviceLibrary();
    kestrune::frame::onProcessAttach();
}

__attribute__((destructor)) void kestruneDetach() {
    kestrune::frame::onProcessDetach();
    kestrune::device::unloadDeviceLibrary();
}

}  // namespace
