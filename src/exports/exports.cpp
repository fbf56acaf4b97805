// The 39 exports. Each one only crosses the boundary: it runs the body that
// its subsystem provides inside the exception guard (exports.h). Arguments that
// the interface defines as unused are dropped here.
#include <kestrune.h>

#include "admin/admin.h"
#include "exports/export_list.h"
#include "exports/exports.h"
#include "filestore/filestore.h"
#include "keys/keys.h"
#include "symmetric/symmetric.h"

#include <type_traits>

using kestrune::exports::guarded;
namespace admin = kestrune::admin;
namespace keys = kestrune::keys;
namespace symmetric = kestrune::symmetric;
namespace filestore = kestrune::filestore;

namespace {

// What a 32-bit stdcall caller pushes for an export's arguments: every
// argument is a 32-bit number or a pointer.
template <typename... Arguments>
constexpr uint32_t stdcallArgumentBytes(uint32_t(KESTRUNE_CALL *)(Arguments...)) {
    static_assert(((std::is_pointer_v<Arguments> || std::is_same_v<Arguments, uint32_t>) && ...),
                  "an export takes only 32-bit numbers and pointers");
    return 4u * sizeof...(Arguments);
}

// Each line of the export list names an export that kestrune.h declares,
// with the argument bytes of its declaration.
#define KESTRUNE_CHECK_EXPORT(name, bytes) \
    static_assert(stdcallArgumentBytes(&(name)) == (bytes), #name " takes other argument bytes than the export list says");
KESTRUNE_EXPORT_LIST(KESTRUNE_CHECK_EXPORT)
#undef KESTRUNE_CHECK_EXPORT

}  // namespace

extern "C" {

// ---- Administration --------------------------------------------------------

KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_Format(uint32_t confirm1, uint32_t confirm2) {
    // __func__ is written outside the lambda on purpose: here it yields "TSCA_Format", while
    // inside the lambda body it would name the closure's operator(). The lambda captures the
    // parameters by reference, so it is valid only while this call is running and must not be
    // stored or handed to another thread. Every guarded export below follows this pattern.
    return guarded(__func__, [&] { return admin::format(confirm1, confirm2); });
}

// No length comes with pin, unlike TSCA_UnLock, so nothing at this boundary can tell the body how
// long the PIN is.
KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_Login(uint32_t pinType, const char *pin) {
    return guarded(__func__, [&] { return admin::login(pinType, pin); });
}

KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_Logout(void) {
    return guarded(__func__, [&] { return admin::logout(); });
}

KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_SetPin(uint32_t pinType, const char *newPin) {
    return guarded(__func__, [&] { return admin::setPin(pinType, newPin); });
}

// The PIN comes with an explicit length, and both are passed on as received: neither a null
// pointer nor a zero length is filtered out here.
KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_UnLock(const char *unlockPin, uint32_t unlockPinLength) {
    return guarded(__func__, [&] { return admin::unlock(unlockPin, unlockPinLength); });
}

// The first and last parameters are unnamed because they are dropped, but they must stay in the
// signature. A C symbol carries no parameter types, so a caller built for four arguments would
// still link against a shorter version and its values would land in the wrong places.
KESTRUNE_API uint32_t KESTRUNE_CALL TS_SetPVKEnabelData(uint32_t, const DataBlob *oldPin, const DataBlob *newPin,
                                                       uint32_t) {
    return guarded(__func__, [&] { return admin::setPvkEnabelData(oldPin, newPin); });
}

// This returns a constant and runs no body, so there is nothing that could throw and no need for
// guarded. The three arguments have no influence on the result.
KESTRUNE_API uint32_t KESTRUNE_CALL TS_EnablePVK(uint32_t, uint32_t, uint32_t) { return TS_OK; }

KESTRUNE_API uint32_t KESTRUNE_CALL TS_DisabelPVK(uint32_t) { return TS_OK; }

// The result does not depend on earlier calls: TS_EnablePVK and TS_DisabelPVK record nothing that
// could be read back here.
KESTRUNE_API uint32_t KESTRUNE_CALL TS_IsPVKEnabeled(void) { return TS_OK; }

KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_GetDeviceStatus(uint32_t statusKind, uint32_t *value) {
    return guarded(__func__, [&] { return admin::getDeviceStatus(statusKind, value); });
}

// ---- Random bytes ----------------------------------------------------------

KESTRUNE_API uint32_t KESTRUNE_CALL TS_GenRandom(DataBlob *random) {
    // The body lives in kestrune::exports itself and not in one of the four aliased subsystems,
    // hence the full qualification.
    return guarded(__func__, [&] { return kestrune::exports::genRandom(random); });
}

// ---- Containers and asymmetric keys ----------------------------------------

KESTRUNE_API uint32_t KESTRUNE_CALL TS_CreateContainer(const char *name) {
    return guarded(__func__, [&] { return keys::createContainer(name); });
}

KESTRUNE_API uint32_t KESTRUNE_CALL TS_FindContainerAndKeypair(const char *name, DataBlob *signPublic,
                                                              DataBlob *signPrivate, DataBlob *exchangePublic,
                                                              DataBlob *exchangePrivate) {
    // All four outputs have the same type, so the compiler would not notice a swapped pair. Keep
    // the order signature public, signature private, exchange public, exchange private, the same
    // as in the export's own parameter list.
    return guarded(__func__, [&] {
        return keys::findContainerAndKeypair(name, signPublic, signPrivate, exchangePublic, exchangePrivate);
    });
}

KESTRUNE_API uint32_t KESTRUNE_CALL TS_DestroyContainer(const char *name) {
    return guarded(__func__, [&] { return keys::destroyContainer(name); });
}

// The dropped parameter sits between two that are used, and all three are uint32_t. A call ending
// in 2048, 7, 1 reaches the body with bitLength 2048 and keySpec 1, and the 7 is discarded. Naming
// the wrong position would still compile.
KESTRUNE_API uint32_t KESTRUNE_CALL TS_GenAsymmetricKey(const char *name, DataBlob *publicKey, DataBlob *privateKey,
                                                       uint32_t bitLength, uint32_t, uint32_t keySpec) {
    return guarded(__func__, [&] { return keys::genAsymmetricKey(name, publicKey, privateKey, bitLength, keySpec); });
}

KESTRUNE_API uint32_t KESTRUNE_CALL TS_ImportPublicKey(const DataBlob *blob, uint32_t keySpec, DataBlob *publicKey) {
    return guarded(__func__, [&] { return keys::importPublicKey(blob, keySpec, publicKey); });
}

// Unlike TS_ImportPublicKey, this import takes a name as its first argument, and it has two output
// blobs, public before private.
KESTRUNE_API uint32_t KESTRUNE_CALL TS_ImportPrivateKey(const char *name, const DataBlob *blob, uint32_t keySpec,
                                                       DataBlob *publicKey, DataBlob *privateKey) {
    return guarded(__func__, [&] { return keys::importPrivateKey(name, blob, keySpec, publicKey, privateKey); });
}

KESTRUNE_API uint32_t KESTRUNE_CALL TS_ExportPublicKey(const DataBlob *publicKey, DataBlob *blob) {
    return guarded(__func__, [&] { return keys::exportPublicKey(publicKey, blob); });
}

// The refusal is unconditional: no argument is looked at, and with no pointer among them there is
// no output to set. Callers have to handle TS_E_NOT_SUPPORTED as the normal answer.
KESTRUNE_API uint32_t KESTRUNE_CALL TS_ExportPrivateKey(uint32_t, uint32_t, uint32_t, uint32_t) {
    return TS_E_NOT_SUPPORTED;
}

// The blob is passed as non-const, unlike the key arguments of the operations below, so the body
// is able to change the caller's descriptor.
KESTRUNE_API uint32_t KESTRUNE_CALL TS_DestroyKey(DataBlob *key) {
    return guarded(__func__, [&] { return keys::destroyKey(key); });
}

// ---- RSA operations --------------------------------------------------------

KESTRUNE_API uint32_t KESTRUNE_CALL TS_AsymmetricEncrypt(const DataBlob *publicKey, uint32_t, uint32_t,
                                                        uint8_t *output, uint32_t *outputLength,
                                                        const uint8_t *input, uint32_t inputLength, uint32_t algId) {
    // The second and third arguments are dropped. Output comes before input here, the reverse of
    // TS_AsymmetricSignData, so do not copy an argument list from one to the other.
    return guarded(__func__, [&] {
        return keys::asymmetricEncrypt(publicKey, output, outputLength, input, inputLength, algId);
    });
}

KESTRUNE_API uint32_t KESTRUNE_CALL TS_AsymmetricDecrypt(const DataBlob *privateKey, uint32_t, uint32_t,
                                                        uint8_t *output, uint32_t *outputLength,
                                                        const uint8_t *input, uint32_t inputLength, uint32_t algId) {
    return guarded(__func__, [&] {
        return keys::asymmetricDecrypt(privateKey, output, outputLength, input, inputLength, algId);
    });
}

KESTRUNE_API uint32_t KESTRUNE_CALL TS_AsymmetricSignData(const DataBlob *privateKey, const uint8_t *input,
                                                         uint32_t inputLength, uint8_t *output,
                                                         uint32_t *outputLength, uint32_t algId) {
    // Input precedes output in this export. The const on input helps to keep the order right:
    // passing it where the body expects the writable output would not compile.
    return guarded(__func__, [&] {
        return keys::asymmetricSignData(privateKey, input, inputLength, output, outputLength, algId);
    });
}

// The signature is the only read-only buffer apart from the key, and output is writable. No
// parameter carries a separate message or expected digest.
KESTRUNE_API uint32_t KESTRUNE_CALL TS_AsymmetricVerifySign(const DataBlob *publicKey, uint8_t *output,
                                                           uint32_t *outputLength, const uint8_t *signature,
                                                           uint32_t signatureLength, uint32_t algId) {
    return guarded(__func__, [&] {
        return keys::asymmetricVerifySign(publicKey, output, outputLength, signature, signatureLength, algId);
    });
}

KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_GetKeyPairDer(uint32_t bitLength, DataBlob *publicKey,
                                                      DataBlob *privateKey) {
    return guarded(__func__, [&] { return keys::getKeyPairDer(bitLength, publicKey, privateKey); });
}

// ---- Properties ------------------------------------------------------------

KESTRUNE_API uint32_t KESTRUNE_CALL TS_GetSupportedAlgId(uint32_t *algIds, uint32_t *count) {
    return guarded(__func__, [&] { return keys::getSupportedAlgId(algIds, count); });
}

// This form selects by key blob, whereas TS_GetKeyPropertyEx selects by algorithm identifier and
// needs no key. The remaining three arguments are the same in both.
KESTRUNE_API uint32_t KESTRUNE_CALL TS_GetKeyProperty(const DataBlob *key, uint32_t propertyId, uint8_t *value,
                                                     uint32_t *valueLength) {
    return guarded(__func__, [&] { return keys::getKeyProperty(key, propertyId, value, valueLength); });
}

KESTRUNE_API uint32_t KESTRUNE_CALL TS_GetKeyPropertyEx(uint32_t algId, uint32_t propertyId, uint8_t *value,
                                                       uint32_t *valueLength) {
    return guarded(__func__, [&] { return keys::getKeyPropertyEx(algId, propertyId, value, valueLength); });
}

// ---- Symmetric keys, ciphers and digests -----------------------------------

KESTRUNE_API uint32_t KESTRUNE_CALL TS_GenSymmetricKey(uint32_t, DataBlob *key, uint32_t keyLength) {
    return guarded(__func__, [&] { return symmetric::genSymmetricKey(key, keyLength); });
}

KESTRUNE_API uint32_t KESTRUNE_CALL TS_ImportSymmetricKey(const DataBlob *blob, uint32_t algId, DataBlob *key) {
    return guarded(__func__, [&] { return symmetric::importSymmetricKey(blob, algId, key); });
}

// The argument order differs from TS_ImportSymmetricKey: algId comes last here but between the two
// blobs there. Three blobs are involved, and only the non-const one can receive the result.
KESTRUNE_API uint32_t KESTRUNE_CALL TS_ExportSymmetricKey(const DataBlob *key, const DataBlob *wrappingKey,
                                                         DataBlob *blob, uint32_t algId) {
    return guarded(__func__, [&] { return symmetric::exportSymmetricKey(key, wrappingKey, blob, algId); });
}

KESTRUNE_API uint32_t KESTRUNE_CALL TS_SymmetricEncrypt(const DataBlob *key, DataBlob *contextHolder, uint32_t final,
                                                       const uint8_t *input, uint32_t inputLength, uint8_t *output,
                                                       uint32_t *outputLength, uint32_t algId, uint32_t) {
    // Encryption and decryption share one body, and the leading true selects encryption.
    // contextHolder is writable and final is passed on unchanged, so the handling of data split
    // over several calls belongs to symmetricCipher and nothing is kept here.
    return guarded(__func__, [&] {
        return symmetric::symmetricCipher(true, key, contextHolder, final, input, inputLength, output, outputLength,
                                          algId);
    });
}

KESTRUNE_API uint32_t KESTRUNE_CALL TS_SymmetryDecrypt(const DataBlob *key, DataBlob *contextHolder, uint32_t final,
                                                      const uint8_t *input, uint32_t inputLength, uint8_t *output,
                                                      uint32_t *outputLength, uint32_t algId, uint32_t) {
    // Apart from the leading false this call must match the one in TS_SymmetricEncrypt, so a
    // change to the parameters of symmetricCipher has to be made in both places.
    return guarded(__func__, [&] {
        return symmetric::symmetricCipher(false, key, contextHolder, final, input, inputLength, output, outputLength,
                                          algId);
    });
}

// The output pair comes first and the data second, the opposite of the symmetric cipher exports
// above.
KESTRUNE_API uint32_t KESTRUNE_CALL TS_Digest(uint8_t *digest, uint32_t *digestLength, const uint8_t *data,
                                             uint32_t dataLength, uint32_t algId) {
    return guarded(__func__, [&] { return symmetric::digest(digest, digestLength, data, dataLength, algId); });
}

// All seven arguments are plain numbers and are dropped, so TS_OK here means only that the call
// returned: no digest is computed or delivered.
KESTRUNE_API uint32_t KESTRUNE_CALL TS_DigestEx(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return TS_OK;
}

// ---- File store ------------------------------------------------------------

KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_ImportFile(const char *label, uint32_t category, const uint8_t *data,
                                                   uint32_t dataLength) {
    // dataLength is passed by value because the data is only read. TSCA_ExportFile takes a pointer
    // instead, which lets its body report a length back.
    return guarded(__func__, [&] { return filestore::importFile(label, category, data, dataLength); });
}

KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_ExportFile(const char *label, uint32_t category, uint8_t *buffer,
                                                   uint32_t *length) {
    return guarded(__func__, [&] { return filestore::exportFile(label, category, buffer, length); });
}

KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_DeleteFile(const char *label, uint32_t category) {
    return guarded(__func__, [&] { return filestore::deleteFile(label, category); });
}

KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_ReadLabelList(uint32_t category, uint8_t *buffer, uint32_t *count) {
    return guarded(__func__, [&] { return filestore::readLabelList(category, buffer, count); });
}

}  // extern "C"
