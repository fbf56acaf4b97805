// Not built yet: every entry answers TS_E_NOT_SUPPORTED.
#include "symmetric/symmetric.h"

namespace kestrune::symmetric {

uint32_t symmetricCipher(bool, const DataBlob *, DataBlob *, uint32_t, const uint8_t *, uint32_t, uint8_t *, uint32_t *, uint32_t) { return TS_E_NOT_SUPPORTED; }

}  // namespace kestrune::symmetric
