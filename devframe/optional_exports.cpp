// The exports of the optional operations, for a device library that offers
// them: each calls its backend's method inside the exports' one boundary.
#include "devframe/backend.h"
#include "devframe/guarded.h"

using kestrune::devframe::guarded;
using kestrune::devframe::optionalOperations;

extern "C" {

KSV_EXPORT uint32_t KSV_CALL KSV_ListContainers(uint32_t handle, const KSV_ObjectPath *app, uint8_t *buf,
                                                uint32_t *len) {
    return guarded([&] { return optionalOperations().listContainers(handle, app, buf, len); });
}

}  // extern "C"

namespace {
// Every optional operation of the list, by name, as for the others.
struct OptionalOperationPointers {
#define KESTRUNE_DEVFRAME_POINTER_(name, slot, parameters) KSV_##name##_fn slot;
    KSV_OPTIONAL_OPERATIONS(KESTRUNE_DEVFRAME_POINTER_)
#undef KESTRUNE_DEVFRAME_POINTER_
};
#define KESTRUNE_DEVFRAME_ENTRY_(name, slot, parameters) .slot = &KSV_##name,
[[maybe_unused]] __attribute__((used)) const OptionalOperationPointers kOptionalOperations{
    KSV_OPTIONAL_OPERATIONS(KESTRUNE_DEVFRAME_ENTRY_)};
#undef KESTRUNE_DEVFRAME_ENTRY_
}  // namespace
