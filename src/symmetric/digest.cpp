// Not built yet: every entry answers TS_E_NOT_SUPPORTED.
#include "symmetric/symmetric.h"

namespace kestrune::symmetric {

uint32_t digest(uint8_t *, uint32_t *, const uint8_t *, uint32_t, uint32_t) { return TS_E_NOT_SUPPORTED; }

}  // namespace kestrune::symmetric
