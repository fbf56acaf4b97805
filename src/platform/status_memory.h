// The shared status memory: a named block of bytes that another component of
// the token software writes, and that the library reads under a named mutex
// shared by every process. The library only reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kestrune::platform {

// Results of opening, with the values the status query relies on.
enum class StatusMemoryOpen : int {
    Ok = 0,
    NoMapping = -1,    // the memory could neither be created nor opened
    SystemError = -2,  // it exists but the system refused it (cannot size it, or it is too small)
    NoView = -3,       // it could not be mapped
};

// Results of reading.
enum class StatusMemoryRead : int {
    Ok = 0,
    NotOpen = -1,     // the open did not complete
    OutOfRange = -2,  // offset + length beyond the memory's size
    NoMutex = -3,     // the mutex was not obtained in time, failed, or was abandoned
};

// One view of a named status memory and its mutex. The process-wide one
// below uses the token software's names; tests make their own with private
// names.
class StatusMemory {
public:
    StatusMemory();
    ~StatusMemory();
    StatusMemory(const StatusMemory &) = delete;
    StatusMemory &operator=(const StatusMemory &) = delete;

    // Creates the memory (`size` bytes, zero-filled) or opens it if another
    // process created it, maps it read-only and opens the mutex. A mutex that
    // cannot be opened is not an error here: every read then fails at its wait.
    [[nodiscard]] StatusMemoryOpen open(const std::string &memoryName, const std::string &mutexName, uint32_t size);

    // Copies `length` bytes from `offset` into `buffer` while holding the
    // mutex, waiting for it at most `timeoutMs`. An abandoned mutex is made
    // consistent and released, and that read fails.
    [[nodiscard]] StatusMemoryRead read(uint32_t offset, void *buffer, uint32_t length, uint32_t timeoutMs);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The process-wide status memory ("QORT KSV SHARE MEMORY" and its mutex).
// The first call opens it; every call, on any thread, returns the result of
// that one open, waiting for it if it is still under way. A failed open is
// not retried. The memory then stays open until the process ends.
[[nodiscard]] StatusMemoryOpen openStatusMemory(uint32_t size);

// Reads from the process-wide status memory, waiting at most the status
// mutex's time-out. NotOpen until openStatusMemory has succeeded.
[[nodiscard]] StatusMemoryRead readStatusMemory(uint32_t offset, void *buffer, uint32_t length);

}  // namespace kestrune::platform
