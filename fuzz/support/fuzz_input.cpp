/*
 * Prints a failed check to stderr, then aborts the process.
 */
#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>

namespace kestrune::fuzz {

void fail(const char *what) {
    std::fprintf(stderr, "kestrune fuzz check failed: %s\n", what);
    // abort() need not flush open streams.
    std::fflush(stderr);
    std::abort();
}

}  // namespace kestrune::fuzz
