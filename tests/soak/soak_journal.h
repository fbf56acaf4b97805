// The journal that a soak worker keeps and the soak test reads back. Before
// each call that changes the token the worker appends "T <kind> <name> <n>"
// (tried), after it "A ..." (acknowledged: the call returned 0) or "F ..."
// (failed: the call returned a status, which follows). A worker killed
// between T and A leaves the operation pending: the token may show it done
// or not done, and nothing else. Lines go out with one write(2) each, which
// a SIGKILL cannot tear.
//
// Kinds: "put" stores version n of file <name>; "del" deletes it; "gen"
// generates a signature key pair in container <name>; "pin" leaves the user
// PIN with n tries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::soak {

constexpr const char *kPin = "123456";
constexpr const char *kWrongPin = "000000";
constexpr uint32_t kCategory = 1;
constexpr uint32_t kPinTries = 6;

// The bytes of version n of file `label`: its length and every byte follow
// from the two, so that the test can rebuild what a journal line names.
inline std::vector<uint8_t> fileContent(const std::string &label, uint64_t n) {
    uint64_t state = n * 0x9E3779B97F4A7C15ull + 1;
    for (char c : label) state = (state ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
    std::vector<uint8_t> out(1 + (n * 7919u) % 3000u);
    for (uint8_t &b : out) {
        state ^= state >> 29;
        state *= 0xBF58476D1CE4E5B9ull;
        b = static_cast<uint8_t>(state >> 56);
    }
    return out;
}

}  // namespace kestrune::soak
