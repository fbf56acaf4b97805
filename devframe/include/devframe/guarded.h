// The exception boundary of every export of a device library.
#pragma once

#include <ksv_api.h>

#include <cstdint>
#include <new>

namespace kestrune::devframe {

// Runs an export's call so that no exception leaves it. Running out of
// memory is KSV_E_NO_MEMORY. Any other exception is a fault inside the
// device library that its own statuses do not name (never the caller's
// data, which every operation checks first): KSV_E_STORE, what a device
// answers when what holds the token (a store, a module) failed it.
template <typename Call>
uint32_t guarded(Call &&call) noexcept {
    try {
        return call();
    } catch (const std::bad_alloc &) {
        return KSV_E_NO_MEMORY;
    } catch (...) {
        return KSV_E_STORE;
    }
}

}  // namespace kestrune::devframe
