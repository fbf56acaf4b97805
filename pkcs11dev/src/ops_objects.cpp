// Containers, object information and data objects. A container is a data
// object labelled with its name whose value is its number (u32 LE); the
// counter object keeps the highest number ever issued, so none is reused.
#include "p11_device.h"

#include <algorithm>
#include <cstring>

namespace ksvp11 {
namespace {

constexpr uint32_t kMaxContainerNumber = 0x3FFF;  // what a key path's two bytes carry


// Also used for the counter object, whose value has the same four-byte form. `number` is written
// only on success, so a caller's preset value survives a failure.
uint32_t containerNumberOf(DeviceState &state, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, uint32_t &number) {
    SecretBytes value;
    if (const uint32_t status = readAttribute(state, session, object, CKA_VALUE, value); status != KSV_OK)
        return status;
    // loadU32 gets a bare pointer and cannot see the length, so any size but four has to be
    // refused before it.
    if (value.size() != 4) return KSV_E_PKCS11 | CKR_ATTRIBUTE_VALUE_INVALID;
    number = loadU32(value.data());
    return KSV_OK;
}

// The highest container number any record of this session's copy or key
// object names: a counter set back cannot make a number be issued again.
uint32_t highestNumberInUse(DeviceState &state, CK_SESSION_HANDLE session, uint32_t &highest) {
    if (const uint32_t status = highestKeyNumber(state, session, highest); status != KSV_OK) return status;
    std::vector<std::pair<CK_OBJECT_HANDLE, std::string>> records;
    if (const uint32_t status = recordsView(state, session, records); status != KSV_OK) return status;
    for (const auto &[object, label] : records) {
        if (label.rfind(kContainerPrefix, 0) != 0) continue;
        uint32_t number = 0;
        if (containerNumberOf(state, session, object, number) == KSV_OK) highest = std::max(highest, number);
    }
    return KSV_OK;
}

// Without a counter object this succeeds with 0 and an empty `counter`, so numbering starts at 1.
// A counter whose value is not four bytes is an error.
uint32_t issuedNumber(DeviceState &state, CK_SESSION_HANDLE session, std::optional<CK_OBJECT_HANDLE> &counter,
                      uint32_t &issued) {
    issued = 0;
    if (const uint32_t status = findDataObject(state, session, kCounterLabel, counter); status != KSV_OK)
        return status;
    if (!counter) return KSV_OK;
    return containerNumberOf(state, session, *counter, issued);
}

// Reads the whole value behind a path. A missing object becomes KSV_E_FILE_NOT_FOUND, which
// KSV_GetObjInfo turns into a zeroed record and the other callers return as it is.
uint32_t dataObjectValue(DeviceState &state, CK_SESSION_HANDLE session, const KSV_ObjectPath &path,
                         SecretBytes &value) {
    std::optional<CK_OBJECT_HANDLE> object;
    if (const uint32_t status = findDataObject(state, session, dataLabel(path), object); status != KSV_OK)
        return status;
    if (!object) return KSV_E_FILE_NOT_FOUND;
    return readAttribute(state, session, *object, CKA_VALUE, value);
}

// Byte 0 is 1 for an object that exists, byte 1 is the kind (1 data, 2 public key, 3 private key),
// bytes 4 to 7 hold the size and 8 to 11 the container number. `info` must have room for
// KSV_OBJECT_INFO_SIZE bytes.
void writeObjectInfo(uint8_t *info, uint8_t kind, uint32_t size, uint32_t container) {
    uint8_t record[KSV_OBJECT_INFO_SIZE] = {};
    record[0] = 1;
    record[1] = kind;
    storeU32(record + 4, size);
    storeU32(record + 8, container);
    std::memcpy(info, record, sizeof record);
}

}  // namespace
}  // namespace ksvp11

using namespace ksvp11;

uint32_t P11Device::createCon(uint32_t handle, const KSV_ObjectPath *app, const uint8_t *name,
                              uint32_t nameLen, uint32_t *number) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        if (!validName(name, nameLen) || !number) return KSV_E_BAD_ARGUMENT;
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        if (const uint32_t status = checkApplication(state, session, app); status != KSV_OK) return status;
        if (const uint32_t status = requireUserChange(state, session); status != KSV_OK) return status;
        const std::string label = containerLabel(name, nameLen);
        std::optional<CK_OBJECT_HANDLE> existing;
        if (const uint32_t status = findDataObject(state, session, label, existing); status != KSV_OK) return status;
        if (existing) return KSV_E_EXISTS;
        std::optional<CK_OBJECT_HANDLE> counter;
        uint32_t issued = 0;
        if (const uint32_t status = issuedNumber(state, session, counter, issued); status != KSV_OK) return status;
        uint32_t inUse = 0;
        if (const uint32_t status = highestNumberInUse(state, session, inUse); status != KSV_OK) return status;
        uint32_t next = std::max(issued, inUse) + 1;
        for (;;) {
            if (next > kMaxContainerNumber) return KSV_E_NO_ROOM;
            std::optional<CK_OBJECT_HANDLE> inUse;
            if (const uint32_t status = findContainerByNumber(state, session, next, inUse); status != KSV_OK)
                return status;
            if (!inUse) break;
            ++next;
        }
        uint8_t value[4];
        storeU32(value, next);
        // The counter first: a failure after it wastes a number, never reuses one.
        if (const uint32_t status = putDataObject(state, session, kCounterLabel, value, sizeof value); status != KSV_OK)
            return status;
        if (const uint32_t status = putDataObject(state, session, label, value, sizeof value); status != KSV_OK)
            return status;
        *number = next;
        return KSV_OK;
    });
}

uint32_t P11Device::getConNum(uint32_t handle, const KSV_ObjectPath *app, const uint8_t *name,
                              uint32_t nameLen, uint32_t *number) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        if (!validName(name, nameLen) || !number) return KSV_E_BAD_ARGUMENT;
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        if (const uint32_t status = checkApplication(state, session, app); status != KSV_OK) return status;
        std::optional<CK_OBJECT_HANDLE> container;
        if (const uint32_t status = findDataObject(state, session, containerLabel(name, nameLen), container);
            status != KSV_OK)
            return status;
        if (!container) return KSV_E_NO_CONTAINER;
        return containerNumberOf(state, session, *container, *number);
    });
}

uint32_t P11Device::destroyCon(uint32_t handle, const KSV_ObjectPath *app, uint32_t number, uint32_t) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        if (const uint32_t status = checkApplication(state, session, app); status != KSV_OK) return status;
        if (const uint32_t status = requireUserChange(state, session); status != KSV_OK) return status;
        std::optional<CK_OBJECT_HANDLE> container;
        if (const uint32_t status = findContainerByNumber(state, session, number, container); status != KSV_OK)
            return status;
        if (!container) return KSV_E_NO_CONTAINER;
        SecretBytes label;
        if (const uint32_t status = readAttribute(state, session, *container, CKA_LABEL, label); status != KSV_OK)
            return status;
        state.privateKeys.clear();
        // Its key objects first: a failure leaves the container, which can be
        // destroyed again.
        for (uint32_t spec = 1; spec <= 2; ++spec) {
            for (const bool isPublic : {true, false}) {
                if (const uint32_t status = destroyKeyHalf(state, session, KeyPath{number, spec, isPublic});
                    status != KSV_OK)
                    return status;
            }
            if (const uint32_t status = removePrivateMarker(state, session, KeyPath{number, spec, false});
                status != KSV_OK)
                return status;
        }
        return removeDataObject(state, session, std::string(label.begin(), label.end()));
    });
}

uint32_t P11Device::getConObjPath(uint32_t handle, const KSV_ObjectPath *app, uint32_t number,
                                  uint32_t kind, KSV_ObjectPath *path) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        if (!path) return KSV_E_BAD_ARGUMENT;
        const uint32_t spec = kind >> 16;
        const uint32_t part = kind & 0xFFFF;
        if ((spec != 1 && spec != 2) || (part != 2 && part != 3)) return KSV_E_BAD_ARGUMENT;
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        if (const uint32_t status = checkApplication(state, session, app); status != KSV_OK) return status;
        std::optional<CK_OBJECT_HANDLE> container;
        if (const uint32_t status = findContainerByNumber(state, session, number, container); status != KSV_OK)
            return status;
        if (!container) return KSV_E_NO_CONTAINER;
        *path = keyObjectPath(KeyPath{number, spec, part == 2});
        return KSV_OK;
    });
}

uint32_t P11Device::getObjInfo(uint32_t handle, const KSV_ObjectPath *path, uint8_t *info) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        if (!path || !info) return KSV_E_BAD_ARGUMENT;
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        if (const std::optional<KeyPath> key = parseKeyPath(*path)) {
            bool exists = false;
            if (key->isPublic) {
                std::optional<CK_OBJECT_HANDLE> object;
                if (const uint32_t status = findKeyHalf(state, session, *key, object); status != KSV_OK) return status;
                exists = object.has_value();
            } else if (const uint32_t status = privateMarkerExists(state, session, *key, exists); status != KSV_OK) {
                return status;
            }
            if (!exists) {
                std::memset(info, 0, KSV_OBJECT_INFO_SIZE);
                return KSV_OK;
            }
            writeObjectInfo(info, key->isPublic ? 2 : 3, key->isPublic ? KSV_RSA_PUBLIC_KEY_SIZE : KSV_RSA_PRIVATE_KEY_SIZE,
                            key->number);
            return KSV_OK;
        }
        SecretBytes value;
        const uint32_t status = dataObjectValue(state, session, *path, value);
        if (status == KSV_E_FILE_NOT_FOUND) {
            std::memset(info, 0, KSV_OBJECT_INFO_SIZE);
            return KSV_OK;
        }
        if (status != KSV_OK) return status;
        writeObjectInfo(info, 1, static_cast<uint32_t>(value.size()), 0);
        return KSV_OK;
    });
}

uint32_t P11Device::readData(uint32_t handle, const KSV_ObjectPath *path, uint8_t *buf, uint32_t *len) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        if (!path || !len) return KSV_E_BAD_ARGUMENT;
        SecretBytes value;
        if (const uint32_t status = dataObjectValue(state, findConnection(state, handle)->session, *path, value);
            status != KSV_OK)
            return status;
        return writeResult(value.data(), static_cast<uint32_t>(value.size()), buf, len);
    });
}

uint32_t P11Device::writeData(uint32_t handle, const KSV_ObjectPath *path, const uint8_t *data,
                              uint32_t len, uint32_t, uint32_t) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        if (!path || !validBytes(data, len)) return KSV_E_BAD_ARGUMENT;
        if (parseKeyPath(*path)) return KSV_E_EXISTS;  // key objects have their own operations
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        if (const uint32_t status = requireUserChange(state, session); status != KSV_OK) return status;
        return putDataObject(state, session, dataLabel(*path), data, len);
    });
}

uint32_t P11Device::readDataEx(uint32_t handle, const KSV_ObjectPath *path, uint32_t offset,
                               uint8_t *buf, uint32_t *len) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        if (!path || !len) return KSV_E_BAD_ARGUMENT;
        SecretBytes value;
        if (const uint32_t status = dataObjectValue(state, findConnection(state, handle)->session, *path, value);
            status != KSV_OK)
            return status;
        if (offset > value.size()) return KSV_E_BAD_ARGUMENT;
        if (!buf) {
            *len = static_cast<uint32_t>(value.size() - offset);
            return KSV_OK;
        }
        if (static_cast<uint64_t>(offset) + *len > value.size()) return KSV_E_BAD_ARGUMENT;
        if (*len) std::memcpy(buf, value.data() + offset, *len);
        return KSV_OK;
    });
}

uint32_t P11Device::writeDataEx(uint32_t handle, const KSV_ObjectPath *path, uint32_t offset,
                                const uint8_t *data, uint32_t len) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        if (!path || !validBytes(data, len)) return KSV_E_BAD_ARGUMENT;
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        if (const uint32_t status = requireUserChange(state, session); status != KSV_OK) return status;
        SecretBytes value;
        if (const uint32_t status = dataObjectValue(state, session, *path, value); status != KSV_OK) return status;
        // Inside the object or extending it; a gap after its end is refused.
        if (offset > value.size()) return KSV_E_BAD_ARGUMENT;
        const uint64_t end = static_cast<uint64_t>(offset) + len;
        SecretBytes content(static_cast<size_t>(std::max<uint64_t>(end, value.size())));
        if (!value.empty()) std::memcpy(content.data(), value.data(), value.size());
        if (len) std::memcpy(content.data() + offset, data, len);
        return putDataObject(state, session, dataLabel(*path), content.data(), content.size());
    });
}

uint32_t P11Device::delData(uint32_t handle, const KSV_ObjectPath *path, uint32_t) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        if (!path) return KSV_E_BAD_ARGUMENT;
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        if (const uint32_t status = requireUserChange(state, session); status != KSV_OK) return status;
        std::optional<CK_OBJECT_HANDLE> object;
        if (const uint32_t status = findDataObject(state, session, dataLabel(*path), object); status != KSV_OK)
            return status;
        if (!object) return KSV_E_FILE_NOT_FOUND;
        return removeDataObject(state, session, dataLabel(*path));
    });
}
