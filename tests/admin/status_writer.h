// Test stand-ins for the component that writes the shared status memory: a
// writer that sets bytes under the object's lock (the code ksv-soft runs),
// a child process that holds the lock for a while or until it is killed, and
// private memory names so that no test meets the machine's own memory.
#pragma once

#include "platform/posix/kernel_lock.h"
#include "platform/posix/status_memory_names.h"
#include "status_memory_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrune::testing {

struct StatusNames {
    std::string memory = platform::kStatusMemoryName;
};

// A name of this process's own, for tests that must not meet anyone else's memory.
inline StatusNames privateStatusNames(const std::string &tag) {
    return {"/kestrune-test-" + std::to_string(::getpid()) + "-" + tag};
}

inline void removeStatusObjects(const StatusNames &names) { ::shm_unlink(names.memory.c_str()); }

// Whether an object of that name exists (whatever it is).
inline bool statusObjectExists(const StatusNames &names) {
    struct stat st {};
    return ::lstat(("/dev/shm" + names.memory).c_str(), &st) == 0;
}

// Points the library and ksv-soft (which inherits the environment) at a
// private memory for as long as it lives, and removes that memory afterwards.
class PrivateStatusMemory {
public:
    explicit PrivateStatusMemory(const std::string &tag) : names_(privateStatusNames(tag)) {
        removeStatusObjects(names_);
        ::setenv(platform::kStatusMemorySetting, names_.memory.c_str(), 1);
    }
    ~PrivateStatusMemory() {
        ::unsetenv(platform::kStatusMemorySetting);
        removeStatusObjects(names_);
    }
    PrivateStatusMemory(const PrivateStatusMemory &) = delete;
    PrivateStatusMemory &operator=(const PrivateStatusMemory &) = delete;

    [[nodiscard]] const StatusNames &names() const { return names_; }

private:
    StatusNames names_;
};

// Opens (or creates) the memory for writing and writes bytes under its lock.
class StatusWriter {
public:
    explicit StatusWriter(const StatusNames &names) {
        std::string why;
        if (!writer_.open(names.memory, why)) throw std::runtime_error("status writer: " + why);
    }

    void write(uint32_t offset, uint8_t value) {
        std::string why;
        if (!writer_.lock(5000, why)) throw std::runtime_error("status writer: " + why);
        const bool written = writer_.write(offset, &value, 1);
        writer_.unlock();
        if (!written) throw std::runtime_error("status writer: write failed");
    }

private:
    ksvsoft::StatusMemoryWriter writer_;
};

// A child process that takes the memory's lock exclusively, says so, holds it
// for `holdMs` (forever if 0) and lets go. kill() ends it while it holds the lock.
class LockHolder {
public:
    LockHolder(const StatusNames &names, uint32_t holdMs) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("lock holder: no pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("lock holder: cannot fork");
        if (pid_ == 0) {
            ::close(ready[0]);
            ksvsoft::StatusMemoryWriter writer;
            std::string why;
            if (!writer.open(names.memory, why) || !writer.lock(5000, why)) ::_exit(3);
            const char byte = 'L';
            if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
            if (holdMs == 0) {
                for (;;) ::pause();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
            writer.unlock();
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        const ssize_t got = ::read(ready[0], &byte, 1);
        ::close(ready[0]);
        if (got != 1) {
            finish();
            throw std::runtime_error("lock holder: the child did not take the lock");
        }
    }
    ~LockHolder() {
        if (pid_ > 0) kill();
    }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    // Ends the child at once, lock held or not.
    void kill() {
        ::kill(pid_, SIGKILL);
        finish();
    }
    // Waits until the child has let go and ended; returns its exit code.
    int wait() { return finish(); }

private:
    int finish() {
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid_ = -1;
};

}  // namespace kestrune::testing
