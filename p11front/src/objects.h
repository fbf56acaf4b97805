// The token's key pairs as PKCS#11 objects: each pair is a private key and a
// public key object of one CKA_ID (SHA-1 of the modulus). A handle names one
// half of one pair (container, key spec, modulus) for the life of the
// process: a pair replaced under the same name gets new handles, and a
// handle whose pair is gone stays unused.
#pragma once

#include "token.h"

#include <map>
#include <tuple>

namespace kestrune::p11 {

struct KeyObject {
    TokenKeyPair pair;
    bool isPrivate = false;
    Bytes id;
    bool present = false;
};

// An attribute's value, or why it has none.
struct AttributeValue {
    enum class Kind { value, sensitive, invalid } kind = Kind::invalid;
    Bytes bytes;
};

class ObjectTable {
public:
    // Reads the token again: new pairs get handles, gone ones are marked
    // absent. Returns false if the device library cannot list containers.
    bool refresh();

    // The object of `handle` if it is on the token now.
    const KeyObject *find(CK_OBJECT_HANDLE handle) const;

    // The handles of every present object, in handle order.
    std::vector<CK_OBJECT_HANDLE> handles() const;

private:
    using Identity = std::tuple<std::string, uint32_t, bool, Bytes>;
    std::map<Identity, CK_OBJECT_HANDLE> byIdentity_;
    std::map<CK_OBJECT_HANDLE, KeyObject> objects_;
    CK_OBJECT_HANDLE next_ = 1;
};

AttributeValue attributeOf(const KeyObject &object, CK_ATTRIBUTE_TYPE type);

}  // namespace kestrune::p11
