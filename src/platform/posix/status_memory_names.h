// Where the status memory lives on POSIX and how it is guarded, as the
// platform reads it. The facts are the kit's, shared with the memory's
// writer (ksv-soft).
#pragma once

#include "common/status_memory_names.h"

namespace kestrune::platform {

using common::isStatusMemoryName;
using common::kStatusMemoryMode;
using common::kStatusMemoryName;
using common::kStatusMemorySetting;
using common::kStatusMemorySize;
using common::kStatusMutexName;
using common::kStatusMutexWaitMs;
using common::statusMemoryName;

}  // namespace kestrune::platform
