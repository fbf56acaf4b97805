// The library's exports as the commands use them: each helper checks the
// status and throws TokenError, so that commands read as their steps.
#pragma once

#include "common.h"

#include <array>
#include <string>

namespace kestrune::tool {

// A 24-byte key record as the exports hand it out; an empty one is missing.
struct Record {
    Bytes bytes;
    bool present() const { return bytes.size() == KESTRUNE_KEY_RECORD_SIZE; }
    KeyRecord fields() const;
    DataBlob blob() { return DataBlob{static_cast<uint32_t>(bytes.size()), bytes.data()}; }
};

struct KeyPair {
    Record publicKey;
    Record privateKey;
};

// The four records of a container, in the order the library gives them.
struct ContainerKeys {
    KeyPair sign;
    KeyPair exchange;
    const KeyPair &pair(uint32_t keySpec) const { return keySpec == AT_SIGNATURE ? sign : exchange; }
};

ContainerKeys findContainer(const std::string &name);

// The pair of `keySpec` in container `name`; NotFoundError if it holds none.
KeyPair findPair(const std::string &name, uint32_t keySpec);

// True if container `name` exists and holds a pair of `keySpec`.
bool holdsPair(const std::string &name, uint32_t keySpec);

// Makes container `name` unless it is there: true if this call made it.
bool createContainerIfMissing(const std::string &name);

// Destroys container `name` if it holds no key record. For a step that made
// the container and then failed: what it leaves must not look like a key.
// Never throws.
void destroyIfEmpty(const std::string &name) noexcept;

KeyPair generatePair(const std::string &name, uint32_t keySpec);

// The 148-byte public key blob of a public key record.
Bytes exportPublicBlob(Record record);

// The public key blob of the pair of `keySpec` in container `name`.
Bytes containerPublicBlob(const std::string &name, uint32_t keySpec);

// MD5 or SHA-1 of `data`, computed by the library; SHA-256 by OpenSSL.
Bytes digest(uint32_t algId, const Bytes &data);

// TSCA_GetDeviceStatus for `kind`, asked a second time if the status memory
// was unavailable: a reader that finds the memory's mutex abandoned by a
// process that died holding it repairs the mutex but fails that one read.
uint32_t readDeviceStatus(uint32_t kind, uint32_t &value);

// Digest algorithm from its name ("sha256", "sha1" or "md5").
uint32_t digestFromName(const std::string &name);

}  // namespace kestrune::tool
