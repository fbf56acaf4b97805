/*
 * Builds self-signed certificates and PKCS#10 requests whose signature is made by the token. Both
 * builders fill an OpenSSL object, sign it with a throwaway key, have the token sign the SHA-256
 * digest of the to-be-signed bytes, and overwrite the throwaway signature in the finished DER. The
 * throwaway signing has to come before either encoding is taken, because it fills in the signature
 * algorithm, which is itself part of the signed bytes. After that the object must not change, or
 * the token's signature no longer covers what is returned.
 */
#include "certificate.h"

#include "rsa_formats.h"

#include "common/openssl_x509.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

namespace kestrune::tool {
namespace {

// "/CN=alice/O=Example" as a name.
common::X509NamePtr parseSubject(const std::string &subject) {
    if (subject.size() < 2 || subject[0] != '/') {
        throw UsageError("a subject reads like /CN=alice/O=Example, not '" + subject + "'");
    }
    common::X509NamePtr name(X509_NAME_new());
    if (!name) throw std::bad_alloc();
    // Parsing starts after the leading slash. In "/CN=alice/O=Example" (19 characters) the first
    // part spans 1 to 9 and the second 10 to 19; then `at` is 20 and the loop ends. The test is <=
    // so that a trailing slash still yields one last, empty part, which is refused below.
    size_t at = 1;
    while (at <= subject.size()) {
        size_t end = subject.find('/', at);
        if (end == std::string::npos) end = subject.size();
        const std::string part = subject.substr(at, end - at);
        const size_t equals = part.find('=');
        // Only the first '=' splits, so "CN=a=b" gives the field CN and the value "a=b". A slash
        // always ends a part; there is no escape for one inside a value.
        if (equals == std::string::npos || equals == 0 || equals + 1 == part.size()) {
            throw UsageError("each part of a subject is FIELD=value: '" + part + "'");
        }
        const std::string field = part.substr(0, equals);
        const std::string value = part.substr(equals + 1);
        // The first -1 has OpenSSL measure the value up to its NUL. The second one with set 0
        // appends the field as a component of its own, so the name keeps the order that was typed.
        if (X509_NAME_add_entry_by_txt(name.get(), field.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char *>(value.c_str()), -1, -1, 0) != 1) {
            throw UsageError("the subject field '" + field + "' is not one OpenSSL knows");
        }
        at = end + 1;
    }
    return name;
}

// The DER encoding of a signed object ends in its signature's BIT STRING:
// 03 81 81 00 and the 128 bytes of a 1024-bit signature. The token's
// signature replaces the stand-in one there.
Bytes withTokenSignature(Bytes encoded, const Bytes &signature) {
    // The size check also guards the indexing below: with at least 136 bytes, `at` is 8 or more
    // and `at - 4` cannot wrap.
    if (signature.size() != KESTRUNE_RSA_BLOCK_SIZE || encoded.size() < KESTRUNE_RSA_BLOCK_SIZE + 8) {
        throw InputError("the signature or the encoding is not as expected");
    }
    const size_t at = encoded.size() - KESTRUNE_RSA_BLOCK_SIZE;
    // 03 is the BIT STRING tag, the first 81 says that one length byte follows, and the second 81
    // is that length: 129, for the unused-bits byte 00 plus 128 signature bytes. Any other key
    // size gives a different header and stops here.
    if (encoded[at - 4] != 0x03 || encoded[at - 3] != 0x81 || encoded[at - 2] != 0x81 || encoded[at - 1] != 0x00) {
        throw InputError("the encoding does not end in a 1024-bit signature");
    }
    std::copy(signature.begin(), signature.end(), encoded.begin() + static_cast<std::ptrdiff_t>(at));
    return encoded;
}

// Takes over a buffer that an OpenSSL i2d function allocated: copies it and frees it, so the
// caller must not touch `data` afterwards. Those functions report failure as a length of zero or
// less.
Bytes takeBytes(unsigned char *data, int length) {
    if (length <= 0) throw InputError("OpenSSL cannot encode the certificate");
    Bytes bytes(data, data + length);
    OPENSSL_free(data);
    return bytes;
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// The certificate stores its own copy of the extension, so the local one is still freed here.
void addExtension(X509 *certificate, X509V3_CTX *context, int nid, const char *value) {
    common::X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, context, nid, value));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
        throw InputError("OpenSSL cannot add a certificate extension");
    }
}

void setSerial(X509 *certificate) {
    uint8_t serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) throw InputError("OpenSSL has no random bytes");
    // ASN.1 integers are signed, so a clear top bit keeps the serial positive without an extra
    // zero byte. Setting the lowest bit of this leading byte keeps it non-zero, so the number
    // always takes 16 bytes: 0x80 becomes 0x01 and 0xFE becomes 0x7F.
    serial[0] &= 0x7F;
    serial[0] |= 0x01;
    common::BignumPtr number(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate))) throw std::bad_alloc();
}

// A stand-in key of the token key's size signs first, so that every field
// has its final length before the token signs the to-be-signed part.
EvpKey standInKey() {
    EvpKey key(EVP_RSA_gen(1024));
    if (!key) throw InputError("OpenSSL cannot make the stand-in key");
    return key;
}

// The hash is computed here and only the DigestInfo around it goes to the token, so the size of
// the certificate does not matter to the token.
Bytes tokenSignatureOver(const Record &privateKey, const Bytes &toBeSigned) {
    return signOnToken(privateKey, digestInfo(kDigestSha256, sha256Of(toBeSigned)));
}

}  // namespace

Bytes signOnToken(const Record &privateKey, const Bytes &digestInfoBytes) {
    // The blob is taken from a local copy, which stays in scope until the token call has returned.
    Record key = privateKey;
    const DataBlob record = key.blob();
    Bytes signature(KESTRUNE_RSA_BLOCK_SIZE, 0);
    // `length` goes in as the buffer's capacity and comes back as the number of bytes written. The
    // min below lets the resize only shrink the buffer, whatever length is reported.
    uint32_t length = static_cast<uint32_t>(signature.size());
    check(TS_AsymmetricSignData(&record, digestInfoBytes.data(), static_cast<uint32_t>(digestInfoBytes.size()),
                                signature.data(), &length, CALG_RSA_SIGN),
          "signing");
    signature.resize(std::min<size_t>(length, signature.size()));
    return signature;
}

Bytes selfSignedCertificate(EVP_PKEY *publicKey, const Record &privateKey, const CertificateFields &fields) {
    const auto name = parseSubject(fields.subject);
    const EvpKey standIn = standInKey();
    common::X509Ptr certificate(X509_new());
    if (!certificate) throw std::bad_alloc();
    X509 *cert = certificate.get();
    setSerial(cert);
    // Version numbers count from zero, so 2 means X.509 v3, which extensions require. Validity
    // runs from now for `days` days, and the same name as subject and issuer makes the certificate
    // self-issued.
    if (X509_set_version(cert, 2) != 1 || !X509_gmtime_adj(X509_getm_notBefore(cert), 0) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert), static_cast<int>(fields.days), 0, nullptr) ||
        X509_set_subject_name(cert, name.get()) != 1 || X509_set_issuer_name(cert, name.get()) != 1 ||
        X509_set_pubkey(cert, publicKey) != 1) {
        throw InputError("OpenSSL cannot build the certificate");
    }
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is both issuer and subject of the context. The "hash" key identifier is
    // computed from the subject's public key, so X509_set_pubkey has to come before the
    // extensions, and the extensions before the signing.
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    addExtension(cert, &context, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, &context, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign");
    addExtension(cert, &context, NID_subject_key_identifier, "hash");
    if (X509_sign(cert, standIn.get(), EVP_sha256()) <= 0) throw InputError("OpenSSL cannot sign the certificate");
    unsigned char *tbs = nullptr;
    // Encodes the to-be-signed part afresh. The i2d_X509 call below embeds the same fields, so the
    // token's signature matches the bytes around it.
    const int tbsLength = i2d_re_X509_tbs(cert, &tbs);
    const Bytes signature = tokenSignatureOver(privateKey, takeBytes(tbs, tbsLength));
    unsigned char *der = nullptr;
    const int derLength = i2d_X509(cert, &der);
    return withTokenSignature(takeBytes(der, derLength), signature);
}

Bytes certificateRequest(EVP_PKEY *publicKey, const Record &privateKey, const CertificateFields &fields) {
    const auto name = parseSubject(fields.subject);
    const EvpKey standIn = standInKey();
    common::X509ReqPtr request(X509_REQ_new());
    if (!request) throw std::bad_alloc();
    if (X509_REQ_set_version(request.get(), 0) != 1 || X509_REQ_set_subject_name(request.get(), name.get()) != 1 ||
        X509_REQ_set_pubkey(request.get(), publicKey) != 1 ||
        X509_REQ_sign(request.get(), standIn.get(), EVP_sha256()) <= 0) {
        throw InputError("OpenSSL cannot build the certificate request");
    }
    unsigned char *tbs = nullptr;
    const int tbsLength = i2d_re_X509_REQ_tbs(request.get(), &tbs);
    const Bytes signature = tokenSignatureOver(privateKey, takeBytes(tbs, tbsLength));
    unsigned char *der = nullptr;
    const int derLength = i2d_X509_REQ(request.get(), &der);
    return withTokenSignature(takeBytes(der, derLength), signature);
}

Bytes certificatePem(const Bytes &der, bool request) {
    common::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) throw std::bad_alloc();
    const char *kind = request ? "CERTIFICATE REQUEST" : "CERTIFICATE";
    if (PEM_write_bio(bio.get(), kind, "", der.data(), static_cast<long>(der.size())) <= 0) {
        throw InputError("OpenSSL cannot write PEM");
    }
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The memory belongs to the BIO, so the text is copied out before `bio` is released on return.
    return Bytes(data, data + length);
}

}  // namespace kestrune::tool
