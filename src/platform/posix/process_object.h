// POSIX runs static destructors while other threads go on: the object is
// never destroyed (what it holds, an unload gives back explicitly), and it is
// built at compile time, so that it is ready before any library constructor
// runs, whatever order the initialisers would have.
#pragma once

#include "platform/no_destructor.h"

namespace kestrune::platform {

template <typename T>
class ProcessObject {
public:
    // consteval: a namespace-scope ProcessObject is constant-initialised, or
    // the build fails.
    consteval ProcessObject() {}
    ProcessObject(const ProcessObject &) = delete;
    ProcessObject &operator=(const ProcessObject &) = delete;

    T &get() { return object_.get(); }

private:
    NoDestructor<T> object_;
};

}  // namespace kestrune::platform
