#include "rsa_formats.h"

#include "common/endian.h"
#include "common/openssl.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <string_view>
#include <utility>
#include <optional>
#include <cstring>

namespace kestrune::tool {
namespace {

// Key numbers are secret: every one is wiped when it is freed.
using Bignum = common::SecretBignumPtr;

constexpr uint32_t kRsaBits = 1024;
constexpr uint32_t kModulusBytes = kRsaBits / 8;
constexpr uint32_t kPrimeBytes = kRsaBits / 16;
constexpr uint32_t kPublicExponent = 65537;
constexpr uint32_t kMagicRsa1 = 0x31415352;  // "RSA1"
constexpr uint32_t kMagicRsa2 = 0x32415352;  // "RSA2"
constexpr uint8_t kPublicBlobType = 6;
constexpr uint8_t kPrivateBlobType = 7;
constexpr uint8_t kBlobVersion = 2;
// Type, version and two zero bytes, then four 32-bit numbers: 4 + 4 * 4 = 20.
constexpr size_t kBlobHeaderSize = 20;

using common::loadU32;
using common::storeU32;

// `out` needs room for 20 bytes. Key size and exponent are written as constants, so callers run
// requireTokenShape on the key first.
void writeBlobHeader(uint8_t *out, uint8_t type, uint32_t algId, uint32_t magic) {
    out[0] = type;
    out[1] = kBlobVersion;
    out[2] = out[3] = 0;
    storeU32(out + 4, algId);
    storeU32(out + 8, magic);
    storeU32(out + 12, kRsaBits);
    storeU32(out + 16, kPublicExponent);
}

// Given a null pointer, OpenSSL allocates the number and the caller owns it. A key without the
// value, such as a public key asked for a prime, throws.
Bignum bignumParam(EVP_PKEY *key, const char *name) {
    BIGNUM *number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1)
        throw InputError("the key has no RSA value " + std::string(name));
    return Bignum(number);
}

// Writes `number` little-endian into exactly `width` bytes.
void putLittleEndian(uint8_t *out, const BIGNUM *number, size_t width) {
    // The call pads with zeros at the high end and returns -1 when the number is too wide. In 4
    // bytes, 65537 becomes 01 00 01 00.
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

int refusePassphrase(char *, size_t, size_t *, const OSSL_PARAM[], void *) { return 0; }

// A PEM key under a passphrase: PKCS#8 ("ENCRYPTED PRIVATE KEY") or the
// older form with its "Proc-Type: 4,ENCRYPTED" header.
bool isEncryptedPem(ByteView file) {
    const std::string_view text(reinterpret_cast<const char *>(file.data()), file.size());
    return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
           text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

void refuseEncrypted(ByteView file) {
    if (!isEncryptedPem(file)) return;
    throw InputError("the key file is encrypted (a PEM key under a passphrase), and the tool takes no passphrase: "
                     "decrypt it with `openssl pkey -in FILE -out PLAIN.pem` into a private folder, import "
                     "PLAIN.pem, then delete it");
}

EvpKey tryDecodeKey(ByteView file, KeyFormat format, int selection) {
    EVP_PKEY *key = nullptr;
    const char *inputType = format == KeyFormat::Pem ? "PEM" : format == KeyFormat::Der ? "DER" : nullptr;
    common::OsslDecoderCtxPtr decoder(
        OSSL_DECODER_CTX_new_for_pkey(&key, inputType, nullptr, "RSA", selection, nullptr, nullptr));
    if (!decoder) throw InputError("cannot set up the key decoder");
    // No passphrase is ever asked for: an encrypted key is refused, and said so.
    OSSL_DECODER_CTX_set_passphrase_cb(decoder.get(), refusePassphrase, nullptr);
    const unsigned char *data = file.data();
    size_t length = file.size();
    if (OSSL_DECODER_from_data(decoder.get(), &data, &length) != 1 || key == nullptr) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return EvpKey(key);
}

EvpKey decodePrivateKey(ByteView file, KeyFormat format) {
    EvpKey key = tryDecodeKey(file, format, EVP_PKEY_KEYPAIR);
    if (!key) refuseEncrypted(file);
    if (!key) throw InputError("the file holds no RSA private key in PEM or DER form");
    return key;
}

// A public key, or the public half of a private key file.
EvpKey decodePublicKey(ByteView file, KeyFormat format) {
    EvpKey key = tryDecodeKey(file, format, EVP_PKEY_PUBLIC_KEY);
    if (!key) key = tryDecodeKey(file, format, EVP_PKEY_KEYPAIR);
    if (!key) refuseEncrypted(file);
    if (!key) throw InputError("the file holds no RSA public key in PEM or DER form");
    return key;
}

// Bytes of the wrong form throw InputError; a well-formed blob of a key the token cannot use
// throws TokenRefusal. The algorithm number at offset 4 is not compared, and publicBlobFromFile
// and privateBlobFromFile overwrite it.
void checkBlobShape(ByteView blob, size_t size, uint8_t type, uint32_t magic, const char *what) {
    // The size is compared first, so an empty or short file is rejected before it is indexed.
    if (blob.size() != size || blob[0] != type || blob[1] != kBlobVersion || loadU32(&blob[8]) != magic) {
        throw InputError(std::string("the file is not a ") + what);
    }
    if (loadU32(&blob[12]) != kRsaBits) throw TokenRefusal(std::string("the ") + what + " is not of a 1024-bit key");
    if (loadU32(&blob[16]) != kPublicExponent) {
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

EvpKey keyFromPublicBlob(ByteView blob) {
    checkBlobShape(blob, KESTRUNE_PUBLIC_KEY_BLOB_SIZE, kPublicBlobType, kMagicRsa1, "public key blob");
    Bignum modulus(BN_lebin2bn(&blob[kBlobHeaderSize], kModulusBytes, nullptr));
    Bignum exponent(BN_new());
    if (!modulus || !exponent || BN_set_word(exponent.get(), kPublicExponent) != 1) throw std::bad_alloc();
    common::OsslParamBldPtr build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
        throw std::bad_alloc();
    }
    common::OsslParamPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    common::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, common::kRsaKeyManager, nullptr));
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

// Lays out 4 bytes of key size, a 256-byte modulus field and a 256-byte exponent field, 516 in
// all. The modulus fills bytes 132 to 259, because 4 + 256 - 128 = 132, and the exponent the last
// four; the rest stays zero.
Bytes publicStructFromBlob(ByteView blob) {
    checkBlobShape(blob, KESTRUNE_PUBLIC_KEY_BLOB_SIZE, kPublicBlobType, kMagicRsa1, "public key blob");
    Bytes structure(KESTRUNE_RSA_PUBLIC_STRUCT_SIZE, 0);
    storeU32(structure.data(), kRsaBits);
    // Numbers stand big-endian and right-aligned in 256-byte fields.
    uint8_t *modulus = &structure[4 + 256 - kModulusBytes];
    // Reverses the byte order: blob[147], the most significant byte, goes to modulus[0], and
    // blob[20] to modulus[127].
    for (uint32_t i = 0; i < kModulusBytes; ++i) modulus[i] = blob[kBlobHeaderSize + kModulusBytes - 1 - i];
    const std::array<uint8_t, 4> exponent{0x00, 0x01, 0x00, 0x01};
    std::memcpy(&structure[KESTRUNE_RSA_PUBLIC_STRUCT_SIZE - 4], exponent.data(), exponent.size());
    return structure;
}

// A key with just its public half gets past requireTokenShape and fails at the first prime, with
// InputError from bignumParam.
common::SecretBytes privateBlobFromKey(EVP_PKEY *key, uint32_t algId) {
    requireTokenShape(key);
    common::SecretBytes blob(KESTRUNE_PRIVATE_KEY_BLOB_SIZE);
    writeBlobHeader(blob.data(), kPrivateBlobType, algId, kMagicRsa2);
    struct Field {
        const char *name;
        size_t offset;
        size_t width;
    };
    // The fields follow one another without gaps: the modulus fills bytes 20 to 147, five 64-byte
    // numbers start at 148, and the private exponent ends the blob at 468 + 128 = 596.
    const std::array fields{
        Field{OSSL_PKEY_PARAM_RSA_N, 20, kModulusBytes},
        Field{OSSL_PKEY_PARAM_RSA_FACTOR1, 148, kPrimeBytes},
        Field{OSSL_PKEY_PARAM_RSA_FACTOR2, 212, kPrimeBytes},
        Field{OSSL_PKEY_PARAM_RSA_EXPONENT1, 276, kPrimeBytes},
        Field{OSSL_PKEY_PARAM_RSA_EXPONENT2, 340, kPrimeBytes},
        Field{OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 404, kPrimeBytes},
        Field{OSSL_PKEY_PARAM_RSA_D, 468, kModulusBytes},
    };
    // A 1024-bit key can have primes of unequal length; a 520-bit prime needs 65 bytes, and
    // putLittleEndian refuses it for a 64-byte field.
    for (const Field &field : fields)
        putLittleEndian(&blob[field.offset], bignumParam(key, field.name).get(), field.width);
    return blob;
}

Bytes encodePublicKey(EVP_PKEY *key, KeyFormat format) {
    common::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) throw std::bad_alloc();
    // Every format other than Pem is written as DER, Auto and Blob included.
    const int written =
        format == KeyFormat::Pem ? PEM_write_bio_PUBKEY(bio.get(), key) : i2d_PUBKEY_bio(bio.get(), key);
    if (written != 1) throw InputError("OpenSSL cannot encode the public key");
    char *data = nullptr;
    // The pointer leads into the bio's own buffer, so the bytes are copied out before the bio is
    // freed.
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

// True for a file in the blob format itself (asked for, or recognised by its
// size and type byte), once its shape is checked; false for a file in
// another format.
bool isBlobFile(ByteView file, KeyFormat format, const BlobShape &shape) {
    // The size test guards file[0] against an empty file. A DER key begins with 0x30, so one that
    // happens to be 148 bytes long is not mistaken for a public blob, whose first byte is 6.
    const bool isBlob = format == KeyFormat::Blob ||
                        (format == KeyFormat::Auto && file.size() == shape.size && file[0] == shape.type);
    if (!isBlob) return false;
    // Once taken for a blob, a file that fails this check throws and is not tried as PEM or DER.
    checkBlobShape(file, shape.size, shape.type, shape.magic, shape.what);
    return true;
}

// Where a blob names its key pair's algorithm.
constexpr size_t kBlobAlgIdOffset = 4;

}  // namespace

Bytes publicBlobFromFile(ByteView file, KeyFormat format, uint32_t algId) {
    static constexpr BlobShape kShape{KESTRUNE_PUBLIC_KEY_BLOB_SIZE, kPublicBlobType, kMagicRsa1, "public key blob"};
    if (isBlobFile(file, format, kShape)) {
        // The view is read-only, so the algorithm number is replaced in a copy.
        Bytes blob(file.begin(), file.end());
        storeU32(&blob[kBlobAlgIdOffset], algId);
        return blob;
    }
    const EvpKey key = decodePublicKey(file, format);
    return publicBlobFromKey(key.get(), algId);
}

common::SecretBytes privateBlobFromFile(ByteView file, KeyFormat format, uint32_t algId) {
    static constexpr BlobShape kShape{KESTRUNE_PRIVATE_KEY_BLOB_SIZE, kPrivateBlobType, kMagicRsa2,
                                      "private key blob"};
    if (isBlobFile(file, format, kShape)) {
        common::SecretBytes blob(file);
        storeU32(&blob[kBlobAlgIdOffset], algId);
        return blob;
    }
    const EvpKey key = decodePrivateKey(file, format);
    return privateBlobFromKey(key.get(), algId);
}

// Each fixed prefix fits one algorithm and one digest length, so both must match: a SHA-1 number
// with a 32-byte digest throws. SHA-256 gives 19 + 32 = 51 bytes.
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

// Takes the data itself, not its digest, because OpenSSL hashes it here. No padding is set, which
// leaves an RSA key at OpenSSL's default, PKCS#1 v1.5.
bool opensslVerifies(EVP_PKEY *key, uint32_t digestAlgId, const Bytes &data, const Bytes &signature) {
    common::EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, digestFor(digestAlgId), nullptr, key) != 1) {
        throw InputError("OpenSSL cannot set up the verification");
    }
    // The call returns 0 for a mismatch and can return a negative value for other errors;
    // comparing with 1 turns both into false.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

// PEM and DER keys do not pass through requireTokenShape, so other sizes are accepted here; a blob
// must still hold a 1024-bit key, by checkBlobShape.
EvpKey publicKeyFromFile(ByteView file, KeyFormat format) {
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
