// Locks that keep no waiter waiting for as long as others come. A module
// lock is wanted by a few calls that change the module (a login, a key pair
// made) while other sessions search and sign without pause: with glibc's
// own locks those few could wait for ever, since std::mutex lets a thread
// that unlocks take it straight back, and std::shared_mutex lets new readers
// in ahead of a waiting writer.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kestrune::p11 {

// A mutex that serves its waiters in the order they came.
class FifoMutex {
public:
    void lock() {
        std::unique_lock guard(mutex_);
        const uint64_t ticket = next_++;
        turn_.wait(guard, [&] { return serving_ == ticket; });
    }
    void unlock() {
        {
            const std::lock_guard guard(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    uint64_t next_ = 0;
    uint64_t serving_ = 0;
};

// A reader-writer lock that lets a waiting writer in before readers that
// come after it. Not recursive: a thread that holds it shared never asks for
// it again before it lets go.
class WriterFirstSharedMutex {
public:
    WriterFirstSharedMutex() {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    ~WriterFirstSharedMutex() { pthread_rwlock_destroy(&lock_); }
    WriterFirstSharedMutex(const WriterFirstSharedMutex &) = delete;
    WriterFirstSharedMutex &operator=(const WriterFirstSharedMutex &) = delete;

    void lock() { pthread_rwlock_wrlock(&lock_); }
    bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

}  // namespace kestrune::p11
