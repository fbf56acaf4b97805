// Security attributes for the named objects that the library shares with
// other processes (the status memory, its mutex, the machine-wide locks).
//
// Every account may open, read and wait on such an object; only the account
// that created it and the administrators may change it. An object that
// another account created is opened with the read and wait rights alone.
#pragma once

#include <windows.h>

namespace kestrune::platform {

// Rights that every account gets: read the memory, wait on and release the
// mutex, read the descriptor.
inline constexpr DWORD kSharedReadRights = READ_CONTROL | SYNCHRONIZE | FILE_MAP_READ | MUTEX_MODIFY_STATE;

class SharedObjectSecurity {
public:
    SharedObjectSecurity();
    ~SharedObjectSecurity();
    SharedObjectSecurity(const SharedObjectSecurity &) = delete;
    SharedObjectSecurity &operator=(const SharedObjectSecurity &) = delete;

    // Null if the descriptor could not be built; the objects are then
    // created with the system's default rights, which are narrower.
    [[nodiscard]] SECURITY_ATTRIBUTES *attributes() { return descriptor_ ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace kestrune::platform
