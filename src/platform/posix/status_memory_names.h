// Where the token's shared status record lives on POSIX. The token's status
// writer creates the memory owner-writable and world-readable; readers map it
// read-only. The mutex object is world-writable because every reader locks it.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace kestrune::platform {

inline constexpr const char *kStatusMemoryName = "/QORT KSV SHARE MEMORY";
inline constexpr const char *kStatusMutexName = "/QORT MutexName";
inline constexpr uint32_t kStatusMemorySize = 1024;
inline constexpr mode_t kStatusMemoryMode = 0644;
inline constexpr mode_t kStatusMutexMode = 0666;
// How long a status query waits for the mutex.
inline constexpr uint32_t kStatusMutexWaitMs = 1000;

}  // namespace kestrune::platform
