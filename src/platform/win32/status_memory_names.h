// The names of the token software's status memory and its mutex on Windows.
#pragma once

#include <cstdint>

namespace kestrune::platform {

inline constexpr const char *kStatusMemoryName = "QORT KSV SHARE MEMORY";
inline constexpr const char *kStatusMutexName = "QORT MutexName";
inline constexpr uint32_t kStatusMemorySize = 1024;
// How long a status query waits for the mutex.
inline constexpr uint32_t kStatusMutexWaitMs = 1000;

}  // namespace kestrune::platform
