// A process-wide object that is built on first use and never destroyed.
//
// For objects that other threads may still use while the process exits:
// static destructors run while those threads go on, and destroying a lock
// that one of them holds (or unmapping the shared memory it lives in) would
// leave other processes waiting for a holder that is gone.
#pragma once

#include <new>
#include <utility>

namespace kestrune::platform {

template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    explicit NoDestructor(Args &&...args) {
        new (storage_) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor &) = delete;
    NoDestructor &operator=(const NoDestructor &) = delete;
    ~NoDestructor() = default;

    T &get() { return *std::launder(reinterpret_cast<T *>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace kestrune::platform
