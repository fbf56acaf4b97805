// Not built yet: every entry answers TS_E_NOT_SUPPORTED.
#include "admin/admin.h"

namespace kestrune::admin {

uint32_t format(uint32_t, uint32_t) { return TS_E_NOT_SUPPORTED; }

uint32_t login(uint32_t, const char *) { return TS_E_NOT_SUPPORTED; }

uint32_t logout() { return TS_E_NOT_SUPPORTED; }

uint32_t setPin(uint32_t, const char *) { return TS_E_NOT_SUPPORTED; }

uint32_t unlock(const char *, uint32_t) { return TS_E_NOT_SUPPORTED; }

uint32_t setPvkEnabelData(const DataBlob *, const DataBlob *) { return TS_E_NOT_SUPPORTED; }

}  // namespace kestrune::admin
namespace kestrune::admin { void clearPinCache() {} }
