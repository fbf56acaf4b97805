#include "loaded_device.h"

#include "common.h"

#include <link.h>

#include <vector>

namespace kestrune::tool {
namespace {

std::vector<std::string> loadedObjectFiles() {
    std::vector<std::string> files;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            // The program itself has no name; neither has the vDSO a file.
            if (info->dlpi_name && *info->dlpi_name) static_cast<std::vector<std::string> *>(data)->push_back(info->dlpi_name);
            return 0;
        },
        &files);
    return files;
}

// True if the object `handle` holds defines KSV_Connect itself (dlsym also
// answers with its dependencies' symbols).
bool definesDeviceOperations(void *handle, const std::string &file) {
    void *symbol = dlsym(handle, "KSV_Connect");
    Dl_info info{};
    return symbol && dladdr(symbol, &info) != 0 && info.dli_fname && file == info.dli_fname;
}

}  // namespace

std::optional<LoadedDevice> LoadedDevice::find() {
    std::optional<LoadedDevice> found;
    for (const std::string &file : loadedObjectFiles()) {
        void *handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
        if (!handle) continue;
        LoadedDevice candidate(handle, file);
        if (!definesDeviceOperations(handle, file)) continue;
        if (found) {
            throw TokenRefusal("two device libraries are loaded (" + found->file() + ", " + file +
                               "): cannot tell which one the library uses");
        }
        found.emplace(std::move(candidate));
    }
    return found;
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
