// The optional listing of the token's containers (KSV_OPTIONAL_OPERATIONS):
// their names, in the order they were made, so that a tool can show what the
// token holds.
#include "token_state.h"

#include <vector>

using namespace ksvsoft;

uint32_t SoftToken::listContainers(uint32_t handle, const KSV_ObjectPath *app, uint8_t *buf, uint32_t *len) {
    return onConnection(runLocked, handle, [&](TokenState &state) {
        if (!len) return KSV_E_BAD_ARGUMENT;
        // Container names are public, as KSV_GetConNum shows: no login.
        if (const uint32_t status = checkApplication(state, app); status != KSV_OK) return status;
        std::vector<ContainerRecord> containers;
        if (const uint32_t status = state.store->listContainers(containers); status != KSV_OK) return status;
        return kestrune::devframe::writeContainerListing(
            containers, [](const ContainerRecord &container) -> const Bytes & { return container.name; }, buf, len);
    });
}
