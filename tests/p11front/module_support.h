// What the module's test programs share: the module's function list, opened
// as an application opens it, a PIN as PKCS#11 takes it, and the token's
// public keys as OpenSSL holds them, to check signatures the module made.
#pragma once

#include "ck.h"

#include "common/openssl.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <vector>

namespace p11test {

using Bytes = std::vector<uint8_t>;

// The module's function list, from the file the build names.
inline CK_FUNCTION_LIST_PTR moduleFunctions() {
    static CK_FUNCTION_LIST_PTR list = [] {
        void *module = dlopen(P11_MODULE_FILE, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(module, nullptr) << dlerror();
        const auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
        CK_FUNCTION_LIST_PTR functions = nullptr;
        EXPECT_EQ(get(&functions), CKR_OK);
        return functions;
    }();
    return list;
}

inline CK_UTF8CHAR_PTR pinText(const char *pin) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin));
}

// The public key as OpenSSL holds it, from the attributes the module gives.
inline kestrune::common::EvpPkeyPtr opensslKey(const Bytes &modulus, const Bytes &exponent) {
    const kestrune::common::BignumPtr n(BN_bin2bn(modulus.data(), int(modulus.size()), nullptr));
    const kestrune::common::BignumPtr e(BN_bin2bn(exponent.data(), int(exponent.size()), nullptr));
    const kestrune::common::OsslParamBldPtr builder(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    const kestrune::common::OsslParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    const kestrune::common::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *key = nullptr;
    EVP_PKEY_fromdata_init(context.get());
    EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get());
    return kestrune::common::EvpPkeyPtr(key);
}

inline bool opensslVerifies(EVP_PKEY *key, const EVP_MD *md, const Bytes &message, const Bytes &signature) {
    const kestrune::common::EvpMdCtxPtr context(EVP_MD_CTX_new());
    return EVP_DigestVerifyInit(context.get(), nullptr, md, nullptr, key) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace p11test
