/*
 * Fills the caller's blob with random bytes from the device, connecting only after the argument
 * checks pass.
 */
#include "call/call.h"
#include "exports/exports.h"

namespace kestrune::exports {

uint32_t genRandom(DataBlob *random) {
    if (random == nullptr) return TS_E_INVALID_PARAM;
    if (random->length == 0 || random->length > KESTRUNE_MAX_RANDOM) return TS_E_BAD_LENGTH;
    // A null buffer is an error here, not a size query: length is the caller's request.
    if (random->data == nullptr) return TS_E_INVALID_PARAM;

    return call::withConnection([&](const call::Connection &device) {
        // The device's own status is not passed on.
        return device.genRandom(random->data, random->length).orFail(TS_E_DEVICE_FAILED);
    });
}

}  // namespace kestrune::exports
