// The shared status memory: a named block of bytes that another component of
// the token software writes, and that the library reads under a lock shared
// by every process. The library only reads it.
//
// Windows: a named mapping of the paging file and a named mutex, created by
// the first user, mapped read-only.
// POSIX: a shared memory object that only its writer creates. A reader never
// creates or maps it: each read opens it read-only, checks it, takes the
// kernel's shared file lock on it and copies the bytes with pread, so nothing
// another account controls can fault, corrupt or hang the reader, and a
// writer that starts later is found by the next read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kestrune::platform {

// Results of opening, with the values the status query relies on.
enum class StatusMemoryOpen : int {
    Ok = 0,
    NoMapping = -1,    // the memory could neither be created nor opened (POSIX: its name is malformed)
    SystemError = -2,  // it exists but the system refused it (cannot size it, or it is too small)
    NoView = -3,       // it could not be mapped
};

// Results of reading.
enum class StatusMemoryRead : int {
    Ok = 0,
    NotOpen = -1,     // the open did not complete
    OutOfRange = -2,  // offset + length beyond the memory's size
    NoMutex = -3,     // the lock was not obtained in time, failed, or (Windows) was abandoned
    Unusable = -4,    // POSIX: the object could not be opened, is not a regular object of the
                      // memory's size that only its owner can write, or gave fewer bytes than asked
};

// One named status memory and its lock. The process-wide one below uses the
// token software's names; tests make their own with private names.
class StatusMemory {
public:
    StatusMemory();
    ~StatusMemory();
    StatusMemory(const StatusMemory &) = delete;
    StatusMemory &operator=(const StatusMemory &) = delete;

    // Windows: creates the memory (`size` bytes, zero-filled) or opens it if
    // another process created it, maps it read-only and opens the mutex. A
    // mutex that cannot be opened is not an error here: every read then fails
    // at its wait.
    // POSIX: only names the memory (`mutexName` is unused: the lock is the
    // object's own); NoMapping for a name that is not one object's. Nothing
    // is created or opened until a read.
    [[nodiscard]] StatusMemoryOpen open(const std::string &memoryName, const std::string &mutexName, uint32_t size);

    // Copies `length` bytes from `offset` into `buffer` while holding the
    // lock, waiting for it at most `timeoutMs` (POSIX: the open included).
    // Windows: an abandoned mutex is released, and that read fails.
    // POSIX: where no object exists yet, `buffer` receives the zeros that a
    // new memory holds and the read succeeds. After a failed read the
    // buffer's bytes mean nothing.
    [[nodiscard]] StatusMemoryRead read(uint32_t offset, void *buffer, uint32_t length, uint32_t timeoutMs);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The process-wide status memory ("QORT KSV SHARE MEMORY" and its mutex).
// Windows: the first call opens it; every call, on any thread, returns the
// result of that one open, waiting for it if it is still under way. A failed
// open is not retried. The memory then stays open until the process ends.
// POSIX: nothing is kept between calls; answers NoMapping while the name
// setting (KESTRUNE_STATUS_MEMORY) is malformed, else Ok.
[[nodiscard]] StatusMemoryOpen openStatusMemory(uint32_t size);

// Reads from the process-wide status memory, waiting at most the status
// lock's time-out. Windows: NotOpen until openStatusMemory has succeeded.
// POSIX: each call opens, checks, locks and reads the object anew.
[[nodiscard]] StatusMemoryRead readStatusMemory(uint32_t offset, void *buffer, uint32_t length);

}  // namespace kestrune::platform
