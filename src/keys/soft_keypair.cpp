// Not built yet: every entry answers TS_E_NOT_SUPPORTED.
#include "keys/keys.h"

namespace kestrune::keys {

uint32_t getKeyPairDer(uint32_t, DataBlob *, DataBlob *) { return TS_E_NOT_SUPPORTED; }

}  // namespace kestrune::keys
