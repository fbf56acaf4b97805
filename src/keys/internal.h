// Pieces shared by the container, key and RSA exports.
#pragma once

#include "call/call.h"
#include "keys/formats.h"

#include <cstdint>

namespace kestrune::keys::detail {

// A container name as the device library takes it: the bytes without the
// terminator, and their count.
struct ContainerName {
    const uint8_t *bytes;
    uint32_t length;
};
[[nodiscard]] ContainerName containerName(const char *name);

// KSV_GetConNum for `name`: the device status, number written on success.
[[nodiscard]] call::DeviceStatus containerNumber(const call::Connection &connection, const ContainerName &name,
                                                 uint32_t &number);

// The container number of `name`, creating the container when the token has
// none of that name. Returns 0; the status of a failed KSV_CreateCon
// unchanged; TS_E_DEVICE_FAILED for any other failure to find it.
[[nodiscard]] uint32_t findOrCreateContainer(const call::Connection &connection, const ContainerName &name,
                                             uint32_t &number);

// KSV_GetConObjPath for a key object of the container: the device status.
[[nodiscard]] call::DeviceStatus keyObjectPath(const call::Connection &connection, uint32_t containerNumber,
                                               uint32_t kind, KSV_ObjectPath &path);

}  // namespace kestrune::keys::detail
