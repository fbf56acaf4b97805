#include "rsa_formats.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <utility>
#include <optional>
#include <cstring>

namespace kestrune::tool {
namespace {

struct BignumFree {
    void operator()(BIGNUM *number) const { BN_clear_free(number); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;
struct ParamBuildFree {
    void operator()(OSSL_PARAM_BLD *build) const { OSSL_PARAM_BLD_free(build); }
};
struct ParamFree {
    void operator()(OSSL_PARAM *params) const { OSSL_PARAM_free(params); }
};
struct PkeyContextFree {
    void operator()(EVP_PKEY_CTX *context) const { EVP_PKEY_CTX_free(context); }
};
struct DecoderFree {
    void operator()(OSSL_DECODER_CTX *context) const { OSSL_DECODER_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct MdContextFree {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

constexpr uint32_t kRsaBits = 1024;
constexpr uint32_t kModulusBytes = kRsaBits / 8;
constexpr uint32_t kPrimeBytes = kRsaBits / 16;
constexpr uint32_t kPublicExponent = 65537;
constexpr uint32_t kMagicRsa1 = 0x31415352;  // "RSA1"
constexpr uint32_t kMagicRsa2 = 0x32415352;  // "RSA2"
constexpr uint8_t kPublicBlobType = 6;
constexpr uint8_t kPrivateBlobType = 7;
constexpr uint8_t kBlobVersion = 2;
constexpr size_t kBlobHeaderSize = 20;

void putU32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getU32(const uint8_t *in) {
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

void writeBlobHeader(uint8_t *out, uint8_t type, uint32_t algId, uint32_t magic) {
    out[0] = type;
    out[1] = kBlobVersion;
    out[2] = out[3] = 0;
    putU32(out + 4, algId);
    putU32(out + 8, magic);
    putU32(out + 12, kRsaBits);
    putU32(out + 16, kPublicExponent);
}

Bignum bignumParam(EVP_PKEY *key, const char *name) {
    BIGNUM *number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1)
        throw InputError("the key has no RSA value " + std::string(name));
    return Bignum(number);
}

// Writes `number` little-endian into exactly `width` bytes.
void putLittleEndian(uint8_t *out, const BIGNUM *number, size_t width) {
    if (BN_bn2lebinpad(number, out, static_cast<int>(width)) != static_cast<int>(width)) {
        throw InputError("an RSA value does not fit a 1024-bit key");
    }
}

// Only 1024-bit keys with exponent 65537 exist for the token: it assumes that
// exponent whatever a blob says, so any other key would be used wrongly.
void requireTokenShape(EVP_PKEY *key) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) throw InputError("the key is not an RSA key");
    if (EVP_PKEY_get_bits(key) != static_cast<int>(kRsaBits)) {
        throw TokenRefusal("the RSA key has " + std::to_string(EVP_PKEY_get_bits(key)) +
                         " bits; the token takes 1024-bit keys only");
    }
    const Bignum exponent = bignumParam(key, OSSL_PKEY_PARAM_RSA_E);
    if (!BN_is_word(exponent.get(), kPublicExponent)) {
        throw TokenRefusal("the RSA key's public exponent is not 65537, the only one the token uses");
    }
}

EvpKey tryDecodeKey(const Bytes &file, KeyFormat format, int selection) {
    EVP_PKEY *key = nullptr;
    const char *inputType = format == KeyFormat::Pem ? "PEM" : format == KeyFormat::Der ? "DER" : nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(
        OSSL_DECODER_CTX_new_for_pkey(&key, inputType, nullptr, "RSA", selection, nullptr, nullptr));
    if (!decoder) throw InputError("cannot set up the key decoder");
    const unsigned char *data = file.data();
    size_t length = file.size();
    if (OSSL_DECODER_from_data(decoder.get(), &data, &length) != 1 || key == nullptr) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return EvpKey(key);
}

EvpKey decodePrivateKey(const Bytes &file, KeyFormat format) {
    EvpKey key = tryDecodeKey(file, format, EVP_PKEY_KEYPAIR);
    if (!key) throw InputError("the file holds no RSA private key in PEM or DER form");
    return key;
}

// A public key, or the public half of a private key file.
EvpKey decodePublicKey(const Bytes &file, KeyFormat format) {
    EvpKey key = tryDecodeKey(file, format, EVP_PKEY_PUBLIC_KEY);
    if (!key) key = tryDecodeKey(file, format, EVP_PKEY_KEYPAIR);
    if (!key) throw InputError("the file holds no RSA public key in PEM or DER form");
    return key;
}

void checkBlobShape(const Bytes &blob, size_t size, uint8_t type, uint32_t magic, const char *what) {
    if (blob.size() != size || blob[0] != type || blob[1] != kBlobVersion || getU32(&blob[8]) != magic) {
        throw InputError(std::string("the file is not a ") + what);
    }
    if (getU32(&blob[12]) != kRsaBits) throw TokenRefusal(std::string("the ") + what + " is not of a 1024-bit key");
    if (getU32(&blob[16]) != kPublicExponent) {
        throw TokenRefusal(std::string("the ") + what + "'s public exponent is not 65537, the only one the token uses");
    }
}

const EVP_MD *digestFor(uint32_t digestAlgId) {
    if (digestAlgId == CALG_SHA1) return EVP_sha1();
    if (digestAlgId == CALG_MD5) return EVP_md5();
    if (digestAlgId == kDigestSha256) return EVP_sha256();
    throw UsageError("the digest must be SHA-256, SHA-1 or MD5");
}

}  // namespace

KeyFormat keyFormatFromName(const std::string &name) {
    if (name == "auto") return KeyFormat::Auto;
    if (name == "pem") return KeyFormat::Pem;
    if (name == "der") return KeyFormat::Der;
    if (name == "blob") return KeyFormat::Blob;
    throw UsageError("key format must be pem, der or blob, not '" + name + "'");
}

EvpKey keyFromPublicBlob(const Bytes &blob) {
    checkBlobShape(blob, KESTRUNE_PUBLIC_KEY_BLOB_SIZE, kPublicBlobType, kMagicRsa1, "public key blob");
    Bignum modulus(BN_lebin2bn(&blob[kBlobHeaderSize], kModulusBytes, nullptr));
    Bignum exponent(BN_new());
    if (!modulus || !exponent || BN_set_word(exponent.get(), kPublicExponent) != 1) throw std::bad_alloc();
    std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
        throw std::bad_alloc();
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        throw InputError("the public key blob does not hold a usable RSA key");
    }
    return EvpKey(key);
}

Bytes publicBlobFromKey(EVP_PKEY *key, uint32_t algId) {
    requireTokenShape(key);
    Bytes blob(KESTRUNE_PUBLIC_KEY_BLOB_SIZE, 0);
    writeBlobHeader(blob.data(), kPublicBlobType, algId, kMagicRsa1);
    putLittleEndian(&blob[kBlobHeaderSize], bignumParam(key, OSSL_PKEY_PARAM_RSA_N).get(), kModulusBytes);
    return blob;
}

Bytes publicStructFromBlob(const Bytes &blob) {
    checkBlobShape(blob, KESTRUNE_PUBLIC_KEY_BLOB_SIZE, kPublicBlobType, kMagicRsa1, "public key blob");
    Bytes structure(KESTRUNE_RSA_PUBLIC_STRUCT_SIZE, 0);
    putU32(structure.data(), kRsaBits);
    // Numbers stand big-endian and right-aligned in 256-byte fields.
    uint8_t *modulus = &structure[4 + 256 - kModulusBytes];
    for (uint32_t i = 0; i < kModulusBytes; ++i) modulus[i] = blob[kBlobHeaderSize + kModulusBytes - 1 - i];
    const std::array<uint8_t, 4> exponent{0x00, 0x01, 0x00, 0x01};
    std::memcpy(&structure[KESTRUNE_RSA_PUBLIC_STRUCT_SIZE - 4], exponent.data(), exponent.size());
    return structure;
}

Bytes privateBlobFromKey(EVP_PKEY *key, uint32_t algId) {
    requireTokenShape(key);
    Bytes blob(KESTRUNE_PRIVATE_KEY_BLOB_SIZE, 0);
    try {
        writeBlobHeader(blob.data(), kPrivateBlobType, algId, kMagicRsa2);
        struct Field {
            const char *name;
            size_t offset;
            size_t width;
        };
        const std::array fields{
            Field{OSSL_PKEY_PARAM_RSA_N, 20, kModulusBytes},
            Field{OSSL_PKEY_PARAM_RSA_FACTOR1, 148, kPrimeBytes},
            Field{OSSL_PKEY_PARAM_RSA_FACTOR2, 212, kPrimeBytes},
            Field{OSSL_PKEY_PARAM_RSA_EXPONENT1, 276, kPrimeBytes},
            Field{OSSL_PKEY_PARAM_RSA_EXPONENT2, 340, kPrimeBytes},
            Field{OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 404, kPrimeBytes},
            Field{OSSL_PKEY_PARAM_RSA_D, 468, kModulusBytes},
        };
        for (const Field &field : fields)
            putLittleEndian(&blob[field.offset], bignumParam(key, field.name).get(), field.width);
    } catch (...) {
        OPENSSL_cleanse(blob.data(), blob.size());
        throw;
    }
    return blob;
}

Bytes encodePublicKey(EVP_PKEY *key, KeyFormat format) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio) throw std::bad_alloc();
    const int written =
        format == KeyFormat::Pem ? PEM_write_bio_PUBKEY(bio.get(), key) : i2d_PUBKEY_bio(bio.get(), key);
    if (written != 1) throw InputError("OpenSSL cannot encode the public key");
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return Bytes(data, data + length);
}

namespace {

// The shape of one kind of key blob, as a file holding one is recognised.
struct BlobShape {
    size_t size;
    uint8_t type;
    uint32_t magic;
    const char *what;
};

// A file in the blob format itself (asked for, or recognised by its size and
// type byte): checked, and stamped with the key pair's algorithm. Empty for a
// file in another format.
std::optional<Bytes> blobOfFile(const Bytes &file, KeyFormat format, const BlobShape &shape, uint32_t algId) {
    const bool isBlob = format == KeyFormat::Blob ||
                        (format == KeyFormat::Auto && file.size() == shape.size && file[0] == shape.type);
    if (!isBlob) return std::nullopt;
    checkBlobShape(file, shape.size, shape.type, shape.magic, shape.what);
    Bytes blob = file;
    putU32(&blob[4], algId);
    return blob;
}

}  // namespace

Bytes publicBlobFromFile(const Bytes &file, KeyFormat format, uint32_t algId) {
    static constexpr BlobShape kShape{KESTRUNE_PUBLIC_KEY_BLOB_SIZE, kPublicBlobType, kMagicRsa1, "public key blob"};
    if (std::optional<Bytes> blob = blobOfFile(file, format, kShape, algId)) return std::move(*blob);
    const EvpKey key = decodePublicKey(file, format);
    return publicBlobFromKey(key.get(), algId);
}

Bytes privateBlobFromFile(const Bytes &file, KeyFormat format, uint32_t algId) {
    static constexpr BlobShape kShape{KESTRUNE_PRIVATE_KEY_BLOB_SIZE, kPrivateBlobType, kMagicRsa2,
                                      "private key blob"};
    if (std::optional<Bytes> blob = blobOfFile(file, format, kShape, algId)) return std::move(*blob);
    const EvpKey key = decodePrivateKey(file, format);
    return privateBlobFromKey(key.get(), algId);
}

Bytes digestInfo(uint32_t digestAlgId, const Bytes &digest) {
    static constexpr uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                              0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    static constexpr uint8_t kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                             0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    static constexpr uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes info;
    if (digestAlgId == kDigestSha256 && digest.size() == kSha256Size) {
        info.assign(std::begin(kSha256Prefix), std::end(kSha256Prefix));
    } else if (digestAlgId == CALG_SHA1 && digest.size() == KESTRUNE_SHA1_SIZE) {
        info.assign(std::begin(kSha1Prefix), std::end(kSha1Prefix));
    } else if (digestAlgId == CALG_MD5 && digest.size() == KESTRUNE_MD5_SIZE) {
        info.assign(std::begin(kMd5Prefix), std::end(kMd5Prefix));
    } else {
        throw UsageError("a DigestInfo needs a SHA-256, SHA-1 or MD5 digest of the right length");
    }
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

bool opensslVerifies(EVP_PKEY *key, uint32_t digestAlgId, const Bytes &data, const Bytes &signature) {
    std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, digestFor(digestAlgId), nullptr, key) != 1) {
        throw InputError("OpenSSL cannot set up the verification");
    }
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

EvpKey publicKeyFromFile(const Bytes &file, KeyFormat format) {
    const bool looksLikeBlob = file.size() == KESTRUNE_PUBLIC_KEY_BLOB_SIZE && file[0] == kPublicBlobType;
    if (format == KeyFormat::Blob || (format == KeyFormat::Auto && looksLikeBlob)) return keyFromPublicBlob(file);
    return decodePublicKey(file, format);
}

Bytes sha256Of(const Bytes &data) {
    Bytes digest(kSha256Size, 0);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != kSha256Size) {
        throw InputError("OpenSSL cannot compute SHA-256");
    }
    return digest;
}

}  // namespace kestrune::tool
