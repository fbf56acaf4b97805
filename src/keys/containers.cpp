// Key containers: create, find with the records of the keys they hold,
// destroy. The device library keeps the containers; these functions name them
// and translate its answers.
#include "keys/internal.h"
#include "keys/keys.h"

#include <array>
#include <cstddef>
#include <optional>

namespace kestrune::keys {
namespace detail {

ContainerName containerName(const char *name) {
    return {reinterpret_cast<const uint8_t *>(name), call::textLength(name)};
}

call::DeviceStatus containerNumber(const call::Connection &connection, const ContainerName &name, uint32_t &number) {
    return connection.getConNum(name.bytes, name.length, &number);
}

uint32_t findOrCreateContainer(const call::Connection &connection, const ContainerName &name, uint32_t &number) {
    const call::DeviceStatus found = containerNumber(connection, name, number);
    if (found.ok()) return TS_OK;
    if (!found.noContainer()) return TS_E_DEVICE_FAILED;
    return connection.createCon(name.bytes, name.length, &number).passOn();
}

call::DeviceStatus keyObjectPath(const call::Connection &connection, uint32_t containerNumber, uint32_t kind,
                                 KSV_ObjectPath &path) {
    return connection.getConObjPath(containerNumber, kind, &path);
}

}  // namespace detail

namespace {

// The four key objects a container can hold, in the order they are probed;
// the find answers for them in its outputs in the same order.
struct Probe {
    uint32_t kind;
    uint32_t algId;
    bool isPublic;
};
constexpr std::array<Probe, 4> kProbes{{
    {KSV_KIND_SIGNATURE_PUBLIC, CALG_RSA_SIGN, true},
    {KSV_KIND_SIGNATURE_PRIVATE, CALG_RSA_SIGN, false},
    {KSV_KIND_EXCHANGE_PUBLIC, CALG_RSA_KEYX, true},
    {KSV_KIND_EXCHANGE_PRIVATE, CALG_RSA_KEYX, false},
}};

// Looks for one key object and answers in `out`: length 0 if it does not
// exist, 24 for a size query, else the record.
uint32_t probeKeyObject(const call::Connection &connection, uint32_t containerNumber, const Probe &probe,
                        DataBlob &out) {
    KSV_ObjectPath path{};
    std::array<uint8_t, KSV_OBJECT_INFO_SIZE> info{};
    if (detail::keyObjectPath(connection, containerNumber, probe.kind, path).failed()) return TS_E_DEVICE_FAILED;
    if (connection.getObjInfo(&path, info.data()).failed()) return TS_E_DEVICE_FAILED;
    if (info[0] == 0) {
        out.length = 0;
        return TS_OK;
    }
    if (const std::optional<uint32_t> status = call::sizeQueryOrTooSmall(out, kRecordSize)) return *status;
    storeRecord(out, tokenKeyRecord(probe.algId, probe.isPublic, objectIdOf(path)));
    out.length = kRecordSize;
    return TS_OK;
}

}  // namespace

uint32_t createContainer(const char *name) {
    if (name == nullptr) return TS_E_INVALID_PARAM;
    return call::withConnection([&](const call::Connection &connection) {
        const detail::ContainerName container = detail::containerName(name);
        uint32_t number = 0;
        // A duplicate name is for the device library to refuse.
        return connection.createCon(container.bytes, container.length, &number).passOn();
    });
}

uint32_t findContainerAndKeypair(const char *name, DataBlob *signPublic, DataBlob *signPrivate,
                                 DataBlob *exchangePublic, DataBlob *exchangePrivate) {
    if (name == nullptr || signPublic == nullptr || signPrivate == nullptr || exchangePublic == nullptr ||
        exchangePrivate == nullptr) {
        return TS_E_INVALID_PARAM;
    }
    return call::withConnection([&](const call::Connection &connection) {
        uint32_t number = 0;
        const call::DeviceStatus found = detail::containerNumber(connection, detail::containerName(name), number);
        if (found.noContainer()) return TS_E_CONTAINER_NOT_FOUND;
        if (found.failed()) return TS_E_DEVICE_FAILED;

        const std::array<DataBlob *, 4> outputs{signPublic, signPrivate, exchangePublic, exchangePrivate};
        for (size_t i = 0; i < kProbes.size(); ++i) {
            // A too-small output ends the call; the outputs before it stay written.
            if (const uint32_t status = probeKeyObject(connection, number, kProbes[i], *outputs[i]);
                status != TS_OK) {
                return status;
            }
        }
        return TS_OK;
    });
}

uint32_t destroyContainer(const char *name) {
    if (name == nullptr) return TS_E_INVALID_PARAM;
    return call::withConnection([&](const call::Connection &connection) {
        uint32_t number = 0;
        const call::DeviceStatus found = detail::containerNumber(connection, detail::containerName(name), number);
        if (found.noContainer()) return TS_E_CONTAINER_NOT_FOUND;
        if (found.failed()) return found.passOn();
        return connection.destroyCon(number, 0).orFail(TS_E_DEVICE_FAILED);
    });
}

}  // namespace kestrune::keys
