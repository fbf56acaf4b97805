// Not built yet: every entry answers TS_E_NOT_SUPPORTED.
#include "keys/keys.h"

namespace kestrune::keys {

uint32_t getSupportedAlgId(uint32_t *, uint32_t *) { return TS_E_NOT_SUPPORTED; }

uint32_t getKeyProperty(const DataBlob *, uint32_t, uint8_t *, uint32_t *) { return TS_E_NOT_SUPPORTED; }

uint32_t getKeyPropertyEx(uint32_t, uint32_t, uint8_t *, uint32_t *) { return TS_E_NOT_SUPPORTED; }

}  // namespace kestrune::keys
