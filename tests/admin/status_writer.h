// Test stand-ins for the component that writes the shared status memory:
// a writer that sets bytes under the mutex, and a child process that holds
// the mutex for a while or until it is killed.
#pragma once

#include "platform/posix/named_mutex.h"
#include "platform/posix/status_memory_names.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrune::testing {

struct StatusNames {
    std::string memory = platform::kStatusMemoryName;
    std::string mutex = platform::kStatusMutexName;
};

// Names of this process's own, for tests that must not meet anyone else's memory.
inline StatusNames privateStatusNames(const std::string &tag) {
    const std::string stem = "/kestrune-test-" + std::to_string(::getpid()) + "-" + tag;
    return {stem + "-memory", stem + "-mutex"};
}

inline void removeStatusObjects(const StatusNames &names) {
    ::shm_unlink(names.memory.c_str());
    ::shm_unlink(names.mutex.c_str());
}

// Opens (or creates) the memory for writing and writes bytes under the mutex.
class StatusWriter {
public:
    explicit StatusWriter(const StatusNames &names = {}, uint32_t size = platform::kStatusMemorySize) : size_(size) {
        const int fd = ::shm_open(names.memory.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, platform::kStatusMemoryMode);
        if (fd < 0) throw std::runtime_error("status writer: cannot open the memory");
        struct stat st {};
        if (::fstat(fd, &st) != 0 || (st.st_size < static_cast<off_t>(size) && ::ftruncate(fd, size) != 0)) {
            ::close(fd);
            throw std::runtime_error("status writer: cannot size the memory");
        }
        void *view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (view == MAP_FAILED) throw std::runtime_error("status writer: cannot map the memory");
        view_ = static_cast<uint8_t *>(view);
        if (!mutex_.open(names.mutex, platform::kStatusMutexMode)) {
            throw std::runtime_error("status writer: cannot open the mutex");
        }
    }
    ~StatusWriter() { ::munmap(view_, size_); }
    StatusWriter(const StatusWriter &) = delete;
    StatusWriter &operator=(const StatusWriter &) = delete;

    void write(uint32_t offset, uint8_t value) {
        const platform::LockResult locked = mutex_.lock(5000);
        if (locked != platform::LockResult::Locked && locked != platform::LockResult::Abandoned) {
            throw std::runtime_error("status writer: mutex not obtained");
        }
        view_[offset] = value;
        mutex_.unlock();
    }

private:
    uint8_t *view_ = nullptr;
    uint32_t size_;
    platform::NamedMutex mutex_;
};

// A child process that takes the mutex, says so, holds it for `holdMs`
// (forever if 0) and lets go. kill() ends it while it holds the mutex, which
// leaves the mutex abandoned.
class MutexHolder {
public:
    MutexHolder(const StatusNames &names, uint32_t holdMs) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("mutex holder: no pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("mutex holder: cannot fork");
        if (pid_ == 0) {
            ::close(ready[0]);
            platform::NamedMutex mutex;
            if (!mutex.open(names.mutex, platform::kStatusMutexMode)) ::_exit(2);
            const platform::LockResult locked = mutex.lock(5000);
            if (locked != platform::LockResult::Locked && locked != platform::LockResult::Abandoned) ::_exit(3);
            const char byte = 'L';
            if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
            if (holdMs == 0) {
                for (;;) ::pause();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
            mutex.unlock();
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        const ssize_t got = ::read(ready[0], &byte, 1);
        ::close(ready[0]);
        if (got != 1) {
            finish();
            throw std::runtime_error("mutex holder: the child did not take the mutex");
        }
    }
    ~MutexHolder() {
        if (pid_ > 0) kill();
    }
    MutexHolder(const MutexHolder &) = delete;
    MutexHolder &operator=(const MutexHolder &) = delete;

    // Ends the child at once, mutex held or not.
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
