// A subsystem's process-wide object (the PIN cache, the software key table)
// that other threads may still use while the process exits. Its form is the
// operating system's: the object is reached with get() either way.
#pragma once

#if defined(_WIN32)
#include "platform/win32/process_object.h"
#else
#include "platform/posix/process_object.h"
#endif
