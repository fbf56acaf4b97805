// What OpenSSL makes of an RSA key: the results a device's RSA operations
// are held against (PKCS#1 v1.5, 1024 bits), for every device's tests.
#pragma once

#include "common/openssl.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace device_interface {

// A signature of `in` (a DigestInfo, as the library signs) with `key`.
inline std::vector<uint8_t> referenceSign(EVP_PKEY *key, const std::vector<uint8_t> &in) {
    const kestrune::common::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    std::vector<uint8_t> out(128);
    size_t len = out.size();
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), out.data(), &len, in.data(), in.size()), 1);
    out.resize(len);
    return out;
}

// `in` encrypted with the public half of `key`.
inline std::vector<uint8_t> referenceEncrypt(EVP_PKEY *key, const std::vector<uint8_t> &in) {
    const kestrune::common::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    std::vector<uint8_t> out(128);
    size_t len = out.size();
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size()), 1);
    out.resize(len);
    return out;
}

}  // namespace device_interface
