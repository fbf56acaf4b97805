// The device library in this process, as libkestrune.so loaded it at attach
// by its one rule (KESTRUNE_DEVICE_LIBRARY, else the software token beside
// it, else by name). A caller of the library loads no device library and
// searches for no file: it asks the dynamic loader which loaded object
// defines the device operations, and holds that object with RTLD_NOLOAD,
// which never loads one. Through it the tool and the PKCS#11 module reach the
// optional operations (KSV_OPTIONAL_OPERATIONS), which the library's 39
// exports do not carry. No state: each lookup asks the loader again.
#pragma once

#include "common/container_listing.h"
#include "common/object_paths.h"

#include <dlfcn.h>
#include <link.h>

#include <ksv_api.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::common {

struct DeviceLookup;

class LoadedDevice {
public:
    using Lookup = DeviceLookup;

    // The device library the library loaded. If several loaded objects
    // define the device operations, none of them is known to be the
    // library's: the lookup then holds no device and says why.
    static Lookup find();

    // The file the library loaded it from.
    const std::string &file() const { return file_; }

    // The operation `name` as the device library defines it; nullptr if it
    // does not (an optional operation it does not offer).
    template <typename Fn>
    Fn operation(const char *name) const {
        return reinterpret_cast<Fn>(dlsym(handle_.get(), name));
    }

private:
    struct Close {
        void operator()(void *handle) const { dlclose(handle); }
    };
    LoadedDevice(void *handle, std::string file) : handle_(handle), file_(std::move(file)) {}

    static std::vector<std::string> loadedObjectFiles() {
        std::vector<std::string> files;
        dl_iterate_phdr(
            [](dl_phdr_info *info, size_t, void *data) {
                // The program itself has no name; neither has the vDSO a file.
                if (info->dlpi_name && *info->dlpi_name)
                    static_cast<std::vector<std::string> *>(data)->push_back(info->dlpi_name);
                return 0;
            },
            &files);
        return files;
    }

    // True if the object `handle` holds defines KSV_Connect itself (dlsym
    // also answers with its dependencies' symbols).
    static bool definesDeviceOperations(void *handle, const std::string &file) {
        void *symbol = dlsym(handle, "KSV_Connect");
        Dl_info info{};
        return symbol && dladdr(symbol, &info) != 0 && info.dli_fname && file == info.dli_fname;
    }

    std::unique_ptr<void, Close> handle_;
    std::string file_;
};

struct DeviceLookup {
    std::optional<LoadedDevice> device;  // nullopt: none, or several
    std::string problem;                 // set when several are loaded
};

inline DeviceLookup LoadedDevice::find() {
    Lookup lookup;
    for (const std::string &file : loadedObjectFiles()) {
        void *handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
        if (!handle) continue;
        LoadedDevice candidate(handle, file);
        if (!definesDeviceOperations(handle, file)) continue;
        if (lookup.device) {
            lookup.problem = "two device libraries are loaded (" + lookup.device->file() + ", " + file +
                             "): cannot tell which one the library uses";
            lookup.device.reset();
            return lookup;
        }
        lookup.device.emplace(std::move(candidate));
    }
    return lookup;
}

// What listing the containers of the loaded device answered.
struct ContainerListing {
    bool offered = false;  // false: the device library has no listing
    uint32_t status = 0;   // the device's status when offered (0: names valid)
    std::vector<std::string> names;
};

// The application's containers in the order the token made them, through
// the device's own connection (closed on every path).
inline ContainerListing listContainers(const LoadedDevice &device) {
    ContainerListing result;
    const auto list = device.operation<KSV_ListContainers_fn>("KSV_ListContainers");
    const auto connect = device.operation<KSV_Connect_fn>("KSV_Connect");
    const auto disconnect = device.operation<KSV_Disconnect_fn>("KSV_Disconnect");
    if (!list || !connect || !disconnect) return result;
    result.offered = true;
    uint32_t handle = 0;
    result.status = connect(KSV_CONNECT_FLAGS, &handle);
    if (result.status != 0) return result;
    struct Disconnect {
        KSV_Disconnect_fn disconnect;
        uint32_t handle;
        ~Disconnect() { (void)disconnect(handle, 0); }
    } const connection{disconnect, handle};
    const KSV_ObjectPath app = applicationPath();
    // Another process may add a container between the two calls: ask again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint32_t length = 0;
        result.status = list(connection.handle, &app, nullptr, &length);
        if (result.status != 0) return result;
        std::vector<uint8_t> listing(length, 0);
        result.status = list(connection.handle, &app, listing.data(), &length);
        if (result.status == KSV_E_BUFFER_TOO_SMALL) continue;
        if (result.status != 0) return result;
        listing.resize(length);
        const auto names = parseListedNames(listing.data(), listing.size());
        if (!names) {
            result.status = KSV_E_BAD_DATA;
            return result;
        }
        for (const std::vector<uint8_t> &name : *names) result.names.emplace_back(name.begin(), name.end());
        return result;
    }
    result.status = KSV_E_BUFFER_TOO_SMALL;
    return result;
}

}  // namespace kestrune::common
