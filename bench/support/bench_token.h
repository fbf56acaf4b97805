// What every benchmark program shares: a software token of its own in a
// temporary folder, formatted and with the user logged in, and the key
// records that the RSA benchmarks sign and decrypt with.
#pragma once

#include <kestrune.h>

#include <array>
#include <cstdint>
#include <string>

namespace kestrune::bench {

// Points the software token at a fresh store in a temporary folder (removed
// at exit), formats the token and logs the user in. Runs once per process,
// before the first benchmark; a failure ends the program with a message.
void prepareToken();

// The temporary folder (empty before prepareToken).
const std::string &benchFolder();

// Ends the program with `what` and the status unless `status` is 0.
void require(uint32_t status, const char *what);

// A key pair on the token: its two 24-byte key records.
struct TokenKeyPair {
    std::array<uint8_t, KESTRUNE_KEY_RECORD_SIZE> publicRecord{};
    std::array<uint8_t, KESTRUNE_KEY_RECORD_SIZE> privateRecord{};
    DataBlob publicBlob() { return {KESTRUNE_KEY_RECORD_SIZE, publicRecord.data()}; }
    DataBlob privateBlob() { return {KESTRUNE_KEY_RECORD_SIZE, privateRecord.data()}; }
};

// Generates a 1024-bit pair of `keySpec` (1 exchange, 2 signature) in the
// container `name`.
TokenKeyPair generateTokenKeyPair(const char *name, uint32_t keySpec);

}  // namespace kestrune::bench

namespace kestrune::bench {

// Google Benchmark's main, for programs that register their cases first.
int runBenchmarks(int argc, char **argv);

}  // namespace kestrune::bench
