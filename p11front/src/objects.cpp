#include "objects.h"

#include "common/openssl.h"

#include <openssl/core_names.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>

namespace kestrune::p11 {
namespace {

Bytes idOf(const Bytes &modulus) {
    Bytes id(SHA_DIGEST_LENGTH, 0);
    SHA1(modulus.data(), modulus.size(), id.data());
    return id;
}

template <typename T>
Bytes bytesOf(const T &value) {
    Bytes bytes(sizeof value, 0);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

using X509Ptr = common::Owned<X509, X509_free>;

// The DER of an encodable OpenSSL field.
template <typename T, int (*Encode)(const T *, unsigned char **)>
Bytes derOf(const T *field) {
    const int length = field ? Encode(field, nullptr) : -1;
    if (length <= 0) return {};
    Bytes der(size_t(length), 0);
    unsigned char *at = der.data();
    return Encode(field, &at) == length ? der : Bytes{};
}

// The certificate fields a PKCS#11 certificate object shows, or false if
// the file is no single X.509 certificate. The CKA_ID is that of the key
// pair of the same modulus; a key of another type has an empty one.
bool readCertificate(TokenObject &object) {
    const Bytes &der = object.file.contents;
    const unsigned char *at = der.data();
    const X509Ptr certificate(d2i_X509(nullptr, &at, long(der.size())));
    if (!certificate || at != der.data() + der.size()) return false;
    object.subject = derOf<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(certificate.get()));
    object.issuer = derOf<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(certificate.get()));
    object.serialNumber = derOf<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(certificate.get()));
    object.id.clear();
    BIGNUM *modulus = nullptr;
    if (const EVP_PKEY *key = X509_get0_pubkey(certificate.get());
        key && EVP_PKEY_is_a(key, "RSA") && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) == 1) {
        const common::BignumPtr owned(modulus);
        Bytes bytes(size_t(BN_num_bytes(owned.get())), 0);
        BN_bn2bin(owned.get(), bytes.data());
        object.id = idOf(bytes);
    }
    return true;
}

AttributeValue value(Bytes bytes) { return {AttributeValue::Kind::value, std::move(bytes)}; }
AttributeValue flag(bool on) { return value(bytesOf<CK_BBOOL>(on ? CK_TRUE : CK_FALSE)); }
AttributeValue number(CK_ULONG n) { return value(bytesOf(n)); }

Bytes textOf(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Attributes every object of a file answers alike.
std::optional<AttributeValue> storageAttribute(const TokenObject &object, CK_ATTRIBUTE_TYPE type) {
    switch (type) {
    case CKA_TOKEN: return flag(true);
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
    case CKA_COPYABLE: return flag(false);
    case CKA_DESTROYABLE: return flag(true);
    case CKA_LABEL: return value(textOf(object.file.label));
    case CKA_VALUE: return value(object.file.contents);
    default: return std::nullopt;
    }
}

AttributeValue certificateAttribute(const TokenObject &object, CK_ATTRIBUTE_TYPE type) {
    if (std::optional<AttributeValue> shared = storageAttribute(object, type)) return std::move(*shared);
    switch (type) {
    case CKA_CLASS: return number(CKO_CERTIFICATE);
    case CKA_CERTIFICATE_TYPE: return number(CKC_X_509);
    // 1: the token's user's own certificate, 2: an authority's.
    case CKA_CERTIFICATE_CATEGORY: return number(object.file.category == kAuthorityCertificates ? 2 : 1);
    case CKA_TRUSTED: return flag(false);
    case CKA_ID: return value(object.id);
    case CKA_SUBJECT: return value(object.subject);
    case CKA_ISSUER: return value(object.issuer);
    case CKA_SERIAL_NUMBER: return value(object.serialNumber);
    case CKA_START_DATE:
    case CKA_END_DATE:
    case CKA_URL:
    case CKA_HASH_OF_SUBJECT_PUBLIC_KEY:
    case CKA_HASH_OF_ISSUER_PUBLIC_KEY: return value({});
    case CKA_JAVA_MIDP_SECURITY_DOMAIN: return number(0);
    default: return {};
    }
}

AttributeValue dataAttribute(const TokenObject &object, CK_ATTRIBUTE_TYPE type) {
    if (std::optional<AttributeValue> shared = storageAttribute(object, type)) return std::move(*shared);
    switch (type) {
    case CKA_CLASS: return number(CKO_DATA);
    case CKA_APPLICATION: return value(textOf(applicationOf(object.file.category)));
    case CKA_OBJECT_ID: return value({});
    default: return {};
    }
}

// Attributes both halves of a key pair answer alike.
std::optional<AttributeValue> commonAttribute(const TokenObject &object, CK_ATTRIBUTE_TYPE type) {
    const TokenKeyPair &pair = object.pair;
    switch (type) {
    case CKA_CLASS: return number(object.isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY);
    case CKA_TOKEN: return flag(true);
    case CKA_PRIVATE: return flag(object.isPrivate);
    case CKA_MODIFIABLE:
    case CKA_COPYABLE: return flag(false);
    case CKA_DESTROYABLE: return flag(true);
    case CKA_LABEL: return value(Bytes(pair.container.begin(), pair.container.end()));
    case CKA_KEY_TYPE: return number(CKK_RSA);
    case CKA_ID: return value(object.id);
    case CKA_START_DATE:
    case CKA_END_DATE:
    case CKA_SUBJECT: return value({});
    case CKA_DERIVE:
    // The token does not say whether a pair was made on it or imported.
    case CKA_LOCAL: return flag(false);
    case CKA_KEY_GEN_MECHANISM: return number(CK_UNAVAILABLE_INFORMATION);
    case CKA_MODULUS: return value(pair.modulus);
    case CKA_PUBLIC_EXPONENT: return value(pair.publicExponent);
    default: return std::nullopt;
    }
}

AttributeValue publicAttribute(const TokenObject &object, CK_ATTRIBUTE_TYPE type) {
    switch (type) {
    case CKA_VERIFY:
    case CKA_ENCRYPT: return flag(true);
    case CKA_VERIFY_RECOVER:
    case CKA_WRAP:
    case CKA_TRUSTED: return flag(false);
    case CKA_MODULUS_BITS: return number(CK_ULONG(object.pair.modulus.size()) * 8);
    default: return {};
    }
}

AttributeValue privateAttribute(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
    case CKA_SIGN:
    case CKA_DECRYPT: return flag(true);
    case CKA_SIGN_RECOVER:
    case CKA_UNWRAP:
    case CKA_EXTRACTABLE:
    case CKA_ALWAYS_AUTHENTICATE:
    case CKA_WRAP_WITH_TRUSTED: return flag(false);
    case CKA_SENSITIVE: return flag(true);
    // Keys may have been imported: they were not always sensitive.
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE: return flag(false);
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT: return {AttributeValue::Kind::sensitive, {}};
    default: return {};
    }
}

}  // namespace

AttributeValue attributeOf(const TokenObject &object, CK_ATTRIBUTE_TYPE type) {
    if (object.kind == ObjectKind::certificate) return certificateAttribute(object, type);
    if (object.kind == ObjectKind::data) return dataAttribute(object, type);
    if (std::optional<AttributeValue> shared = commonAttribute(object, type)) return std::move(*shared);
    return object.isPrivate ? privateAttribute(type) : publicAttribute(object, type);
}

TokenObject &ObjectTable::objectOf(std::map<Identity, CK_OBJECT_HANDLE> &identities, Identity identity) {
    auto [at, added] = identities.try_emplace(std::move(identity), next_);
    if (added) ++next_;
    TokenObject &object = objects_[at->second];
    object.present = true;
    return object;
}

bool ObjectTable::refresh() { return apply(read()); }

ObjectTable::Contents ObjectTable::read() { return {readKeyPairs(), readFiles()}; }

bool ObjectTable::apply(Contents contents) {
    TokenKeyPairs &now = contents.keys;
    std::vector<TokenFile> &files = contents.files;
    for (auto &[handle, object] : objects_) object.present = false;
    for (TokenKeyPair &pair : now.pairs) {
        for (const bool isPrivate : {false, true}) {
            if (isPrivate && !pair.privateRecord) continue;
            TokenObject &object = objectOf(keys_, {pair.container, pair.keySpec, isPrivate, pair.modulus});
            object.kind = ObjectKind::key;
            object.pair = pair;
            object.isPrivate = isPrivate;
            object.id = idOf(pair.modulus);
        }
    }
    for (TokenFile &file : files) {
        Bytes digest(SHA256_DIGEST_LENGTH, 0);
        SHA256(file.contents.data(), file.contents.size(), digest.data());
        TokenObject &object = objectOf(files_, {file.label, file.category, false, std::move(digest)});
        object.file = std::move(file);
        const bool certificateCategory =
            object.file.category == kUserCertificates || object.file.category == kAuthorityCertificates;
        object.kind = certificateCategory && readCertificate(object) ? ObjectKind::certificate : ObjectKind::data;
    }
    return now.listed;
}

const TokenObject *ObjectTable::find(CK_OBJECT_HANDLE handle) const {
    const auto at = objects_.find(handle);
    return at != objects_.end() && at->second.present ? &at->second : nullptr;
}

const char *applicationOf(uint32_t category) {
    switch (category) {
    case kUserCertificates: return "certificates";
    case kAuthorityCertificates: return "CA certificates";
    case kFiles: return "files";
    default: return "application data";
    }
}

bool isCertificate(const Bytes &der) {
    TokenObject probe;
    probe.file.contents = der;
    return readCertificate(probe);
}

std::optional<CK_OBJECT_HANDLE> ObjectTable::fileHandle(uint32_t category, const std::string &label) const {
    for (const auto &[handle, object] : objects_)
        if (object.present && object.kind != ObjectKind::key && object.file.category == category &&
            object.file.label == label)
            return handle;
    return std::nullopt;
}

std::optional<CK_OBJECT_HANDLE> ObjectTable::keyHandle(const std::string &container, uint32_t keySpec,
                                                       bool isPrivate) const {
    for (const auto &[handle, object] : objects_)
        if (object.present && object.kind == ObjectKind::key && object.isPrivate == isPrivate &&
            object.pair.container == container && object.pair.keySpec == keySpec)
            return handle;
    return std::nullopt;
}

std::vector<CK_OBJECT_HANDLE> ObjectTable::handles() const {
    std::vector<CK_OBJECT_HANDLE> result;
    for (const auto &[handle, object] : objects_)
        if (object.present) result.push_back(handle);
    return result;
}

}  // namespace kestrune::p11
