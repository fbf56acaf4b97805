// Not built yet: the table holds nothing.
#include "keys/soft_key_table.h"

namespace kestrune::keys {

std::optional<uint32_t> registerSoftPublicKey(uint32_t, const DevicePublicKey &) { return std::nullopt; }
std::optional<SoftPublicKey> findSoftPublicKey(uint32_t) { return std::nullopt; }
bool unregisterSoftPublicKey(uint32_t) { return false; }

}  // namespace kestrune::keys
