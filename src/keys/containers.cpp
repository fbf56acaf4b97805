// Not built yet: every entry answers TS_E_NOT_SUPPORTED.
#include "keys/keys.h"

namespace kestrune::keys {

uint32_t createContainer(const char *) { return TS_E_NOT_SUPPORTED; }

uint32_t findContainerAndKeypair(const char *, DataBlob *, DataBlob *, DataBlob *, DataBlob *) { return TS_E_NOT_SUPPORTED; }

uint32_t destroyContainer(const char *) { return TS_E_NOT_SUPPORTED; }

}  // namespace kestrune::keys
