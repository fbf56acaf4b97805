#include "objects.h"

#include <openssl/sha.h>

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

AttributeValue value(Bytes bytes) { return {AttributeValue::Kind::value, std::move(bytes)}; }
AttributeValue flag(bool on) { return value(bytesOf<CK_BBOOL>(on ? CK_TRUE : CK_FALSE)); }
AttributeValue number(CK_ULONG n) { return value(bytesOf(n)); }

// Attributes both halves answer alike.
std::optional<AttributeValue> commonAttribute(const KeyObject &object, CK_ATTRIBUTE_TYPE type) {
    const TokenKeyPair &pair = object.pair;
    switch (type) {
    case CKA_CLASS: return number(object.isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY);
    case CKA_TOKEN: return flag(true);
    case CKA_PRIVATE: return flag(object.isPrivate);
    case CKA_MODIFIABLE: return flag(false);
    case CKA_COPYABLE: return flag(false);
    case CKA_DESTROYABLE: return flag(false);
    case CKA_LABEL: return value(Bytes(pair.container.begin(), pair.container.end()));
    case CKA_KEY_TYPE: return number(CKK_RSA);
    case CKA_ID: return value(object.id);
    case CKA_START_DATE:
    case CKA_END_DATE:
    case CKA_SUBJECT: return value({});
    case CKA_DERIVE: return flag(false);
    case CKA_MODULUS: return value(pair.modulus);
    case CKA_PUBLIC_EXPONENT: return value(pair.publicExponent);
    default: return std::nullopt;
    }
}

AttributeValue publicAttribute(const KeyObject &object, CK_ATTRIBUTE_TYPE type) {
    switch (type) {
    case CKA_VERIFY: return flag(true);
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

AttributeValue attributeOf(const KeyObject &object, CK_ATTRIBUTE_TYPE type) {
    if (std::optional<AttributeValue> shared = commonAttribute(object, type)) return std::move(*shared);
    return object.isPrivate ? privateAttribute(type) : publicAttribute(object, type);
}

bool ObjectTable::refresh() {
    TokenKeyPairs now = readKeyPairs();
    for (auto &[handle, object] : objects_) object.present = false;
    for (TokenKeyPair &pair : now.pairs) {
        for (const bool isPrivate : {false, true}) {
            if (isPrivate && !pair.privateRecord) continue;
            Identity identity{pair.container, pair.keySpec, isPrivate, pair.modulus};
            auto [at, added] = byIdentity_.try_emplace(identity, next_);
            if (added) ++next_;
            KeyObject &object = objects_[at->second];
            object.pair = pair;
            object.isPrivate = isPrivate;
            object.id = idOf(pair.modulus);
            object.present = true;
        }
    }
    return now.listed;
}

const KeyObject *ObjectTable::find(CK_OBJECT_HANDLE handle) const {
    const auto at = objects_.find(handle);
    return at != objects_.end() && at->second.present ? &at->second : nullptr;
}

std::vector<CK_OBJECT_HANDLE> ObjectTable::handles() const {
    std::vector<CK_OBJECT_HANDLE> result;
    for (const auto &[handle, object] : objects_)
        if (object.present) result.push_back(handle);
    return result;
}

}  // namespace kestrune::p11
