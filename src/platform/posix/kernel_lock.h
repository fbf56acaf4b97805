// The kernel's file locks, as the platform uses them (machine lock, status
// memory). They are the kit's: the status memory's writer, outside the
// library, takes the very same locks.
#pragma once

#include "common/kernel_lock.h"

namespace kestrune::platform {

using common::deadlineAfter;
using common::KernelLock;
using common::lockBefore;
using common::MonotonicClock;
using common::ScopedFd;

}  // namespace kestrune::platform
