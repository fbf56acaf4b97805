// The exports with fuzzer-chosen arguments on the software token, linked into
// the target. The token's store lives for the whole run, so inputs build on
// what earlier inputs left (a format, a login, containers, files). The token
// is formatted and logged in once at the start; PINs are stretched on this
// token, so an input makes at most one call that hashes a PIN.
#include "export_driver.h"
#include "fuzz_input.h"
#include "soft_token.h"

#include <kestrune.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    (void)kestrune::fuzz::useSoftToken();
    (void)TSCA_Format(1, 1);
    (void)TSCA_Login(KESTRUNE_PIN_USER, "123456");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)kestrune::fuzz::useSoftToken();
    kestrune::fuzz::FuzzInput input(data, size);
    kestrune::fuzz::DriverOptions options;
    options.maxCalls = 16;
    options.maxPinCalls = 1;
    kestrune::fuzz::driveExports(input, options);
    return 0;
}
