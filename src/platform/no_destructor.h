// A process-wide object that is built on first use and never destroyed.
//
// For objects that other threads may still use while the process exits:
// static destructors run while those threads go on, and destroying a lock
// that one of them holds (or unmapping the shared memory it lives in) would
// leave other processes waiting for a holder that is gone. Whatever such an
// object must give back when the library is unloaded, its owner gives back
// explicitly.
//
// The value sits in a union, so the wrapper can be built at compile time
// (constinit) where T can: a namespace-scope object is then ready before any
// library constructor runs, whatever order the initialisers would have.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

namespace kestrune::platform {

template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    constexpr explicit NoDestructor(Args &&...args) : value_(std::forward<Args>(args)...) {}
    NoDestructor(const NoDestructor &) = delete;
    NoDestructor &operator=(const NoDestructor &) = delete;
    // Leaves value_ alive on purpose: that is the point of the wrapper.
    ~NoDestructor() {}  // NOLINT(modernize-use-equals-default): = default would destroy value_

    T &get() { return value_; }

private:
    union {
        T value_;
    };
};

// Whether a std::mutex at namespace scope stays usable while the process
// exits. On POSIX static destructors run while other threads go on, so the
// mutex must have no destructor to run; Windows ends a process's other
// threads before its libraries' destructors run, and its std::mutex has one.
#if defined(_WIN32)
inline constexpr bool kStaticMutexSurvivesExit = true;
#else
inline constexpr bool kStaticMutexSurvivesExit = std::is_trivially_destructible_v<std::mutex>;
#endif

}  // namespace kestrune::platform
