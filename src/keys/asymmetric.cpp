// Not built yet: every entry answers TS_E_NOT_SUPPORTED.
#include "keys/keys.h"

namespace kestrune::keys {

uint32_t genAsymmetricKey(const char *, DataBlob *, DataBlob *, uint32_t, uint32_t) { return TS_E_NOT_SUPPORTED; }

uint32_t importPublicKey(const DataBlob *, uint32_t, DataBlob *) { return TS_E_NOT_SUPPORTED; }

uint32_t importPrivateKey(const char *, const DataBlob *, uint32_t, DataBlob *, DataBlob *) { return TS_E_NOT_SUPPORTED; }

uint32_t exportPublicKey(const DataBlob *, DataBlob *) { return TS_E_NOT_SUPPORTED; }

uint32_t destroyKey(DataBlob *) { return TS_E_NOT_SUPPORTED; }

}  // namespace kestrune::keys
