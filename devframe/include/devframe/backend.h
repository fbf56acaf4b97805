// The one interface a device library implements: its backend. The frame
// defines every KSV_* export (exports.cpp) as a call of the backend's method
// of the same slot inside one exception boundary, so a device library is its
// backend and nothing else.
//
// A backend's class body declares the operations with
// KESTRUNE_DEVFRAME_OPERATIONS (and KESTRUNE_DEVFRAME_OPTIONAL_OPERATIONS
// where it offers them), defines each as it would the export, and defines
// deviceBackend() (and optionalOperations()) to give the frame its one
// instance. A method may throw: std::bad_alloc is answered KSV_E_NO_MEMORY and
// anything else KSV_E_STORE, at the export.
#pragma once

#include <ksv_api.h>

#include <cstdint>

namespace kestrune::devframe {

// The methods, one per operation of KSV_OPERATIONS, named by its slot.
#define KESTRUNE_DEVFRAME_PURE_(name, slot, parameters) virtual uint32_t slot parameters = 0;
#define KESTRUNE_DEVFRAME_OVERRIDE_(name, slot, parameters) uint32_t slot parameters override;

class Backend {
public:
    Backend() = default;
    Backend(const Backend &) = delete;
    Backend &operator=(const Backend &) = delete;
    KSV_OPERATIONS(KESTRUNE_DEVFRAME_PURE_)

protected:
    ~Backend() = default;
};

// The optional operations (KSV_OPTIONAL_OPERATIONS): a backend that offers
// them implements this too, and its library links kestrune_devframe_optional.
class OptionalOperations {
public:
    OptionalOperations() = default;
    OptionalOperations(const OptionalOperations &) = delete;
    OptionalOperations &operator=(const OptionalOperations &) = delete;
    KSV_OPTIONAL_OPERATIONS(KESTRUNE_DEVFRAME_PURE_)

protected:
    ~OptionalOperations() = default;
};

// A backend's declarations of the operations, for its class body.
#define KESTRUNE_DEVFRAME_OPERATIONS KSV_OPERATIONS(KESTRUNE_DEVFRAME_OVERRIDE_)
#define KESTRUNE_DEVFRAME_OPTIONAL_OPERATIONS KSV_OPTIONAL_OPERATIONS(KESTRUNE_DEVFRAME_OVERRIDE_)

// The four RSA operations take the same parameters and differ only in this.
enum class RsaOperation { PublicEncrypt, PublicDecrypt, PrivateEncrypt, PrivateDecrypt };

[[nodiscard]] inline bool isPrivateOperation(RsaOperation operation) {
    return operation == RsaOperation::PrivateEncrypt || operation == RsaOperation::PrivateDecrypt;
}

// Defines a backend's four RSA methods as calls of its one member `call`
// (uint32_t call(RsaOperation, then the RSA parameters)).
#define KESTRUNE_DEVFRAME_RSA_METHOD_(Class, slot, operation, call)                                          \
    uint32_t Class::slot KSV_RSA_PARAMETERS {                                                                \
        return call(::kestrune::devframe::RsaOperation::operation, handle, path, publicKey, flags, in, inLen, \
                    out, outLen);                                                                            \
    }
#define KESTRUNE_DEVFRAME_RSA_OPERATIONS(Class, call)                      \
    KESTRUNE_DEVFRAME_RSA_METHOD_(Class, pubEnc, PublicEncrypt, call)     \
    KESTRUNE_DEVFRAME_RSA_METHOD_(Class, pubDec, PublicDecrypt, call)     \
    KESTRUNE_DEVFRAME_RSA_METHOD_(Class, priEnc, PrivateEncrypt, call)    \
    KESTRUNE_DEVFRAME_RSA_METHOD_(Class, priDec, PrivateDecrypt, call)

// The device library's backend and its optional operations, one instance
// for the process; a device library defines them with the two macros below.
[[nodiscard]] Backend &deviceBackend();
[[nodiscard]] OptionalOperations &optionalOperations();

// The one instance of a backend class: built on first use. A backend keeps
// its state elsewhere (where the device guards it), so its own destruction
// at exit touches nothing.
template <typename Device>
Device &backendInstance() {
    static Device device;
    return device;
}

#define KESTRUNE_DEVFRAME_BACKEND(Class)                                  \
    ::kestrune::devframe::Backend &::kestrune::devframe::deviceBackend() { \
        return ::kestrune::devframe::backendInstance<Class>();           \
    }
#define KESTRUNE_DEVFRAME_OPTIONAL_BACKEND(Class)                                         \
    ::kestrune::devframe::OptionalOperations &::kestrune::devframe::optionalOperations() { \
        return ::kestrune::devframe::backendInstance<Class>();                           \
    }

}  // namespace kestrune::devframe
