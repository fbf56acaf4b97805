// The device library in this process, as libkestrune.so loaded it at attach
// by its one rule (KESTRUNE_DEVICE_LIBRARY, else the software token beside
// it, else by name). The tool loads no device library and searches for no
// file: it asks the dynamic loader which loaded object defines the device
// operations, and holds that object with RTLD_NOLOAD, which never loads one.
// Through it the tool reaches the optional operations (KSV_OPTIONAL_OPERATIONS),
// which the library's 39 exports do not carry.
#pragma once

#include <ksv_api.h>

#include <dlfcn.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrune::tool {

class LoadedDevice {
public:
    // The device library the library loaded; nullopt if there is none in the
    // process. Throws TokenRefusal if several loaded objects define the
    // device operations (then none of them is known to be the library's).
    static std::optional<LoadedDevice> find();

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

    std::unique_ptr<void, Close> handle_;
    std::string file_;
};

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
