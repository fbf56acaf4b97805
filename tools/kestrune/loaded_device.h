// The device library this process's libkestrune.so loaded, as the kit finds
// it (common/loaded_device.h), and one connection to it for the tool's own
// questions to the device (the listing, what a refused login was).
#pragma once

#include "common/loaded_device.h"

#include <ksv_api.h>

#include <cstdint>
#include <optional>

namespace kestrune::tool {

using common::LoadedDevice;

// The loaded device library; nullopt if there is none in the process.
// Throws TokenRefusal if several loaded objects define the device
// operations (then none of them is known to be the library's).
std::optional<LoadedDevice> findLoadedDevice();

// One connection to the device library, closed on every path.
class DeviceConnection {
public:
    explicit DeviceConnection(const LoadedDevice &device);
    DeviceConnection(const DeviceConnection &) = delete;
    DeviceConnection &operator=(const DeviceConnection &) = delete;
    ~DeviceConnection();
    uint32_t handle() const { return handle_; }

private:
    KSV_Disconnect_fn disconnect_;
    uint32_t handle_ = 0;
    bool connected_ = false;
};

}  // namespace kestrune::tool
