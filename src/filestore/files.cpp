// Not built yet: every entry answers TS_E_NOT_SUPPORTED.
#include "filestore/filestore.h"

namespace kestrune::filestore {

uint32_t importFile(const char *, uint32_t, const uint8_t *, uint32_t) { return TS_E_NOT_SUPPORTED; }

uint32_t exportFile(const char *, uint32_t, uint8_t *, uint32_t *) { return TS_E_NOT_SUPPORTED; }

uint32_t deleteFile(const char *, uint32_t) { return TS_E_NOT_SUPPORTED; }

uint32_t readLabelList(uint32_t, uint8_t *, uint32_t *) { return TS_E_NOT_SUPPORTED; }

}  // namespace kestrune::filestore
