// The OpenSSL interoperability cases on the fake token, with its RSA made
// real: the fake generates pairs with OpenSSL, keeps the device structures
// the library writes, and computes with keys read back from them. So the
// layouts the library writes for the device are checked against OpenSSL
// as well as the blobs.
#include <kestrune.h>

#include "fake_device.h"
#include "keys_openssl_tool.h"
#include "temp_store.h"

#include "common/openssl.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using kestrune::testing::FakeDevice;

using PkeyPtr = kestrune::common::EvpPkeyPtr;
using PkeyCtxPtr = kestrune::common::EvpPkeyCtxPtr;
using BnPtr = kestrune::common::BignumPtr;
using ParamBldPtr = kestrune::common::OsslParamBldPtr;
using ParamsPtr = kestrune::common::OsslParamPtr;

// One number of a device structure: big-endian from the start of its field.
struct Number {
    const char *name;
    size_t offset;
    size_t length;
};
constexpr Number kPublicNumbers[] = {{OSSL_PKEY_PARAM_RSA_N, 8, 128}, {OSSL_PKEY_PARAM_RSA_E, 4, 4}};
constexpr Number kPrivateNumbers[] = {
    {OSSL_PKEY_PARAM_RSA_D, 264, 128},         {OSSL_PKEY_PARAM_RSA_FACTOR1, 520, 64},
    {OSSL_PKEY_PARAM_RSA_FACTOR2, 648, 64},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, 776, 64},
    {OSSL_PKEY_PARAM_RSA_EXPONENT2, 904, 64},  {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 1032, 64},
};

// An OpenSSL key from a DeviceRsaPublicKey and, if given, a DeviceRsaPrivateKey.
PkeyPtr keyFromDevice(const uint8_t *publicKey, const uint8_t *privateKey) {
    ParamBldPtr builder(OSSL_PARAM_BLD_new());
    std::vector<BnPtr> numbers;
    auto push = [&](const uint8_t *structure, const Number &number) {
        numbers.emplace_back(BN_bin2bn(structure + number.offset, static_cast<int>(number.length), nullptr));
        return numbers.back() && OSSL_PARAM_BLD_push_BN(builder.get(), number.name, numbers.back().get()) == 1;
    };
    if (!builder) return nullptr;
    for (const Number &number : kPublicNumbers) {
        if (!push(publicKey, number)) return nullptr;
    }
    if (privateKey) {
        for (const Number &number : kPrivateNumbers) {
            if (!push(privateKey, number)) return nullptr;
        }
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, privateKey ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) !=
            1) {
        return nullptr;
    }
    PkeyPtr owned(key);
    // OpenSSL falls back to d when the CRT values disagree; a token might
    // not, so every number of a private key must be right.
    if (privateKey) {
        PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
        if (!check || EVP_PKEY_check(check.get()) != 1) return nullptr;
    }
    return owned;
}

// The device structures of an OpenSSL key, laid out as the device keeps them.
void deviceFromKey(EVP_PKEY *key, std::vector<uint8_t> &publicKey, std::vector<uint8_t> &privateKey) {
    publicKey.assign(KSV_RSA_PUBLIC_KEY_SIZE, 0);
    privateKey.assign(KSV_RSA_PRIVATE_KEY_SIZE, 0);
    publicKey[1] = privateKey[1] = 0x04;  // 1024, little-endian
    auto store = [&](std::vector<uint8_t> &structure, const Number &number) {
        BIGNUM *value = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(key, number.name, &value), 1) << number.name;
        const BnPtr owned(value);
        ASSERT_EQ(BN_bn2binpad(value, structure.data() + number.offset, static_cast<int>(number.length)),
                  static_cast<int>(number.length));
    };
    for (const Number &number : kPublicNumbers) store(publicKey, number);
    for (const Number &number : kPrivateNumbers) store(privateKey, number);
}

kestrune::testing::PathKey halfOf(const KSV_ObjectPath &path, bool publicHalf) {
    KSV_ObjectPath half = path;
    half.idBytes[2] = publicHalf ? 0x12 : 0x11;
    return kestrune::testing::keyOf(half);
}

// PKCS#1 v1.5 in each direction, as the device library computes it.
uint32_t computeRsa(const std::string &op, EVP_PKEY *key, const uint8_t *in, uint32_t inLength, uint8_t *out,
                    uint32_t *outLength) {
    PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!context) return KSV_E_CRYPTO;
    int ready = 0;
    if (op == "KSV_PriEnc") ready = EVP_PKEY_sign_init(context.get());
    if (op == "KSV_PriDec") ready = EVP_PKEY_decrypt_init(context.get());
    if (op == "KSV_PubEnc") ready = EVP_PKEY_encrypt_init(context.get());
    if (op == "KSV_PubDec") ready = EVP_PKEY_verify_recover_init(context.get());
    if (ready != 1 || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1) return KSV_E_CRYPTO;
    size_t length = *outLength;
    int done = 0;
    if (op == "KSV_PriEnc") done = EVP_PKEY_sign(context.get(), out, &length, in, inLength);
    if (op == "KSV_PriDec") done = EVP_PKEY_decrypt(context.get(), out, &length, in, inLength);
    if (op == "KSV_PubEnc") done = EVP_PKEY_encrypt(context.get(), out, &length, in, inLength);
    if (op == "KSV_PubDec") done = EVP_PKEY_verify_recover(context.get(), out, &length, in, inLength);
    if (done != 1) return KSV_E_BAD_DATA;
    *outLength = static_cast<uint32_t>(length);
    return KSV_OK;
}

class OpenSslInterop : public ::testing::Test {
protected:
    FakeDevice device;
    kestrune::testing::OpenSslTool tool{kestrune::testing::useFreshStore()};

    void SetUp() override {
        ASSERT_TRUE(kestrune::testing::OpenSslTool::available()) << "the openssl program is needed";
        device.genKeyPair = [this](uint32_t, const KSV_ObjectPath *path, uint32_t bits, uint32_t) -> uint32_t {
            PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
            if (!key) return KSV_E_CRYPTO;
            std::vector<uint8_t> publicKey, privateKey;
            deviceFromKey(key.get(), publicKey, privateKey);
            device.keyObjects[halfOf(*path, true)] = publicKey;
            device.keyObjects[halfOf(*path, false)] = privateKey;
            return KSV_OK;
        };
        device.rsa = [this](const std::string &op, uint32_t, const KSV_ObjectPath *path, const uint8_t *publicKey,
                            uint32_t, const uint8_t *in, uint32_t inLength, uint8_t *out,
                            uint32_t *outLength) -> uint32_t {
            PkeyPtr key;
            if (path) {
                const auto pub = device.keyObjects.find(halfOf(*path, true));
                const auto pri = device.keyObjects.find(halfOf(*path, false));
                if (pub == device.keyObjects.end() || pri == device.keyObjects.end()) return KSV_E_FILE_NOT_FOUND;
                // The private structure written on import carries no public
                // numbers: they come from the public half, as on a token.
                key = keyFromDevice(pub->second.data(), pri->second.data());
            } else {
                key = keyFromDevice(publicKey, nullptr);
            }
            if (!key) return KSV_E_BAD_DATA;
            return computeRsa(op, key.get(), in, inLength, out, outLength);
        };
    }
};

}  // namespace

#include "keys_openssl_cases.h"
