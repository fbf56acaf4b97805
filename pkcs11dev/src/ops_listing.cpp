// The optional listing of the token's containers (KSV_OPTIONAL_OPERATIONS):
// the names their records carry, in the order they were made (by number).
#include "p11_device.h"

#include <algorithm>
#include <climits>

using namespace ksvp11;

uint32_t P11Device::listContainers(uint32_t handle, const KSV_ObjectPath *app, uint8_t *buf, uint32_t *len) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        if (!len) return KSV_E_BAD_ARGUMENT;
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        if (const uint32_t status = checkApplication(state, session, app); status != KSV_OK) return status;
        std::vector<ContainerRecord> records;
        if (const uint32_t status = containerRecords(state, session, records); status != KSV_OK) return status;
        std::stable_sort(records.begin(), records.end(),
                         [](const ContainerRecord &a, const ContainerRecord &b) { return a.number < b.number; });
        return kestrune::devframe::writeContainerListing(
            records, [](const ContainerRecord &record) -> const Bytes & { return record.name; }, buf, len);
    });
}
