// The opening that every operation on a connection shares.
#pragma once

#include <ksv_api.h>

#include <cstdint>

namespace kestrune::devframe {

// Runs `body` under the device's hold `run` (the device's own lock, which
// hands `body` the device's state) once `handle` is found to name a
// connection: the connection is looked up before any other argument, so a
// call on no connection answers the device's refusal of the handle whatever
// else it passes. The device's checkConnection(state, handle) does the
// looking up.
template <typename Run, typename Body>
uint32_t onConnection(Run &&run, uint32_t handle, Body &&body) {
    return run([&](auto &state) -> uint32_t {
        if (const uint32_t status = checkConnection(state, handle); status != KSV_OK) return status;
        return body(state);
    });
}

}  // namespace kestrune::devframe
