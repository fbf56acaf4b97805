/*
 * Lists the containers through the loaded device library: an ambiguous lookup throws, a missing
 * device or listing operation gives nullopt, and the status counts only once a listing was
 * offered.
 */
#include "listing.h"

#include "common/loaded_device.h"

namespace kestrune::tool {

std::optional<std::vector<std::string>> listContainers() {
    const common::LoadedDevice::Lookup lookup = common::LoadedDevice::find();
    if (!lookup.problem.empty()) throw TokenRefusal(lookup.problem);
    if (!lookup.device) return std::nullopt;
    common::ContainerListing listing = common::listContainers(*lookup.device);
    if (!listing.offered) return std::nullopt;
    check(listing.status, "listing the containers");
    return std::move(listing.names);
}

}  // namespace kestrune::tool
