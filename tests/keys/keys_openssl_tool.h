// Helpers for the tests that hold our key formats against OpenSSL: files in
// a test folder and the `openssl` program run on them.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kestrune::testing {

using Bytes = std::vector<uint8_t>;

// The SHA-1 DigestInfo of `message`: what a PKCS#1 v1.5 signature signs.
inline Bytes sha1DigestInfo(const std::string &message) {
    Bytes info{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    std::array<uint8_t, 20> digest{};
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha1(), nullptr), 1);
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

// A caller's RsaPublicKeyStruct for a 1024-bit modulus given in hex: bits
// 1024, the modulus right-aligned in its 256-byte field, exponent 65537.
inline Bytes rsaPublicStruct(const std::string &modulusHex) {
    Bytes key(516, 0);
    key[1] = 0x04;  // 1024, little-endian
    for (size_t i = 0; i < 128 && 2 * i + 1 < modulusHex.size(); ++i) {
        key[132 + i] = static_cast<uint8_t>(std::stoul(modulusHex.substr(2 * i, 2), nullptr, 16));
    }
    key[513] = 0x01;
    key[515] = 0x01;
    return key;
}

// Files of one folder, and the `openssl` program run on them.
class OpenSslTool {
public:
    explicit OpenSslTool(std::string folder) : folder_(std::move(folder)) {}

    [[nodiscard]] static bool available() { return std::system("openssl version >/dev/null 2>&1") == 0; }

    [[nodiscard]] std::string file(const std::string &name) const { return folder_ + "/" + name; }

    void write(const std::string &name, const Bytes &bytes) const {
        std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(out.good()) << file(name);
    }
    void write(const std::string &name, const std::string &text) const { write(name, Bytes(text.begin(), text.end())); }

    [[nodiscard]] Bytes read(const std::string &name) const {
        std::ifstream in(file(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    // Runs `openssl` with `arguments`, in which every {name} stands for that
    // file of the folder; returns its exit status, its output in `output`.
    // A failed run is a test failure that shows the command and its output.
    int run(const std::string &arguments, std::string *output = nullptr) const {
        std::string command = "openssl ";
        for (size_t at = 0; at < arguments.size();) {
            const size_t open = arguments.find('{', at);
            if (open == std::string::npos) {
                command += arguments.substr(at);
                break;
            }
            const size_t close = arguments.find('}', open);
            command += arguments.substr(at, open - at) + "'" + file(arguments.substr(open + 1, close - open - 1)) + "'";
            at = close + 1;
        }
        command += " >'" + file("openssl.out") + "' 2>&1";
        const int status = std::system(command.c_str());
        const Bytes out = read("openssl.out");
        const std::string text(out.begin(), out.end());
        if (output) *output = text;
        if (status != 0) ADD_FAILURE() << command << "\n" << text;
        return status;
    }

    // The modulus of a key as `openssl rsa -modulus` prints it (hex).
    [[nodiscard]] std::string modulusOf(const std::string &arguments) const {
        std::string output;
        EXPECT_EQ(run("rsa " + arguments + " -noout -modulus", &output), 0);
        const size_t at = output.find("Modulus=");
        if (at == std::string::npos) return {};
        const size_t end = output.find_first_not_of("0123456789ABCDEFabcdef", at + 8);
        return output.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
    }

    // A 1024-bit key made by OpenSSL: key.pem, its private key blob key.blob
    // (596 bytes) and its public key openssl-pub.pem.
    void makeKey() const {
        ASSERT_EQ(run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out {key.pem}"), 0);
        ASSERT_EQ(run("rsa -in {key.pem} -outform MSBLOB -out {key.blob}"), 0);
        ASSERT_EQ(run("rsa -in {key.pem} -pubout -out {openssl-pub.pem}"), 0);
        ASSERT_EQ(read("key.blob").size(), 596u);
    }

private:
    std::string folder_;
};

}  // namespace kestrune::testing
