// The listing that the software token offers beyond the device operations:
// container names, so that a tool can show what the token holds.
#include "ksv_soft_listing.h"
#include "token_state.h"

#include <limits>
#include <vector>

using namespace ksvsoft;

// Writes the names one after another, each closed by a zero byte: "ab" and "c" take 5 bytes.
// `*length` receives the needed size even when the buffer is null or too small.
KSV_EXPORT uint32_t KSV_CALL KSV_SoftListContainers(uint8_t *names, uint32_t *length) {
    return runLocked([&](TokenState &state) {
        if (!length) return KSV_E_BAD_ARGUMENT;
        if (const uint32_t status = ensureStore(state); status != KSV_OK) return status;
        std::vector<ContainerRecord> containers;
        if (const uint32_t status = state.store->listContainers(containers); status != KSV_OK) return status;
        // Summed in 64 bits, so the total cannot wrap before it is compared with the 32-bit limit.
        uint64_t needed = 0;
        for (const ContainerRecord &container : containers) needed += container.name.size() + 1;
        if (needed > std::numeric_limits<uint32_t>::max()) return KSV_E_BUFFER_TOO_SMALL;
        // The caller's capacity must be saved before `*length` is overwritten with the needed
        // size.
        const uint32_t capacity = *length;
        *length = static_cast<uint32_t>(needed);
        if (!names) return KSV_OK;
        if (capacity < needed) return KSV_E_BUFFER_TOO_SMALL;
        uint8_t *at = names;
        for (const ContainerRecord &container : containers) {
            for (const uint8_t byte : container.name) *at++ = byte;
            *at++ = 0;
        }
        return KSV_OK;
    });
}
