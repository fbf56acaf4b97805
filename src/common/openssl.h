// One owner per OpenSSL type: a unique_ptr whose deleter is the type's own
// free function, named once here for the whole tree. A number that may be
// secret (a private exponent, a prime) is freed with BN_clear_free, and a
// parameter array that may carry key numbers is wiped before it is freed.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <memory>

namespace kestrune::common {

// The name to ask for RSA's key manager by (EVP_PKEY_CTX_new_from_name): its
// object identifier. OpenSSL 3.0 hands a key context asked for by the name
// "RSA" (or any name it maps to its legacy RSA type) to an ENGINE that
// registered RSA methods in the process, whatever the library context: the
// pkcs11 engine does, in an application that signs through it, and that
// context can neither build a key from its numbers nor generate one. The
// identifier is no legacy name, so the provider's key manager is fetched.
inline constexpr const char *kRsaKeyManager = "1.2.840.113549.1.1.1";

// The deleter that calls `Free` (whatever it returns: BIO_free gives an int).
template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T *object) const noexcept {
        (void)Free(object);
    }
};

template <typename T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

// OSSL_PARAM_free frees the data of each parameter but does not wipe it.
inline void wipeAndFreeParams(OSSL_PARAM *params) noexcept {
    if (params == nullptr) return;
    for (OSSL_PARAM *p = params; p->key != nullptr; ++p) {
        if (p->data != nullptr && p->data_size != 0) OPENSSL_cleanse(p->data, p->data_size);
    }
    OSSL_PARAM_free(params);
}

using EvpPkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpCipherPtr = Owned<EVP_CIPHER, EVP_CIPHER_free>;
using EvpCipherCtxPtr = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using EvpMdCtxPtr = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpKdfPtr = Owned<EVP_KDF, EVP_KDF_free>;
using EvpKdfCtxPtr = Owned<EVP_KDF_CTX, EVP_KDF_CTX_free>;
// A number that is public (a modulus, a serial number).
using BignumPtr = Owned<BIGNUM, BN_free>;
// A number that may be secret: wiped when it is freed.
using SecretBignumPtr = Owned<BIGNUM, BN_clear_free>;
using BnCtxPtr = Owned<BN_CTX, BN_CTX_free>;
using BioPtr = Owned<BIO, BIO_free>;
using OsslParamBldPtr = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
// Parameters that may carry key numbers: wiped before they are freed.
using OsslParamPtr = Owned<OSSL_PARAM, wipeAndFreeParams>;
using OsslDecoderCtxPtr = Owned<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using OsslEncoderCtxPtr = Owned<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
using OsslLibCtxPtr = Owned<OSSL_LIB_CTX, OSSL_LIB_CTX_free>;

}  // namespace kestrune::common
