/*
 * Finds the device library loaded in this process and opens a connection to it. The constructor
 * fetches the disconnect operation first and sets connected_ only after a successful connect, so
 * the destructor closes just what was opened.
 */
#include "loaded_device.h"

#include "common.h"

namespace kestrune::tool {

std::optional<LoadedDevice> findLoadedDevice() {
    LoadedDevice::Lookup lookup = LoadedDevice::find();
    if (!lookup.problem.empty()) throw TokenRefusal(lookup.problem);
    return std::move(lookup.device);
}

DeviceConnection::DeviceConnection(const LoadedDevice &device)
    : disconnect_(device.operation<KSV_Disconnect_fn>("KSV_Disconnect")) {
    const auto connect = device.operation<KSV_Connect_fn>("KSV_Connect");
    if (!connect) throw TokenError("connecting to the device library", KSV_E_NOT_LOADED);
    check(connect(KSV_CONNECT_FLAGS, &handle_), "connecting to the device library");
    connected_ = true;
}

DeviceConnection::~DeviceConnection() {
    if (connected_ && disconnect_) (void)disconnect_(handle_, 0);
}

}  // namespace kestrune::tool
