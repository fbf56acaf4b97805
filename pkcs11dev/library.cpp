// libksv_pkcs11.so is ksv_pkcs11_core linked whole; its exports are the
// KSV_* operations that the core defines (see ksv_pkcs11.map).
#include <ksv_api.h>

namespace {

// Every operation of the list, by name: one that the device lacks, or
// defines with other parameters, fails the build.
struct Operations {
#define KSV_POINTER_(name, slot, parameters) KSV_##name##_fn slot;
    KSV_OPERATIONS(KSV_POINTER_)
#undef KSV_POINTER_
};

#define KSV_ENTRY_(name, slot, parameters) .slot = &KSV_##name,
[[maybe_unused]] __attribute__((used)) const Operations kOperations{KSV_OPERATIONS(KSV_ENTRY_)};
#undef KSV_ENTRY_

}  // namespace
