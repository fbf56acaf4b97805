// What the token holds as PKCS#11 objects. Each key pair is a private key
// and a public key object of one CKA_ID (SHA-1 of the modulus). Each file of
// the file store is an object too: an X.509 certificate in a certificate
// category is a certificate object whose CKA_ID is that of its key, any
// other file a data object. A handle names one object (a pair's half by
// container, key spec and modulus; a file by category, label and contents)
// for the life of the process: a pair or file replaced under the same name
// gets a new handle, and a handle whose object is gone stays unused.
#pragma once

#include "token.h"

#include <map>
#include <tuple>

namespace kestrune::p11 {

enum class ObjectKind { key, certificate, data };

struct TokenObject {
    ObjectKind kind = ObjectKind::key;
    // Keys: the pair and which half.
    TokenKeyPair pair;
    bool isPrivate = false;
    // Certificates and data objects: the file, and for a certificate the
    // fields read from its DER.
    TokenFile file;
    Bytes subject;
    Bytes issuer;
    Bytes serialNumber;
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
    // Reads the token again: new objects get handles, gone ones are marked
    // absent. Returns false if the device library cannot list containers.
    bool refresh();

    // The same in two steps, so that the token can be read without the
    // table: read() asks the token, apply() takes what it answered.
    struct Contents {
        TokenKeyPairs keys;
        std::vector<TokenFile> files;
    };
    static Contents read();
    bool apply(Contents contents);

    // The object of `handle` if it is on the token now.
    const TokenObject *find(CK_OBJECT_HANDLE handle) const;

    // The handle of one half of a pair on the token now, if any.
    std::optional<CK_OBJECT_HANDLE> keyHandle(const std::string &container, uint32_t keySpec, bool isPrivate) const;

    // The handle of the file of `label` in `category` on the token now.
    std::optional<CK_OBJECT_HANDLE> fileHandle(uint32_t category, const std::string &label) const;

    // The handles of every present object, in handle order.
    std::vector<CK_OBJECT_HANDLE> handles() const;

private:
    using Identity = std::tuple<std::string, uint32_t, bool, Bytes>;
    TokenObject &objectOf(std::map<Identity, CK_OBJECT_HANDLE> &identities, Identity identity);

    std::map<Identity, CK_OBJECT_HANDLE> keys_;   // container, key spec, private half, modulus
    std::map<Identity, CK_OBJECT_HANDLE> files_;  // label, category, -, SHA-256 of the contents
    std::map<CK_OBJECT_HANDLE, TokenObject> objects_;
    CK_OBJECT_HANDLE next_ = 1;
};

AttributeValue attributeOf(const TokenObject &object, CK_ATTRIBUTE_TYPE type);

// True if `der` is one X.509 certificate and nothing more.
bool isCertificate(const Bytes &der);

// The categories of the file store for certificates, files and the
// application's data.
constexpr uint32_t kUserCertificates = 0;
constexpr uint32_t kAuthorityCertificates = 1;
constexpr uint32_t kFiles = 2;
constexpr uint32_t kApplicationData = 3;

// The category a data object's CKA_APPLICATION names, as the module shows it.
const char *applicationOf(uint32_t category);

}  // namespace kestrune::p11
