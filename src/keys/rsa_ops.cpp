// Not built yet: every entry answers TS_E_NOT_SUPPORTED.
#include "keys/keys.h"

namespace kestrune::keys {

uint32_t asymmetricEncrypt(const DataBlob *, uint8_t *, uint32_t *, const uint8_t *, uint32_t, uint32_t) { return TS_E_NOT_SUPPORTED; }

uint32_t asymmetricDecrypt(const DataBlob *, uint8_t *, uint32_t *, const uint8_t *, uint32_t, uint32_t) { return TS_E_NOT_SUPPORTED; }

uint32_t asymmetricSignData(const DataBlob *, const uint8_t *, uint32_t, uint8_t *, uint32_t *, uint32_t) { return TS_E_NOT_SUPPORTED; }

uint32_t asymmetricVerifySign(const DataBlob *, uint8_t *, uint32_t *, const uint8_t *, uint32_t, uint32_t) { return TS_E_NOT_SUPPORTED; }

}  // namespace kestrune::keys
