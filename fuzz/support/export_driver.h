// The export driver: runs a sequence of the 39 exports with arguments that
// the fuzzer chooses (lengths, capacities, selectors, categories, labels,
// null or real buffers) and holds each call to the promises every export
// makes, whatever the token behind it:
//  - no crash and no exception (the sanitizers and the frame see to those);
//  - nothing written past a capacity the caller gave (guard bytes);
//  - the status is 0, one of the library's own codes, or a device status;
//  - a size query's answer is the length a real call then writes.
// Records that calls hand back (key records, cipher context holders) go into
// a pool that later calls of the same run may use, so that sequences reach
// the code behind the argument checks.
#pragma once

#include "fuzz_input.h"

#include <cstdint>
#include <functional>

namespace kestrune::fuzz {

struct DriverOptions {
    // Calls per input, at most.
    uint32_t maxCalls = 24;
    // Calls that generate RSA key pairs are slow; at most this many per input.
    uint32_t maxKeyGenerations = 1;
    // Calls that make the token hash a PIN (format, login, PIN changes) are
    // slow on a token that stretches PINs; at most this many per input.
    uint32_t maxPinCalls = 1000;
    // Run after every export (for example: no device connection left open).
    std::function<void(const char *exportName)> afterEachCall;
};

// Runs exports chosen by `input` until it is used up or maxCalls is reached.
void driveExports(FuzzInput &input, const DriverOptions &options);

// True if `status` is one an export may return: 0, a TS_E_* code (the wrong-
// PIN code with any tries count included), a device status of the 0xE010xxxx
// range, or the 1 of a failed software key generation when `allowOne`.
[[nodiscard]] bool isKnownStatus(uint32_t status, bool allowOne = false);

}  // namespace kestrune::fuzz
