// Templates, object searches and the token's own records: the application,
// the container counter, containers and data objects are CKO_DATA objects of
// application "kestrune" whose CKA_LABEL carries what names them.
#include "p11_device.h"

#include <algorithm>
#include <cstring>

namespace ksvp11 {
namespace {

constexpr size_t kFindBatch = 16;
constexpr size_t kMaxFound = size_t{1} << 16;

// Two lowercase digits for each byte, high half first, so 0x3A becomes "3a". Labels made from this
// text are matched exactly on the token: another letter case or order would no longer find records
// already stored.
std::string hex(const uint8_t *bytes, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0xF]);
    }
    return text;
}

// The bytes a label's hex spells, or nullopt if it spells none.
std::optional<Bytes> fromHex(const uint8_t *text, size_t size) {
    const auto digit = [](uint8_t c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (size % 2 != 0) return std::nullopt;
    Bytes bytes;
    for (size_t i = 0; i < size; i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

// All of idBytes is written, whatever the level, and the level follows the slash, so two paths
// with equal bytes but different levels get different labels.
std::string pathText(const KSV_ObjectPath &path) {
    return hex(path.idBytes, sizeof path.idBytes) + "/" + std::to_string(path.level);
}

}  // namespace

// The template needs its own copy of the value: addBool and addUlong pass the address of a local
// that is gone once they return.
Template &Template::add(CK_ATTRIBUTE_TYPE type, const void *value, size_t size) {
    values_.emplace_back(type, SecretBytes(static_cast<const uint8_t *>(value), size));
    return *this;
}

Template &Template::addBool(CK_ATTRIBUTE_TYPE type, bool value) {
    const CK_BBOOL flag = value ? CK_TRUE : CK_FALSE;
    return add(type, &flag, sizeof flag);
}

Template &Template::addUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { return add(type, &value, sizeof value); }

Template &Template::addSecret(CK_ATTRIBUTE_TYPE type, const uint8_t *value, size_t size) {
    return add(type, value, size);
}

// Rebuilds the array on each call, with pointers into values_. The result therefore holds only
// until the next add or data call, and the template must outlive the module call that uses it. An
// empty value becomes a null pointer with length 0.
CK_ATTRIBUTE *Template::data() {
    attributes_.clear();
    for (auto &[type, value] : values_)
        attributes_.push_back(CK_ATTRIBUTE{type, value.empty() ? nullptr : value.data(), value.size()});
    return attributes_.data();
}

uint32_t findObjects(DeviceState &state, CK_SESSION_HANDLE session, Template &match,
                     std::vector<CK_OBJECT_HANDLE> &found) {
    found.clear();
    // A search starts with the module reading the token's record.
    if (const CK_RV rv = callWhileTokenBusy([&] { return state.p11->C_FindObjectsInit(session, match.data(), match.size()); });
        rv != CKR_OK)
        return statusFromCkr(rv);
    CK_RV rv = CKR_OK;
    for (;;) {
        CK_OBJECT_HANDLE batch[kFindBatch];
        CK_ULONG count = 0;
        rv = state.p11->C_FindObjects(session, batch, kFindBatch, &count);
        if (rv != CKR_OK || count == 0) break;
        if (count > kFindBatch) {
            (void)state.p11->C_FindObjectsFinal(session);
            return refuseModuleAnswer("C_FindObjects", "more handles than were asked for");
        }
        found.insert(found.end(), batch, batch + count);
        // A module that never ends a search must not hold us in it.
        if (found.size() > kMaxFound) {
            (void)state.p11->C_FindObjectsFinal(session);
            return refuseModuleAnswer("C_FindObjects", "more objects than the device takes from one search");
        }
        if (count < kFindBatch) break;  // fewer than asked for: there are no more
    }
    // The search ends on every path, so the session can start the next one.
    const CK_RV finalRv = state.p11->C_FindObjectsFinal(session);
    if (rv != CKR_OK) return statusFromCkr(rv);
    return statusFromCkr(finalRv);
}

uint32_t findObject(DeviceState &state, CK_SESSION_HANDLE session, Template &match,
                    std::optional<CK_OBJECT_HANDLE> &found) {
    found.reset();
    std::vector<CK_OBJECT_HANDLE> all;
    if (const uint32_t status = findObjects(state, session, match, all); status != KSV_OK) return status;
    // Two objects where one is meant: either may be another application's,
    // so neither is used.
    if (all.size() > 1) {
        reportOnce("libksv_pkcs11: two token objects answer for one of ours; refused until it is written again");
        return KSV_E_STORE;
    }
    if (!all.empty()) found = all.front();
    return KSV_OK;
}

uint32_t readAttribute(DeviceState &state, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                       SecretBytes &value) {
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    if (const CK_RV rv = state.p11->C_GetAttributeValue(session, object, &attribute, 1); rv != CKR_OK)
        return statusFromCkr(rv);
    if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) return KSV_E_PKCS11 | CKR_ATTRIBUTE_SENSITIVE;
    if (attribute.ulValueLen > kMaxAttributeBytes)
        return refuseModuleAnswer("C_GetAttributeValue", "a value longer than any the device reads");
    SecretBytes buffer(attribute.ulValueLen);
    attribute.pValue = buffer.empty() ? nullptr : buffer.data();
    if (!buffer.empty()) {
        if (const CK_RV rv = state.p11->C_GetAttributeValue(session, object, &attribute, 1); rv != CKR_OK)
            return statusFromCkr(rv);
        if (attribute.ulValueLen > buffer.size())
            return refuseModuleAnswer("C_GetAttributeValue", "a value longer than the buffer it was given");
    }
    shrinkTo(buffer, attribute.ulValueLen);
    value = std::move(buffer);
    return KSV_OK;
}

uint32_t destroyObject(DeviceState &state, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    return statusFromCkr(state.p11->C_DestroyObject(session, object));
}

uint32_t createObject(DeviceState &state, CK_SESSION_HANDLE session, Template &attributes, CK_OBJECT_HANDLE &object) {
    return statusFromCkr(state.p11->C_CreateObject(session, attributes.data(), attributes.size(), &object));
}

std::string containerLabel(const uint8_t *name, uint32_t nameLen) {
    return kContainerPrefix + hex(name, nameLen);
}
std::string dataLabel(const KSV_ObjectPath &path) { return "kestrune-data:" + pathText(path); }
std::string keyLabel(const KSV_ObjectPath &path) { return "kestrune-key:" + pathText(path); }

Template dataObjectMatch(const std::string &label, bool privateCopy) {
    Template match;
    match.addUlong(CKA_CLASS, CKO_DATA)
        .addText(CKA_APPLICATION, kApplication)
        .addText(CKA_LABEL, label)
        .addBool(CKA_PRIVATE, privateCopy);
    return match;
}

uint32_t readsPrivateCopies(DeviceState &state, CK_SESSION_HANDLE session, bool &privateCopies) {
    privateCopies = false;
    CK_STATE current = 0;
    if (const uint32_t status = sessionState(state, session, current); status != KSV_OK) return status;
    if (current != CKS_RW_USER_FUNCTIONS) return KSV_OK;
    return privateRecordsKept(state, session, privateCopies);
}

uint32_t privateRecordsKept(DeviceState &state, CK_SESSION_HANDLE session, bool &kept) {
    Template match = dataObjectMatch(kPrivateRecordsLabel, true);
    std::vector<CK_OBJECT_HANDLE> found;
    if (const uint32_t status = findObjects(state, session, match, found); status != KSV_OK) return status;
    kept = !found.empty();
    return KSV_OK;
}

uint32_t findDataObject(DeviceState &state, CK_SESSION_HANDLE session, const std::string &label,
                        std::optional<CK_OBJECT_HANDLE> &found) {
    bool privateCopies = false;
    if (const uint32_t status = readsPrivateCopies(state, session, privateCopies); status != KSV_OK) return status;
    Template match = dataObjectMatch(label, privateCopies);
    return findObject(state, session, match, found);
}

namespace {

// Writes one copy of the record `label`: in place where the module lets a
// value change its length; else a new object first and the old one after,
// so that a failure in between leaves the old content rather than nothing.
uint32_t putCopy(DeviceState &state, CK_SESSION_HANDLE session, const std::string &label, bool privateCopy,
                 const uint8_t *value, size_t size) {
    Template match = dataObjectMatch(label, privateCopy);
    std::vector<CK_OBJECT_HANDLE> all;
    if (const uint32_t status = findObjects(state, session, match, all); status != KSV_OK) return status;
    std::optional<CK_OBJECT_HANDLE> existing;
    if (!all.empty()) existing = all.front();
    // A writer that died between its create and its destroy (below), or
    // another application, left a second object: the writer that comes next
    // removes it, once its own write stands. Readers never destroy: a writer
    // may be between the two.
    const auto removeLeftovers = [&] {
        for (size_t i = 1; i < all.size(); ++i) (void)state.p11->C_DestroyObject(session, all[i]);
    };
    if (existing) {
        CK_ATTRIBUTE attribute{CKA_VALUE, const_cast<uint8_t *>(value), size};
        if (state.p11->C_SetAttributeValue(session, *existing, &attribute, 1) == CKR_OK) {
            removeLeftovers();
            return KSV_OK;
        }
    }
    Template attributes;
    attributes.addUlong(CKA_CLASS, CKO_DATA)
        .addBool(CKA_TOKEN, true)
        .addBool(CKA_PRIVATE, privateCopy)
        .addBool(CKA_MODIFIABLE, true)
        .addText(CKA_APPLICATION, kApplication)
        .addText(CKA_LABEL, label)
        .add(CKA_VALUE, value, size);
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
    if (const uint32_t status = createObject(state, session, attributes, created); status != KSV_OK) return status;
    removeLeftovers();
    if (existing) return destroyObject(state, session, *existing);
    return KSV_OK;
}

// Every kestrune data object of one copy, with its label.
uint32_t recordsOfCopy(DeviceState &state, CK_SESSION_HANDLE session, bool privateCopy,
                       std::vector<std::pair<CK_OBJECT_HANDLE, std::string>> &records) {
    records.clear();
    Template match;
    match.addUlong(CKA_CLASS, CKO_DATA).addText(CKA_APPLICATION, kApplication).addBool(CKA_PRIVATE, privateCopy);
    std::vector<CK_OBJECT_HANDLE> objects;
    if (const uint32_t status = findObjects(state, session, match, objects); status != KSV_OK) return status;
    for (const CK_OBJECT_HANDLE object : objects) {
        SecretBytes label;
        if (const uint32_t status = readAttribute(state, session, object, CKA_LABEL, label); status != KSV_OK)
            return status;
        records.emplace_back(object, std::string(label.begin(), label.end()));
    }
    return KSV_OK;
}

}  // namespace

uint32_t putDataObject(DeviceState &state, CK_SESSION_HANDLE session, const std::string &label, const uint8_t *value,
                       size_t size) {
    // The private copy first: it is the one a logged-in reader trusts.
    if (const uint32_t status = putCopy(state, session, label, true, value, size); status != KSV_OK) return status;
    return putCopy(state, session, label, false, value, size);
}

uint32_t removeDataObject(DeviceState &state, CK_SESSION_HANDLE session, const std::string &label) {
    for (const bool privateCopy : {true, false}) {
        Template match = dataObjectMatch(label, privateCopy);
        std::vector<CK_OBJECT_HANDLE> all;
        if (const uint32_t status = findObjects(state, session, match, all); status != KSV_OK) return status;
        for (const CK_OBJECT_HANDLE object : all) {
            if (const uint32_t status = destroyObject(state, session, object); status != KSV_OK) return status;
        }
    }
    return KSV_OK;
}

uint32_t recordsView(DeviceState &state, CK_SESSION_HANDLE session,
                     std::vector<std::pair<CK_OBJECT_HANDLE, std::string>> &records) {
    bool privateCopies = false;
    if (const uint32_t status = readsPrivateCopies(state, session, privateCopies); status != KSV_OK) return status;
    return recordsOfCopy(state, session, privateCopies, records);
}

uint32_t requireUserChange(DeviceState &state, CK_SESSION_HANDLE session) {
    if (const uint32_t status = requireUserLogin(state, session); status != KSV_OK) return status;
    bool kept = false;
    if (const uint32_t status = privateRecordsKept(state, session, kept); status != KSV_OK) return status;
    if (kept) return KSV_OK;
    // A token written before the records had private copies: what stands
    // now is copied (a copy already made by an interrupted run is kept),
    // then the mark that says every record has one.
    std::vector<std::pair<CK_OBJECT_HANDLE, std::string>> publicRecords;
    std::vector<std::pair<CK_OBJECT_HANDLE, std::string>> privateRecords;
    if (const uint32_t status = recordsOfCopy(state, session, false, publicRecords); status != KSV_OK) return status;
    if (const uint32_t status = recordsOfCopy(state, session, true, privateRecords); status != KSV_OK) return status;
    for (const auto &[object, label] : publicRecords) {
        const std::string &name = label;  // clang 14 cannot capture a structured binding
        const bool copied = std::any_of(privateRecords.begin(), privateRecords.end(),
                                        [&name](const auto &record) { return record.second == name; });
        if (copied) continue;
        SecretBytes value;
        if (const uint32_t status = readAttribute(state, session, object, CKA_VALUE, value); status != KSV_OK)
            return status;
        if (const uint32_t status = putCopy(state, session, label, true, value.data(), value.size());
            status != KSV_OK)
            return status;
    }
    if (const uint32_t status = copyPublicKeyHalves(state, session); status != KSV_OK) return status;
    static constexpr uint8_t kVersion = 1;
    return putCopy(state, session, kPrivateRecordsLabel, true, &kVersion, sizeof kVersion);
}

// Both halves of a pair get the same id, because the path is computed as if for the private half
// even when the public one is given. The id is the first 4 bytes of that path.
Bytes keyPairId(const KeyPath &key) {
    KeyPath privateHalf = key;
    privateHalf.isPublic = false;
    const KSV_ObjectPath path = keyObjectPath(privateHalf);
    return Bytes(path.idBytes, path.idBytes + 4);
}

// The path is judged before the token is searched. A path that is not the application's gives
// KSV_E_FILE_NOT_FOUND, while a right path without a record on the token gives
// KSV_E_NO_APPLICATION.
uint32_t checkApplication(DeviceState &state, CK_SESSION_HANDLE session, const KSV_ObjectPath *app) {
    if (!app) return KSV_E_BAD_ARGUMENT;
    if (!isApplicationPath(*app)) return KSV_E_FILE_NOT_FOUND;
    std::optional<CK_OBJECT_HANDLE> record;
    if (const uint32_t status = findDataObject(state, session, kAppLabel, record); status != KSV_OK) return status;
    return record ? KSV_OK : KSV_E_NO_APPLICATION;
}

uint32_t containerExists(DeviceState &state, CK_SESSION_HANDLE session, uint32_t number, bool &exists) {
    exists = false;
    std::optional<CK_OBJECT_HANDLE> container;
    if (const uint32_t status = findContainerByNumber(state, session, number, container); status != KSV_OK)
        return status;
    exists = container.has_value();
    return KSV_OK;
}

uint32_t findContainerByNumber(DeviceState &state, CK_SESSION_HANDLE session, uint32_t number,
                               std::optional<CK_OBJECT_HANDLE> &found) {
    found.reset();
    std::vector<std::pair<CK_OBJECT_HANDLE, std::string>> records;
    if (const uint32_t status = recordsView(state, session, records); status != KSV_OK) return status;
    for (const auto &[object, label] : records) {
        if (label.rfind(kContainerPrefix, 0) != 0) continue;
        SecretBytes value;
        if (const uint32_t status = readAttribute(state, session, object, CKA_VALUE, value); status != KSV_OK)
            return status;
        if (value.size() == 4 && loadU32(value.data()) == number) {
            found = object;
            return KSV_OK;
        }
    }
    return KSV_OK;
}

uint32_t containerRecords(DeviceState &state, CK_SESSION_HANDLE session, std::vector<ContainerRecord> &records) {
    records.clear();
    // The copy this session trusts, as every other record read: the private
    // one under the user's login once the token keeps private copies.
    bool privateCopies = false;
    if (const uint32_t status = readsPrivateCopies(state, session, privateCopies); status != KSV_OK) return status;
    Template match;
    match.addUlong(CKA_CLASS, CKO_DATA).addText(CKA_APPLICATION, kApplication).addBool(CKA_PRIVATE, privateCopies);
    std::vector<CK_OBJECT_HANDLE> objects;
    if (const uint32_t status = findObjects(state, session, match, objects); status != KSV_OK) return status;
    static const std::string kPrefix = "kestrune-container:";
    for (const CK_OBJECT_HANDLE object : objects) {
        SecretBytes label;
        if (const uint32_t status = readAttribute(state, session, object, CKA_LABEL, label); status != KSV_OK)
            return status;
        if (label.size() < kPrefix.size() || std::memcmp(label.data(), kPrefix.data(), kPrefix.size()) != 0) continue;
        std::optional<Bytes> name = fromHex(label.data() + kPrefix.size(), label.size() - kPrefix.size());
        SecretBytes value;
        if (const uint32_t status = readAttribute(state, session, object, CKA_VALUE, value); status != KSV_OK)
            return status;
        // Not a record this device wrote: no name, or no number.
        if (!name || name->empty() || value.size() != 4) continue;
        // Two records of one name, or of one number, are another
        // application's doing: refused, as a lookup refuses them.
        const uint32_t number = loadU32(value.data());
        const bool duplicate = std::any_of(records.begin(), records.end(), [&](const ContainerRecord &record) {
            return record.name == *name || record.number == number;
        });
        if (duplicate) {
            reportOnce("libksv_pkcs11: two container records share a name or a number; the containers are not listed");
            return KSV_E_STORE;
        }
        records.push_back(ContainerRecord{std::move(*name), number});
    }
    return KSV_OK;
}

}  // namespace ksvp11
