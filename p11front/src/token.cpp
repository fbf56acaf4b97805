#include "token.h"

#include "common/endian.h"
#include "common/loaded_device.h"
#include "common/secret.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace kestrune::p11 {
namespace {

constexpr size_t kRecordSize = KESTRUNE_KEY_RECORD_SIZE;
constexpr size_t kBlobModulus = 20;
constexpr size_t kBlobExponent = 16;
constexpr size_t kModulusBytes = KESTRUNE_RSA_BLOCK_SIZE;

Bytes withoutLeadingZeros(Bytes number) {
    const auto first = std::find_if(number.begin(), number.end(), [](uint8_t byte) { return byte != 0; });
    number.erase(number.begin(), first);
    if (number.empty()) number.push_back(0);
    return number;
}

// The public key of one pair, from the public record's PUBLICKEYBLOB.
bool readPublicKey(KeyRecordBytes &record, TokenKeyPair &pair) {
    DataBlob publicRecord{static_cast<uint32_t>(record.size()), record.data()};
    std::array<uint8_t, KESTRUNE_PUBLIC_KEY_BLOB_SIZE> blob{};
    DataBlob out{static_cast<uint32_t>(blob.size()), blob.data()};
    if (TS_ExportPublicKey(&publicRecord, &out) != TS_OK || out.length != blob.size()) return false;
    // The blob holds the modulus least significant byte first.
    Bytes modulus(blob.begin() + kBlobModulus, blob.begin() + kBlobModulus + kModulusBytes);
    std::reverse(modulus.begin(), modulus.end());
    pair.modulus = withoutLeadingZeros(std::move(modulus));
    const uint32_t exponent = common::loadU32(blob.data() + kBlobExponent);
    pair.publicExponent = withoutLeadingZeros(
        {uint8_t(exponent >> 24), uint8_t(exponent >> 16), uint8_t(exponent >> 8), uint8_t(exponent)});
    return true;
}

void readContainer(const std::string &name, std::vector<TokenKeyPair> &pairs) {
    std::array<KeyRecordBytes, 4> records{};
    std::array<DataBlob, 4> blobs{};
    for (size_t i = 0; i < records.size(); ++i) blobs[i] = {uint32_t(kRecordSize), records[i].data()};
    if (TS_FindContainerAndKeypair(name.c_str(), &blobs[0], &blobs[1], &blobs[2], &blobs[3]) != TS_OK) return;
    // Signature pair first, then exchange pair, as the export writes them.
    const uint32_t specs[2] = {AT_SIGNATURE, AT_KEYEXCHANGE};
    for (size_t half = 0; half < 2; ++half) {
        DataBlob &publicBlob = blobs[2 * half];
        if (publicBlob.length != kRecordSize) continue;
        TokenKeyPair pair;
        pair.container = name;
        pair.keySpec = specs[half];
        if (!readPublicKey(records[2 * half], pair)) continue;
        pair.publicRecord = records[2 * half];
        if (blobs[2 * half + 1].length == kRecordSize) pair.privateRecord = records[2 * half + 1];
        pairs.push_back(std::move(pair));
    }
}

}  // namespace

TokenKeyPairs readKeyPairs() {
    TokenKeyPairs result;
    const common::LoadedDevice::Lookup lookup = common::LoadedDevice::find();
    if (!lookup.device) return result;
    const common::ContainerListing listing = common::listContainers(*lookup.device);
    if (!listing.offered) return result;
    result.listed = true;
    if (listing.status != 0) return result;
    // A name with a zero byte cannot be passed to the exports.
    for (const std::string &name : listing.names)
        if (name.find('\0') == std::string::npos) readContainer(name, result.pairs);
    return result;
}

namespace {

// The labels of one category, as the library lists them: each followed by
// one zero byte, in slot order.
std::vector<std::string> labelsOf(uint32_t category) {
    uint32_t count = 0;
    // Labels added between the count and the list: ask again, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (TSCA_ReadLabelList(category, nullptr, &count) != TS_OK || count == 0) return {};
        std::vector<uint8_t> buffer(size_t(count) * KESTRUNE_LABEL_LIST_BYTES_PER_LABEL + 1, 0);
        uint32_t listed = count;
        const uint32_t status = TSCA_ReadLabelList(category, buffer.data(), &listed);
        if (status == TS_E_BUFFER_TOO_SMALL) continue;
        if (status != TS_OK) return {};
        std::vector<std::string> labels;
        size_t at = 0;
        while (labels.size() < count && at < buffer.size() - 1) {
            std::string label(reinterpret_cast<const char *>(&buffer[at]));
            at += label.size() + 1;
            if (!label.empty()) labels.push_back(std::move(label));
        }
        return labels;
    }
    return {};
}

bool readFile(uint32_t category, const std::string &label, Bytes &contents) {
    uint32_t length = 0;
    if (TSCA_ExportFile(label.c_str(), category, nullptr, &length) != TS_OK) return false;
    contents.assign(length, 0);
    uint8_t none = 0;
    uint8_t *buffer = contents.empty() ? &none : contents.data();
    if (TSCA_ExportFile(label.c_str(), category, buffer, &length) != TS_OK || length != contents.size()) return false;
    return true;
}

}  // namespace

std::optional<Bytes> readFileNow(uint32_t category, const std::string &label) {
    Bytes contents;
    if (!readFile(category, label, contents)) return std::nullopt;
    return contents;
}

CK_RV deleteFile(uint32_t category, const std::string &label) {
    const uint32_t status = TSCA_DeleteFile(label.c_str(), category);
    if (status == TS_E_LABEL_NOT_FOUND) return CKR_OBJECT_HANDLE_INVALID;
    return status == TS_OK ? CKR_OK : deviceFailure(status);
}

CK_RV importFile(uint32_t category, const std::string &label, const Bytes &contents) {
    uint8_t none = 0;
    const uint32_t status = TSCA_ImportFile(label.c_str(), category, contents.empty() ? &none : contents.data(),
                                            uint32_t(contents.size()));
    if (status == TS_E_CATEGORY_FULL) return CKR_DEVICE_MEMORY;
    return status == TS_OK ? CKR_OK : deviceFailure(status);
}

namespace {

// The lengths of a container's four key records (size queries only).
uint32_t findContainer(const std::string &name, std::array<DataBlob, 4> &blobs) {
    for (DataBlob &blob : blobs) blob = {0, nullptr};
    return TS_FindContainerAndKeypair(name.c_str(), &blobs[0], &blobs[1], &blobs[2], &blobs[3]);
}

}  // namespace

CK_RV containerExists(const std::string &name, bool &exists) {
    std::array<DataBlob, 4> blobs{};
    const uint32_t status = findContainer(name, blobs);
    exists = status == TS_OK;
    if (status == TS_OK || status == TS_E_CONTAINER_NOT_FOUND) return CKR_OK;
    return deviceFailure(status);
}

bool containerIsEmpty(const std::string &name) {
    std::array<KeyRecordBytes, 4> records{};
    std::array<DataBlob, 4> blobs{};
    for (size_t i = 0; i < records.size(); ++i) blobs[i] = {uint32_t(kRecordSize), records[i].data()};
    if (TS_FindContainerAndKeypair(name.c_str(), &blobs[0], &blobs[1], &blobs[2], &blobs[3]) != TS_OK) return false;
    return std::all_of(blobs.begin(), blobs.end(), [](const DataBlob &blob) { return blob.length == 0; });
}

namespace {

// Creates container `name`, refusing one that exists.
CK_RV createNewContainer(const std::string &name) {
    bool exists = false;
    if (const CK_RV rv = containerExists(name, exists); rv != CKR_OK) return rv;
    if (exists) return CKR_TEMPLATE_INCONSISTENT;
    // The container is made first: the library replaces a pair of the same
    // key spec in a container that exists, and the creation is what refuses
    // a name another process took since the question above.
    if (const uint32_t status = TS_CreateContainer(name.c_str()); status != TS_OK) {
        if (containerExists(name, exists) == CKR_OK && exists) return CKR_TEMPLATE_INCONSISTENT;
        return deviceFailure(status);
    }
    return CKR_OK;
}

}  // namespace

CK_RV importPairInNewContainer(const std::string &name, uint32_t keySpec, const common::SecretBytes &blob) {
    if (const CK_RV rv = createNewContainer(name); rv != CKR_OK) return rv;
    common::SecretBytes copy = blob;
    const DataBlob in{uint32_t(copy.size()), copy.data()};
    KeyRecordBytes publicRecord{}, privateRecord{};
    DataBlob publicBlob{uint32_t(publicRecord.size()), publicRecord.data()};
    DataBlob privateBlob{uint32_t(privateRecord.size()), privateRecord.data()};
    const uint32_t status = TS_ImportPrivateKey(name.c_str(), &in, keySpec, &publicBlob, &privateBlob);
    if (status != TS_OK) {
        (void)TS_DestroyContainer(name.c_str());
        return status == TS_E_INVALID_PARAM || status == TS_E_BAD_LENGTH ? CKR_ATTRIBUTE_VALUE_INVALID
                                                                         : deviceFailure(status);
    }
    return CKR_OK;
}

CK_RV generatePairInNewContainer(const std::string &name, uint32_t keySpec) {
    if (const CK_RV rv = createNewContainer(name); rv != CKR_OK) return rv;
    KeyRecordBytes publicRecord{}, privateRecord{};
    DataBlob publicBlob{uint32_t(publicRecord.size()), publicRecord.data()};
    DataBlob privateBlob{uint32_t(privateRecord.size()), privateRecord.data()};
    const uint32_t status = TS_GenAsymmetricKey(name.c_str(), &publicBlob, &privateBlob, 1024, 0, keySpec);
    if (status != TS_OK) {
        // The container is ours and empty: it goes with the failed pair.
        (void)TS_DestroyContainer(name.c_str());
        return deviceFailure(status);
    }
    return CKR_OK;
}

CK_RV destroyPair(const TokenKeyPair &pair) {
    KeyRecordBytes record = pair.privateRecord ? *pair.privateRecord : pair.publicRecord;
    DataBlob blob{uint32_t(record.size()), record.data()};
    if (const uint32_t status = TS_DestroyKey(&blob); status != TS_OK) return deviceFailure(status);
    // A container left with no key goes too; one holding another pair stays.
    if (containerIsEmpty(pair.container)) (void)TS_DestroyContainer(pair.container.c_str());
    return CKR_OK;
}

std::vector<TokenFile> readFiles() {
    std::vector<TokenFile> files;
    for (uint32_t category = 0; category < KESTRUNE_CATEGORY_COUNT; ++category) {
        for (std::string &label : labelsOf(category)) {
            TokenFile file{category, std::move(label), {}};
            // A file gone since the list was read is left out.
            if (readFile(category, file.label, file.contents)) files.push_back(std::move(file));
        }
    }
    return files;
}

PinState readUserPinState() {
    PinState state;
    uint32_t tries = 0;
    if (TSCA_GetDeviceStatus(KESTRUNE_STATUS_PIN_TRIES, &tries) != TS_OK) return state;
    state.formatted = true;
    state.triesLeft = tries;
    uint32_t usable = 1;
    if (TSCA_GetDeviceStatus(KESTRUNE_STATUS_USER_PIN, &usable) == TS_OK && usable == 0) state.locked = true;
    return state;
}

CK_RV deviceFailure(uint32_t status) {
    if (status == TS_E_NOT_LOGGED_IN) return CKR_USER_NOT_LOGGED_IN;
    return CKR_DEVICE_ERROR;
}

namespace {

// The exports take PINs as text ending at a zero byte.
common::SecretBytes pinText(const uint8_t *pin, size_t length) {
    common::SecretBytes text(length + 1);
    std::copy(pin, pin + length, text.data());
    text.data()[length] = 0;
    return text;
}

const char *textOf(const common::SecretBytes &text) { return reinterpret_cast<const char *>(text.data()); }

uint32_t selectorOf(CK_USER_TYPE user) { return user == CKU_SO ? KESTRUNE_PIN_ADMIN : KESTRUNE_PIN_USER; }

PinAnswer refusedPin(uint32_t triesLeft) {
    return {triesLeft == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT, triesLeft};
}

// A status the library mapped for a refused PIN, or any other.
PinAnswer pinAnswerOf(uint32_t status) {
    if (status == TS_OK) return {};
    if (TS_IS_PIN_INCORRECT(status)) return refusedPin(TS_PIN_TRIES_LEFT(status));
    return {deviceFailure(status), std::nullopt};
}

}  // namespace

PinAnswer presentPin(CK_USER_TYPE user, const uint8_t *pin, size_t length) {
    const common::SecretBytes text = pinText(pin, length);
    return pinAnswerOf(TSCA_Login(selectorOf(user), textOf(text)));
}

CK_RV login(CK_USER_TYPE user, const uint8_t *pin, size_t length) { return presentPin(user, pin, length).rv; }

void logout() { (void)TSCA_Logout(); }

PinAnswer changePinOfLastLogin(CK_USER_TYPE user, const uint8_t *newPin, size_t length) {
    const common::SecretBytes text = pinText(newPin, length);
    return pinAnswerOf(TSCA_SetPin(selectorOf(user), textOf(text)));
}

PinAnswer reloadUserPin(const uint8_t *soPin, size_t length) {
    const common::SecretBytes text = pinText(soPin, length);
    // The unblock passes the device's status on as it came: a refused PIN
    // carries the status word 63Cx in its low bits, a blocked one is a
    // status of its own.
    const uint32_t status = TSCA_UnLock(textOf(text), uint32_t(length));
    if (status == TS_OK) return {};
    if ((status & 0xFFF0u) == (KSV_E_PIN_INCORRECT & 0xFFFFu)) return refusedPin(status & 0xFu);
    if (status == KSV_E_PIN_BLOCKED) return refusedPin(0);
    return {deviceFailure(status), std::nullopt};
}

Formatting tokenFormatting() {
    uint32_t usable = 0;
    const uint32_t status = TSCA_GetDeviceStatus(KESTRUNE_STATUS_USER_PIN, &usable);
    if (status == TS_OK) return Formatting::formatted;
    // The question is passed on to the device, whose answer comes back as
    // it gave it.
    if (status == KSV_E_NO_APPLICATION) return Formatting::notFormatted;
    return Formatting::unknown;
}

CK_RV formatToken() { return TSCA_Format(1, 1) == TS_OK ? CKR_OK : CKR_DEVICE_ERROR; }

CK_RV sign(const KeyRecordBytes &privateRecord, const Bytes &input, Bytes &signature) {
    KeyRecordBytes record = privateRecord;
    DataBlob key{uint32_t(record.size()), record.data()};
    signature.assign(KESTRUNE_RSA_BLOCK_SIZE, 0);
    uint32_t length = uint32_t(signature.size());
    const uint32_t status =
        TS_AsymmetricSignData(&key, input.data(), uint32_t(input.size()), signature.data(), &length, CALG_RSA_SIGN);
    if (status == TS_E_CRYPTO_FAILED) return CKR_FUNCTION_FAILED;
    if (status != TS_OK || length != KESTRUNE_RSA_BLOCK_SIZE) return deviceFailure(status);
    return CKR_OK;
}

CK_RV decrypt(const KeyRecordBytes &privateRecord, const uint8_t *ciphertext, size_t length,
              common::SecretBytes &plaintext) {
    KeyRecordBytes record = privateRecord;
    DataBlob key{uint32_t(record.size()), record.data()};
    common::SecretBytes out(KESTRUNE_RSA_BLOCK_SIZE);
    uint32_t outLength = uint32_t(out.size());
    const uint32_t status = TS_AsymmetricDecrypt(&key, 0, 0, out.data(), &outLength, ciphertext, uint32_t(length),
                                                 CALG_RSA_KEYX);
    // The token answers a block whose padding is wrong as a failed
    // operation, as it does every other refusal of the key operation.
    if (status == TS_E_CRYPTO_FAILED) return CKR_ENCRYPTED_DATA_INVALID;
    if (status != TS_OK || outLength > out.size()) return deviceFailure(status);
    plaintext.assign(out.data(), outLength);
    return CKR_OK;
}

CK_RV digest(uint32_t algId, const uint8_t *data, size_t length, Bytes &out) {
    out.assign(algId == CALG_MD5 ? KESTRUNE_MD5_SIZE : KESTRUNE_SHA1_SIZE, 0);
    uint32_t outLength = uint32_t(out.size());
    const uint8_t none = 0;
    const uint32_t status = TS_Digest(out.data(), &outLength, data ? data : &none, uint32_t(length), algId);
    if (status != TS_OK || outLength != out.size()) return CKR_FUNCTION_FAILED;
    return CKR_OK;
}

CK_RV randomBytes(uint8_t *out, size_t length) {
    std::array<uint8_t, KESTRUNE_MAX_RANDOM> chunk{};
    while (length > 0) {
        const size_t step = std::min(length, chunk.size());
        DataBlob blob{uint32_t(step), chunk.data()};
        if (TS_GenRandom(&blob) != TS_OK) return CKR_DEVICE_ERROR;
        std::copy(chunk.begin(), chunk.begin() + step, out);
        out += step;
        OPENSSL_cleanse(chunk.data(), chunk.size());
        length -= step;
    }
    return CKR_OK;
}

}  // namespace kestrune::p11
