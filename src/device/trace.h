// A device-call trace for diagnosing applications: a decorator on the device
// table that forwards every KSV_* call unchanged and then writes one line
// about it to a file.
//
// Each line holds the time the call returned, the process and thread, the
// export that made the call (or "-" outside one, as at attach), the
// operation with its arguments, the outputs it produced, the status by name
// and the time the device took:
//
//   2026-12-22T05:40:01.123456Z P:812 T:812 TSCA_Login | KSV_Login(handle=1,
//       app=00030000000000000000000000000000:2, pinType=1, pin=[6 bytes]) | KSV_OK | 41 us
//
// (one line in the file). No buffer's contents are ever written: PINs, key
// material, plaintext and ciphertext appear only as their lengths. Only
// object paths, container and application names and numbers are shown.
//
// Tracing is off unless KESTRUNE_TRACE names a file; then the loader installs
// the tracing table over the loaded one. Off, the loaded table is installed
// as it is, so an untraced call costs nothing extra.
#pragma once

#include "device/device.h"

#include <string>

namespace kestrune::device::trace {

// The table to install for `lower`: `lower` itself unless KESTRUNE_TRACE names
// a file that can be opened, else the tracing table over `lower`.
const DeviceTable *decorate(const DeviceTable *lower);

// Start tracing the calls made through the returned table into `file`
// (appended to, created 0600, never through a symbolic link) and forward them
// to `lower`, which must outlive the trace. One trace exists at a time: a new
// start replaces the previous one. Returns nullptr, and leaves any previous
// trace as it was, if the file cannot be opened.
const DeviceTable *start(const DeviceTable &lower, const std::string &file);

// End the trace and close its file. The tracing table must no longer be
// installed when this is called.
void stop();

}  // namespace kestrune::device::trace
