// Helpers for the integration tests of this folder: hex text and files for
// the openssl program, and running it.
#pragma once

#include "soft_token_complete.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace symmetric_testing {

using Bytes = std::vector<uint8_t>;

inline std::string hex(const Bytes &bytes) {
    std::string out;
    char two[3];
    for (uint8_t byte : bytes) {
        std::snprintf(two, sizeof two, "%02x", byte);
        out += two;
    }
    return out;
}

inline void writeFile(const std::string &path, const Bytes &bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

inline Bytes readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `openssl enc -<cipher> -K <key> -nosalt` over `input`; `extra` holds
// further fixed options. Empty on failure.
inline Bytes opensslEnc(const std::string &folder, const std::string &cipher, const Bytes &key, const Bytes &input,
                        const std::string &extra = "") {
    const std::string in = folder + "/enc_in.bin", out = folder + "/enc_out.bin";
    writeFile(in, input);
    std::remove(out.c_str());
    const std::string command = "openssl enc -" + cipher + " -K " + hex(key) + " -nosalt " + extra + " -in '" + in +
                                "' -out '" + out + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return {};
    return readFile(out);
}

}  // namespace symmetric_testing
