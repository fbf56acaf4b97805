// What the module asks of the token, through the library's exports (and,
// for the container listing, the device library the library loaded). No
// PKCS#11 state lives here: each function is one question to the token.
#pragma once

#include "ck.h"

#include <kestrune.h>

#include "common/secret.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::p11 {

using Bytes = std::vector<uint8_t>;
using KeyRecordBytes = std::array<uint8_t, KESTRUNE_KEY_RECORD_SIZE>;

// One key pair of a container as the token holds it now.
struct TokenKeyPair {
    std::string container;
    uint32_t keySpec = 0;   // AT_KEYEXCHANGE or AT_SIGNATURE
    Bytes modulus;          // big-endian, no leading zero
    Bytes publicExponent;   // big-endian, no leading zero
    KeyRecordBytes publicRecord{};
    std::optional<KeyRecordBytes> privateRecord;
};

struct TokenKeyPairs {
    bool listed = false;  // false: the device library cannot list containers
    std::vector<TokenKeyPair> pairs;
};

// Every readable key pair of every listed container. A container that
// cannot be read now (it went away, or needs a login) is left out.
TokenKeyPairs readKeyPairs();

// One file of the file store.
struct TokenFile {
    uint32_t category = 0;
    std::string label;
    Bytes contents;
};

// Every file of every category that can be read now.
std::vector<TokenFile> readFiles();

// The contents of one file now, or nothing if it is gone.
std::optional<Bytes> readFileNow(uint32_t category, const std::string &label);

// Whether container `name` exists (CKR_OK with `exists` set) or the token
// could not say.
CK_RV containerExists(const std::string &name, bool &exists);

// Whether container `name` holds no key now; false if it cannot be read.
bool containerIsEmpty(const std::string &name);

// A new container `name` holding a fresh 1024-bit pair of `keySpec`. A
// container of that name that appears meanwhile is never touched: its
// creation is refused, and CKR_TEMPLATE_INCONSISTENT answered.
CK_RV generatePairInNewContainer(const std::string &name, uint32_t keySpec);

// The same with a pair imported from a PRIVATEKEYBLOB (596 bytes).
CK_RV importPairInNewContainer(const std::string &name, uint32_t keySpec, const common::SecretBytes &blob);

// Removes the pair a record names; then its container if nothing is left.
CK_RV destroyPair(const TokenKeyPair &pair);

CK_RV deleteFile(uint32_t category, const std::string &label);

// Stores a new file; the caller has made sure no file holds the label.
CK_RV importFile(uint32_t category, const std::string &label, const Bytes &contents);

struct PinState {
    bool formatted = false;  // the token answers for its user PIN
    bool locked = false;
    std::optional<uint32_t> triesLeft;
};
PinState readUserPinState();

// What the token said of a PIN it was given: the PKCS#11 status, and for a
// refused PIN the tries the token says are left.
struct PinAnswer {
    CK_RV rv = CKR_OK;
    std::optional<uint32_t> triesLeft;
};

// TSCA_Login with a PIN of `length` bytes (checked by the caller: 1 to 16,
// no zero byte).
PinAnswer presentPin(CK_USER_TYPE user, const uint8_t *pin, size_t length);
// The same, answering the status alone.
CK_RV login(CK_USER_TYPE user, const uint8_t *pin, size_t length);
void logout();

// TSCA_SetPin: PIN `user` becomes `newPin`, the PIN of the last login being
// presented as the current one.
PinAnswer changePinOfLastLogin(CK_USER_TYPE user, const uint8_t *newPin, size_t length);

// TSCA_UnLock: the user PIN is reloaded with the token's default PIN and a
// full count of tries, authorised by the administrator PIN `soPin`.
PinAnswer reloadUserPin(const uint8_t *soPin, size_t length);

// Whether the token holds the library's application.
enum class Formatting { formatted, notFormatted, unknown };
Formatting tokenFormatting();

// TSCA_Format: the token wiped, both PINs the library's default PIN.
CK_RV formatToken();

// PKCS#1 v1.5 signature of `input` (a DigestInfo, or any block up to the
// key's limit) with the private key a record names.
CK_RV sign(const KeyRecordBytes &privateRecord, const Bytes &input, Bytes &signature);

// PKCS#1 v1.5 decryption of one 128-byte block with the private key a
// record names; `plaintext` receives what the padding carried.
CK_RV decrypt(const KeyRecordBytes &privateRecord, const uint8_t *ciphertext, size_t length,
              common::SecretBytes &plaintext);

// MD5 or SHA-1 of `data` by the library.
CK_RV digest(uint32_t algId, const uint8_t *data, size_t length, Bytes &out);

CK_RV randomBytes(uint8_t *out, size_t length);

// True if `status` from an export is a device that cannot be reached.
CK_RV deviceFailure(uint32_t status);

}  // namespace kestrune::p11
