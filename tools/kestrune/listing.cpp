#include "listing.h"

#include "loaded_device.h"

#include "common/container_listing.h"
#include "common/object_paths.h"

#include <ksv_api.h>

namespace kestrune::tool {
namespace {

std::vector<std::string> namesOf(const Bytes &listing) {
    const auto names = common::parseListedNames(listing.data(), listing.size());
    if (!names) throw TokenError("reading the container listing", KSV_E_BAD_DATA);
    std::vector<std::string> result;
    for (const Bytes &name : *names) result.emplace_back(name.begin(), name.end());
    return result;
}

}  // namespace

std::optional<std::vector<std::string>> listContainers() {
    const std::optional<LoadedDevice> device = LoadedDevice::find();
    if (!device) return std::nullopt;
    const auto list = device->operation<KSV_ListContainers_fn>("KSV_ListContainers");
    if (!list) return std::nullopt;
    const DeviceConnection connection(*device);
    const KSV_ObjectPath app = common::applicationPath();
    // Another process may add a container between the two calls: ask again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint32_t length = 0;
        check(list(connection.handle(), &app, nullptr, &length), "listing the containers");
        Bytes listing(length, 0);
        const uint32_t status = list(connection.handle(), &app, listing.data(), &length);
        if (status == KSV_E_BUFFER_TOO_SMALL) continue;
        check(status, "listing the containers");
        listing.resize(length);
        return namesOf(listing);
    }
    throw TokenError("listing the containers", KSV_E_BUFFER_TOO_SMALL);
}

}  // namespace kestrune::tool
