// Not built yet: every entry answers TS_E_NOT_SUPPORTED.
#include "symmetric/symmetric.h"

namespace kestrune::symmetric {

uint32_t genSymmetricKey(DataBlob *, uint32_t) { return TS_E_NOT_SUPPORTED; }

uint32_t importSymmetricKey(const DataBlob *, uint32_t, DataBlob *) { return TS_E_NOT_SUPPORTED; }

uint32_t exportSymmetricKey(const DataBlob *, const DataBlob *, DataBlob *, uint32_t) { return TS_E_NOT_SUPPORTED; }

}  // namespace kestrune::symmetric
