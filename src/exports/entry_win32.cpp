// The library entry on Windows: the loader's process attach and detach
// notifications run the library's start and stop steps.
#include "device/device.h"
#include "exports/exports.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        (void)::DisableThreadLibraryCalls(instance);
        (void)kestrune::device::loadDeviceLibrary();
        kestrune::exports::onProcessAttach();
        break;
    case DLL_PROCESS_DETACH:
        kestrune::exports::onProcessDetach();
        // At process exit (reserved non-null) the system unloads every
        // library itself; only an explicit FreeLibrary lets go of ours.
        if (reserved == nullptr) kestrune::device::unloadDeviceLibrary();
        break;
    default:
        break;
    }
    return TRUE;
}
