// The optional listing of the token's containers (KSV_OPTIONAL_OPERATIONS):
// their names, in the order they were made, so that a tool can show what the
// token holds.
#include "common/container_listing.h"
#include "token_state.h"

#include <vector>

using namespace ksvsoft;

extern "C" {

KSV_EXPORT uint32_t KSV_CALL KSV_ListContainers(uint32_t handle, const KSV_ObjectPath *app, uint8_t *buf,
                                                uint32_t *len) {
    return runLocked([&](TokenState &state) {
        if (const uint32_t status = checkConnection(state, handle); status != KSV_OK) return status;
        if (!len) return KSV_E_BAD_ARGUMENT;
        // Container names are public, as KSV_GetConNum shows: no login.
        if (const uint32_t status = checkApplication(state, app); status != KSV_OK) return status;
        std::vector<ContainerRecord> containers;
        if (const uint32_t status = state.store->listContainers(containers); status != KSV_OK) return status;
        Bytes listing;
        for (const ContainerRecord &container : containers) {
            kestrune::common::appendListedName(listing, container.name.data(), container.name.size());
        }
        if (listing.size() > UINT32_MAX) return KSV_E_NO_MEMORY;
        return writeResult(listing.data(), static_cast<uint32_t>(listing.size()), buf, len);
    });
}

}  // extern "C"
