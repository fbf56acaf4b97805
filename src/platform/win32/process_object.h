// Windows ends a process's other threads before it runs a library's
// destructors at exit, so the object may have its destructor (a PIN buffer
// then wipes itself). MinGW's std::mutex cannot be built at compile time: the
// C runtime builds the object before the library entry runs, and nothing uses
// it before that.
#pragma once

namespace kestrune::platform {

template <typename T>
class ProcessObject {
public:
    ProcessObject() = default;
    ProcessObject(const ProcessObject &) = delete;
    ProcessObject &operator=(const ProcessObject &) = delete;

    T &get() { return object_; }

private:
    T object_;
};

}  // namespace kestrune::platform
