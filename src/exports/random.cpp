#include "call/call.h"
#include "exports/exports.h"

namespace kestrune::exports {

uint32_t genRandom(DataBlob *random) {
    if (random == nullptr) return TS_E_INVALID_PARAM;
    if (random->length == 0 || random->length > KESTRUNE_MAX_RANDOM) return TS_E_BAD_LENGTH;
    if (random->data == nullptr) return TS_E_INVALID_PARAM;

    call::Connection connection;
    if (const uint32_t status = connection.open(); status != 0) return status;
    const uint32_t status = connection.dev().genRandom(connection.handle(), random->data, random->length);
    // The device's own status is not passed on.
    return status == 0 ? TS_OK : TS_E_DEVICE_FAILED;
}

}  // namespace kestrune::exports
