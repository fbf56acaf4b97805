// Not built yet: every entry answers TS_E_NOT_SUPPORTED.
#include "admin/admin.h"

namespace kestrune::admin {

uint32_t getDeviceStatus(uint32_t, uint32_t *) { return TS_E_NOT_SUPPORTED; }

}  // namespace kestrune::admin
