#include "token.h"

#include "rsa_formats.h"

#include <ksv_api.h>

#include <cstring>

namespace kestrune::tool {
namespace {

// Room for the library to write into; the record counts as present until trim has run.
Record emptyRecord() { return Record{Bytes(KESTRUNE_KEY_RECORD_SIZE, 0)}; }

// A record the library reported as missing (length 0) becomes empty.
void trim(Record &record, const DataBlob &blob) { record.bytes.resize(blob.length); }

}  // namespace

KeyRecord Record::fields() const {
    KeyRecord fields{};
    // A missing record gives an all-zero KeyRecord; copying from its empty bytes would read past
    // their end.
    if (present()) std::memcpy(&fields, bytes.data(), sizeof fields);
    return fields;
}

ContainerKeys findContainer(const std::string &name) {
    ContainerKeys keys{{emptyRecord(), emptyRecord()}, {emptyRecord(), emptyRecord()}};
    // Each DataBlob points into its record's bytes, so the records must not be resized before the
    // call. The reported length lands in the DataBlob, not in the record, hence the trims
    // afterwards.
    DataBlob signPublic = keys.sign.publicKey.blob();
    DataBlob signPrivate = keys.sign.privateKey.blob();
    DataBlob exchangePublic = keys.exchange.publicKey.blob();
    DataBlob exchangePrivate = keys.exchange.privateKey.blob();
    check(TS_FindContainerAndKeypair(name.c_str(), &signPublic, &signPrivate, &exchangePublic, &exchangePrivate),
          "finding container '" + name + "'");
    trim(keys.sign.publicKey, signPublic);
    trim(keys.sign.privateKey, signPrivate);
    trim(keys.exchange.publicKey, exchangePublic);
    trim(keys.exchange.privateKey, exchangePrivate);
    return keys;
}

KeyPair findPair(const std::string &name, uint32_t keySpec) {
    // pair() refers into a temporary that dies with this statement, so the pair is kept by value.
    KeyPair pair = findContainer(name).pair(keySpec);
    if (!pair.publicKey.present() && !pair.privateKey.present()) {
        throw NotFoundError("container '" + name + "' holds no " + keySpecName(keySpec) + " key pair");
    }
    return pair;
}

bool holdsPair(const std::string &name, uint32_t keySpec) {
    try {
        const KeyPair pair = findContainer(name).pair(keySpec);
        return pair.publicKey.present() || pair.privateKey.present();
    } catch (const TokenError &error) {
        // A missing container is an answer here, not an error; other statuses go on to the caller.
        if (error.status() == TS_E_CONTAINER_NOT_FOUND) return false;
        throw;
    }
}

bool createContainerIfMissing(const std::string &name) {
    const uint32_t status = TS_CreateContainer(name.c_str());
    if (status == KSV_E_EXISTS) return false;
    check(status, "making container '" + name + "'");
    return true;
}

void destroyIfEmpty(const std::string &name) noexcept {
    try {
        const ContainerKeys keys = findContainer(name);
        for (const KeyPair *pair : {&keys.sign, &keys.exchange}) {
            if (pair->publicKey.present() || pair->privateKey.present()) return;
        }
        (void)TS_DestroyContainer(name.c_str());
    } catch (const std::exception &) {
        // Nothing more to do: the failure that brought us here is reported.
    }
}

KeyPair generatePair(const std::string &name, uint32_t keySpec) {
    KeyPair pair{emptyRecord(), emptyRecord()};
    DataBlob publicKey = pair.publicKey.blob();
    DataBlob privateKey = pair.privateKey.blob();
    check(TS_GenAsymmetricKey(name.c_str(), &publicKey, &privateKey, 1024, 0, keySpec),
          std::string(keySpec == AT_SIGNATURE ? "generating a " : "generating an ") + keySpecName(keySpec) + " key pair in container '" + name + "'");
    trim(pair.publicKey, publicKey);
    trim(pair.privateKey, privateKey);
    return pair;
}

Bytes exportPublicBlob(Record record) {
    Bytes blob(KESTRUNE_PUBLIC_KEY_BLOB_SIZE, 0);
    const DataBlob key = record.blob();
    DataBlob out{static_cast<uint32_t>(blob.size()), blob.data()};
    check(TS_ExportPublicKey(&key, &out), "exporting the public key");
    blob.resize(out.length);
    return blob;
}

Bytes containerPublicBlob(const std::string &name, uint32_t keySpec) {
    KeyPair pair = findPair(name, keySpec);
    // findPair accepts a pair with just its private record, so the public one needs its own check.
    if (!pair.publicKey.present()) {
        throw NotFoundError("container '" + name + "' holds no " + keySpecName(keySpec) + " public key");
    }
    return exportPublicBlob(pair.publicKey);
}

Bytes digest(uint32_t algId, const Bytes &data) {
    if (algId == kDigestSha256) return sha256Of(data);
    // SHA-1's 20 bytes are the larger of the two results; for MD5 the resize below cuts the buffer
    // to 16.
    Bytes result(KESTRUNE_SHA1_SIZE, 0);
    uint32_t length = static_cast<uint32_t>(result.size());
    static const uint8_t kNothing = 0;  // an empty input still needs a pointer
    const uint8_t *input = data.empty() ? &kNothing : data.data();
    check(TS_Digest(result.data(), &length, input, lengthU32(data.size(), "the input"), algId), "computing the digest");
    result.resize(length);
    return result;
}

uint32_t readDeviceStatus(uint32_t kind, uint32_t &value) {
    const uint32_t status = TSCA_GetDeviceStatus(kind, &value);
    // The second status is returned as it is, without another try.
    return status == TS_E_BUFFER_TOO_SMALL ? TSCA_GetDeviceStatus(kind, &value) : status;
}

uint32_t digestFromName(const std::string &name) {
    if (name == "sha1") return CALG_SHA1;
    if (name == "md5") return CALG_MD5;
    if (name == "sha256") return kDigestSha256;
    throw UsageError("digest must be sha256, sha1 or md5, not '" + name + "'");
}

}  // namespace kestrune::tool
