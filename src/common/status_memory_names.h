// Where the token's shared status record lives on POSIX, and how it is
// guarded. Only its writer creates the object (owner-writable,
// world-readable, zero-filled); readers open it read-only and never map it.
// The object itself carries the lock: readers take flock shared, the writer
// exclusive, so no memory that others could write holds any lock state.
//
// In the kit because the reader (the library) and the writer (ksv-soft) must
// agree on every one of these. POSIX only.
#pragma once

#if !defined(_WIN32)

#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace kestrune::common {

inline constexpr const char *kStatusMemoryName = "/QORT KSV SHARE MEMORY";
// Unused on POSIX, kept for the shared interface: the lock is the object's own.
inline constexpr const char *kStatusMutexName = "/QORT MutexName";
inline constexpr uint32_t kStatusMemorySize = 1024;
inline constexpr mode_t kStatusMemoryMode = 0644;
// How long a status query may take to open and lock the memory.
inline constexpr uint32_t kStatusMutexWaitMs = 1000;

// Names another status memory than the token software's own, for a private
// writer and its readers (tests, a second token). Read by the library and by
// ksv-soft alike.
inline constexpr const char *kStatusMemorySetting = "KESTRUNE_STATUS_MEMORY";

// A name that shm_open takes as one object: a slash, then up to NAME_MAX
// bytes of which none is a slash (and not "." or "..").
[[nodiscard]] inline bool isStatusMemoryName(const std::string &name) {
    if (name.size() < 2 || name.size() > 1 + NAME_MAX || name[0] != '/') return false;
    if (name.find('/', 1) != std::string::npos || name.find('\0') != std::string::npos) return false;
    return name != "/." && name != "/..";
}

// The status memory's name: the setting when it is set, else the token
// software's own name. nullopt for a malformed setting, which is refused
// rather than replaced by the default. Like every setting, it reads as unset
// in a setuid or file-capability program.
[[nodiscard]] inline std::optional<std::string> statusMemoryName() {
    const char *setting = ::secure_getenv(kStatusMemorySetting);  // NOLINT(concurrency-mt-unsafe)
    if (setting == nullptr) return std::string(kStatusMemoryName);
    std::string name(setting);
    if (!isStatusMemoryName(name)) return std::nullopt;
    return name;
}

}  // namespace kestrune::common

#endif
