// The software token linked into a fuzz target: its KSV_* operations go into
// the library's device table directly, with no dynamic loading, so that the
// fuzzer sees the coverage of both sides of the seam.
#pragma once

#include <string>

namespace kestrune::fuzz {

// Once per process: creates a store folder of its own (in /dev/shm when it is
// there, so that the store's syncs cost little), points KSV_SOFT_STORE at it,
// installs the software token as the device table and runs the library's
// attach step. Returns the store's file name.
std::string useSoftToken();

}  // namespace kestrune::fuzz
