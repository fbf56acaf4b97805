// The device library's exports: each one calls its backend's method inside
// the one exception boundary, so that no exception crosses the interface and
// every device answers an unexpected failure alike.
#include "devframe/backend.h"
#include "devframe/guarded.h"

namespace kestrune::devframe {
namespace {

Backend &device() { return deviceBackend(); }

// Every operation of the list, by name: one missing below, or defined with
// other parameters, fails the build.
struct Operations {
#define KESTRUNE_DEVFRAME_POINTER_(name, slot, parameters) KSV_##name##_fn slot;
    KSV_OPERATIONS(KESTRUNE_DEVFRAME_POINTER_)
#undef KESTRUNE_DEVFRAME_POINTER_
};

}  // namespace
}  // namespace kestrune::devframe

using kestrune::devframe::device;
using kestrune::devframe::guarded;

// The parameter lists are the list's own (ksv_api.h declares each export
// from it); only the names of the arguments passed on are written here.
extern "C" {

KSV_EXPORT uint32_t KSV_CALL KSV_Initialize(uint32_t reserved) {
    return guarded([&] { return device().initialize(reserved); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_Finalize(void) {
    return guarded([&] { return device().finalize(); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_Connect(uint32_t flags, uint32_t *handle) {
    return guarded([&] { return device().connect(flags, handle); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_Disconnect(uint32_t handle, uint32_t flags) {
    return guarded([&] { return device().disconnect(handle, flags); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_GenRandom(uint32_t handle, uint8_t *buf, uint32_t len) {
    return guarded([&] { return device().genRandom(handle, buf, len); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_InitDev(uint32_t handle, const uint8_t *deviceKey, uint32_t deviceKeyLen,
                                         uint32_t deviceKeyMaxTries, const uint8_t *adminPin, uint32_t adminPinLen,
                                         uint32_t adminMaxTries, const uint8_t *userPin, uint32_t userPinLen,
                                         uint32_t userMaxTries, uint32_t flags) {
    return guarded([&] {
        return device().initDev(handle, deviceKey, deviceKeyLen, deviceKeyMaxTries, adminPin, adminPinLen, adminMaxTries,
                         userPin, userPinLen, userMaxTries, flags);
    });
}

KSV_EXPORT uint32_t KSV_CALL KSV_CreateApp(uint32_t handle, const uint8_t *name, uint32_t nameLen,
                                           const uint8_t *pin, uint32_t pinLen, KSV_ObjectPath *app, uint32_t flags) {
    return guarded([&] { return device().createApp(handle, name, nameLen, pin, pinLen, app, flags); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_Login(uint32_t handle, const KSV_ObjectPath *app, uint32_t pinType,
                                       const uint8_t *pin, uint32_t pinLen) {
    return guarded([&] { return device().login(handle, app, pinType, pin, pinLen); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_Logout(uint32_t handle, const KSV_ObjectPath *app, uint32_t pinType) {
    return guarded([&] { return device().logout(handle, app, pinType); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_ChangePIN(uint32_t handle, const KSV_ObjectPath *app, uint32_t pinType,
                                           const uint8_t *oldPin, uint32_t oldLen, const uint8_t *newPin,
                                           uint32_t newLen) {
    return guarded([&] { return device().changePin(handle, app, pinType, oldPin, oldLen, newPin, newLen); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_ReloadPIN(uint32_t handle, const KSV_ObjectPath *app, const uint8_t *adminPin,
                                           uint32_t adminLen, const uint8_t *newPin, uint32_t newLen) {
    return guarded([&] { return device().reloadPin(handle, app, adminPin, adminLen, newPin, newLen); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_GetAppParam(uint32_t handle, const KSV_ObjectPath *app, uint32_t id, uint8_t *buf,
                                             uint32_t *len) {
    return guarded([&] { return device().getAppParam(handle, app, id, buf, len); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_GetDevParam(uint32_t handle, uint32_t id, uint8_t *buf, uint32_t *len) {
    return guarded([&] { return device().getDevParam(handle, id, buf, len); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_CreateCon(uint32_t handle, const KSV_ObjectPath *app, const uint8_t *name,
                                           uint32_t nameLen, uint32_t *number) {
    return guarded([&] { return device().createCon(handle, app, name, nameLen, number); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_GetConNum(uint32_t handle, const KSV_ObjectPath *app, const uint8_t *name,
                                           uint32_t nameLen, uint32_t *number) {
    return guarded([&] { return device().getConNum(handle, app, name, nameLen, number); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_DestroyCon(uint32_t handle, const KSV_ObjectPath *app, uint32_t number,
                                            uint32_t flags) {
    return guarded([&] { return device().destroyCon(handle, app, number, flags); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_GetConObjPath(uint32_t handle, const KSV_ObjectPath *app, uint32_t number,
                                               uint32_t kind, KSV_ObjectPath *path) {
    return guarded([&] { return device().getConObjPath(handle, app, number, kind, path); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_GetObjInfo(uint32_t handle, const KSV_ObjectPath *path, uint8_t *info) {
    return guarded([&] { return device().getObjInfo(handle, path, info); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_GenKeyPair(uint32_t handle, const KSV_ObjectPath *privatePath, uint32_t bits,
                                            uint32_t flags) {
    return guarded([&] { return device().genKeyPair(handle, privatePath, bits, flags); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_WritePub(uint32_t handle, const KSV_ObjectPath *path, const uint8_t *publicKey) {
    return guarded([&] { return device().writePub(handle, path, publicKey); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_ReadPub(uint32_t handle, const KSV_ObjectPath *path, uint8_t *publicKey) {
    return guarded([&] { return device().readPub(handle, path, publicKey); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_WritePri(uint32_t handle, const KSV_ObjectPath *path, const uint8_t *privateKey) {
    return guarded([&] { return device().writePri(handle, path, privateKey); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_DelPubKey(uint32_t handle, const KSV_ObjectPath *path) {
    return guarded([&] { return device().delPubKey(handle, path); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_DelPriKey(uint32_t handle, const KSV_ObjectPath *path) {
    return guarded([&] { return device().delPriKey(handle, path); });
}

// The four RSA operations: one parameter list, passed on whole.
#define KESTRUNE_DEVFRAME_RSA_EXPORT_(name, slot)                                                   \
    KSV_EXPORT uint32_t KSV_CALL KSV_##name KSV_RSA_PARAMETERS {                                    \
        return guarded(                                                                             \
            [&] { return device().slot(handle, path, publicKey, flags, in, inLen, out, outLen); }); \
    }
KESTRUNE_DEVFRAME_RSA_EXPORT_(PubEnc, pubEnc)
KESTRUNE_DEVFRAME_RSA_EXPORT_(PubDec, pubDec)
KESTRUNE_DEVFRAME_RSA_EXPORT_(PriEnc, priEnc)
KESTRUNE_DEVFRAME_RSA_EXPORT_(PriDec, priDec)
#undef KESTRUNE_DEVFRAME_RSA_EXPORT_

KSV_EXPORT uint32_t KSV_CALL KSV_GenSecKey(uint32_t handle, uint32_t capacity, uint32_t flags, uint8_t *key) {
    return guarded([&] { return device().genSecKey(handle, capacity, flags, key); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_CipherInit(uint32_t handle, uint32_t selector, uint32_t reserved1,
                                            const uint8_t *key, const uint8_t *iv, uint32_t reserved2,
                                            uint32_t direction, void **context) {
    return guarded(
        [&] { return device().cipherInit(handle, selector, reserved1, key, iv, reserved2, direction, context); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_CipherUpdate(uint32_t handle, void *context, const uint8_t *in, uint32_t inLen,
                                              uint8_t *out, uint32_t *outLen) {
    return guarded([&] { return device().cipherUpdate(handle, context, in, inLen, out, outLen); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_CipherFinal(uint32_t handle, void **context, const uint8_t *in, uint32_t inLen,
                                             uint8_t *out, uint32_t *outLen) {
    return guarded([&] { return device().cipherFinal(handle, context, in, inLen, out, outLen); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_ReadData(uint32_t handle, const KSV_ObjectPath *path, uint8_t *buf, uint32_t *len) {
    return guarded([&] { return device().readData(handle, path, buf, len); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_WriteData(uint32_t handle, const KSV_ObjectPath *path, const uint8_t *data,
                                           uint32_t len, uint32_t flags, uint32_t access) {
    return guarded([&] { return device().writeData(handle, path, data, len, flags, access); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_ReadDataEx(uint32_t handle, const KSV_ObjectPath *path, uint32_t offset,
                                            uint8_t *buf, uint32_t *len) {
    return guarded([&] { return device().readDataEx(handle, path, offset, buf, len); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_WriteDataEx(uint32_t handle, const KSV_ObjectPath *path, uint32_t offset,
                                             const uint8_t *data, uint32_t len) {
    return guarded([&] { return device().writeDataEx(handle, path, offset, data, len); });
}

KSV_EXPORT uint32_t KSV_CALL KSV_DelData(uint32_t handle, const KSV_ObjectPath *path, uint32_t flags) {
    return guarded([&] { return device().delData(handle, path, flags); });
}

}  // extern "C"

namespace {
#define KESTRUNE_DEVFRAME_ENTRY_(name, slot, parameters) .slot = &KSV_##name,
[[maybe_unused]] __attribute__((used)) const kestrune::devframe::Operations kOperations{
    KSV_OPERATIONS(KESTRUNE_DEVFRAME_ENTRY_)};
#undef KESTRUNE_DEVFRAME_ENTRY_
}  // namespace
