// The typed device calls: each fills in the connection's handle (and the
// application's path where the operation takes one) and hands the device's
// answer back as a DeviceStatus.
#include "call/call.h"

namespace kestrune::call {

using device::DeviceTable;

// Fetches the device table once and keeps its address, so later calls and the closing disconnect
// go through the same table. device_ is null until this has run, so it must come before every
// other device call.
DeviceStatus Connection::connect() {
    device_ = &device::table();
    uint32_t handle = 0;
    const DeviceStatus status{device_->connect(kConnectFlags, &handle)};
    // The handle stays in a local until the device reports success. After a failed connect on a
    // new Connection, open_ is still false, so close() and the destructor do not disconnect a
    // handle that was never opened.
    if (status.ok()) {
        handle_ = handle;
        open_ = true;
    }
    return status;
}

// Each of the three secrets travels as pointer, length and tries, with the flags last.
// Neighbouring uint32_t values can be swapped without a compile error, so the order here has to
// match the table's slot exactly.
DeviceStatus Connection::initDev(const uint8_t *deviceKey, uint32_t deviceKeyLen, uint32_t deviceKeyMaxTries,
                                 const uint8_t *adminPin, uint32_t adminPinLen, uint32_t adminMaxTries,
                                 const uint8_t *userPin, uint32_t userPinLen, uint32_t userMaxTries,
                                 uint32_t flags) const {
    return run(&DeviceTable::initDev, deviceKey, deviceKeyLen, deviceKeyMaxTries, adminPin, adminPinLen,
               adminMaxTries, userPin, userPinLen, userMaxTries, flags);
}

// Uses run rather than runOnApp because the path is not the argument after the handle here: it
// sits between the PIN and the flags, and the device may write to it.
DeviceStatus Connection::createApp(const uint8_t *name, uint32_t nameLen, const uint8_t *pin, uint32_t pinLen,
                                   uint32_t flags) const {
    KSV_ObjectPath app = appPath();
    const DeviceStatus status = run(&DeviceTable::createApp, name, nameLen, pin, pinLen, &app, flags);
    // Only a success publishes the path; after a failure the old one stays in force. The change
    // reaches every connection in the process, although this method is const and alters no member.
    if (status.ok()) setAppPath(app);
    return status;
}

// runOnApp places the path right after the handle, so the device receives handle, &app, pinType,
// pin, pinLen. The path is read afresh for each call, so a login that follows a successful
// createApp addresses the new application.
DeviceStatus Connection::login(uint32_t pinType, const uint8_t *pin, uint32_t pinLen) const {
    return runOnApp(&DeviceTable::login, pinType, pin, pinLen);
}

DeviceStatus Connection::logout(uint32_t pinType) const { return runOnApp(&DeviceTable::logout, pinType); }

DeviceStatus Connection::changePin(uint32_t pinType, const uint8_t *oldPin, uint32_t oldLen, const uint8_t *newPin,
                                   uint32_t newLen) const {
    return runOnApp(&DeviceTable::changePin, pinType, oldPin, oldLen, newPin, newLen);
}

DeviceStatus Connection::reloadPin(const uint8_t *adminPin, uint32_t adminLen, const uint8_t *newPin,
                                   uint32_t newLen) const {
    return runOnApp(&DeviceTable::reloadPin, adminPin, adminLen, newPin, newLen);
}

DeviceStatus Connection::getAppParam(uint32_t id, uint8_t *buf, uint32_t *len) const {
    return runOnApp(&DeviceTable::getAppParam, id, buf, len);
}

// Goes through run, unlike getAppParam: the question concerns the device, so no application path
// is sent.
DeviceStatus Connection::getDevParam(uint32_t id, uint8_t *buf, uint32_t *len) const {
    return run(&DeviceTable::getDevParam, id, buf, len);
}

DeviceStatus Connection::genRandom(uint8_t *buf, uint32_t len) const {
    return run(&DeviceTable::genRandom, buf, len);
}

DeviceStatus Connection::createCon(const uint8_t *name, uint32_t nameLen, uint32_t *number) const {
    return runOnApp(&DeviceTable::createCon, name, nameLen, number);
}

// Turns a container name into the number that destroyCon and getConObjPath take. A name the token
// does not have can be told from other failures with noContainer() on the result.
DeviceStatus Connection::getConNum(const uint8_t *name, uint32_t nameLen, uint32_t *number) const {
    return runOnApp(&DeviceTable::getConNum, name, nameLen, number);
}

DeviceStatus Connection::destroyCon(uint32_t number, uint32_t flags) const {
    return runOnApp(&DeviceTable::destroyCon, number, flags);
}

// The link between containers and key objects: number and kind go in under the application's path,
// and the object path comes back through the pointer. The key calls below take such a path and go
// through run, without adding the application's.
DeviceStatus Connection::getConObjPath(uint32_t number, uint32_t kind, KSV_ObjectPath *path) const {
    return runOnApp(&DeviceTable::getConObjPath, number, kind, path);
}

DeviceStatus Connection::getObjInfo(const KSV_ObjectPath *path, uint8_t *info) const {
    return run(&DeviceTable::getObjInfo, path, info);
}

DeviceStatus Connection::genKeyPair(const KSV_ObjectPath *privatePath, uint32_t bits, uint32_t flags) const {
    return run(&DeviceTable::genKeyPair, privatePath, bits, flags);
}

DeviceStatus Connection::writePub(const KSV_ObjectPath *path, const uint8_t *publicKey) const {
    return run(&DeviceTable::writePub, path, publicKey);
}

DeviceStatus Connection::readPub(const KSV_ObjectPath *path, uint8_t *publicKey) const {
    return run(&DeviceTable::readPub, path, publicKey);
}

DeviceStatus Connection::writePri(const KSV_ObjectPath *path, const uint8_t *privateKey) const {
    return run(&DeviceTable::writePri, path, privateKey);
}

DeviceStatus Connection::delPubKey(const KSV_ObjectPath *path) const { return run(&DeviceTable::delPubKey, path); }

DeviceStatus Connection::delPriKey(const KSV_ObjectPath *path) const { return run(&DeviceTable::delPriKey, path); }

// Path and publicKey are both forwarded as given; nothing here checks that the caller supplied one
// or the other. The four RSA calls take identical arguments and run accepts any slot, so naming
// the wrong one would still compile.
DeviceStatus Connection::pubEnc(const KSV_ObjectPath *path, const uint8_t *publicKey, uint32_t flags,
                                const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) const {
    return run(&DeviceTable::pubEnc, path, publicKey, flags, in, inLen, out, outLen);
}

DeviceStatus Connection::pubDec(const KSV_ObjectPath *path, const uint8_t *publicKey, uint32_t flags,
                                const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) const {
    return run(&DeviceTable::pubDec, path, publicKey, flags, in, inLen, out, outLen);
}

DeviceStatus Connection::priEnc(const KSV_ObjectPath *path, const uint8_t *publicKey, uint32_t flags,
                                const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) const {
    return run(&DeviceTable::priEnc, path, publicKey, flags, in, inLen, out, outLen);
}

DeviceStatus Connection::priDec(const KSV_ObjectPath *path, const uint8_t *publicKey, uint32_t flags,
                                const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) const {
    return run(&DeviceTable::priDec, path, publicKey, flags, in, inLen, out, outLen);
}

DeviceStatus Connection::genSecKey(uint32_t capacity, uint32_t flags, uint8_t *key) const {
    return run(&DeviceTable::genSecKey, capacity, flags, key);
}

// The device's cipher state comes back through context and belongs to the caller; the Connection
// keeps no record of it. Both reserved values are forwarded unchanged.
DeviceStatus Connection::cipherInit(uint32_t selector, uint32_t reserved1, const uint8_t *key, const uint8_t *iv,
                                    uint32_t reserved2, uint32_t direction, void **context) const {
    return run(&DeviceTable::cipherInit, selector, reserved1, key, iv, reserved2, direction, context);
}

DeviceStatus Connection::cipherUpdate(void *context, const uint8_t *in, uint32_t inLen, uint8_t *out,
                                      uint32_t *outLen) const {
    return run(&DeviceTable::cipherUpdate, context, in, inLen, out, outLen);
}

// Takes the address of the caller's context pointer, where cipherUpdate takes the pointer itself,
// so the device is able to change the caller's variable here.
DeviceStatus Connection::cipherFinal(void **context, const uint8_t *in, uint32_t inLen, uint8_t *out,
                                     uint32_t *outLen) const {
    return run(&DeviceTable::cipherFinal, context, in, inLen, out, outLen);
}

DeviceStatus Connection::readData(const KSV_ObjectPath *path, uint8_t *buf, uint32_t *len) const {
    return run(&DeviceTable::readData, path, buf, len);
}

// The flags come before access in the slot's order. Both are uint32_t, so exchanging them would go
// unnoticed by the compiler.
DeviceStatus Connection::writeData(const KSV_ObjectPath *path, const uint8_t *data, uint32_t len, uint32_t flags,
                                   uint32_t access) const {
    return run(&DeviceTable::writeData, path, data, len, flags, access);
}

// Differs from readData by the offset, which stands between the path and the buffer; writeDataEx
// puts it in the same place.
DeviceStatus Connection::readDataEx(const KSV_ObjectPath *path, uint32_t offset, uint8_t *buf,
                                    uint32_t *len) const {
    return run(&DeviceTable::readDataEx, path, offset, buf, len);
}

DeviceStatus Connection::writeDataEx(const KSV_ObjectPath *path, uint32_t offset, const uint8_t *data,
                                     uint32_t len) const {
    return run(&DeviceTable::writeDataEx, path, offset, data, len);
}

DeviceStatus Connection::delData(const KSV_ObjectPath *path, uint32_t flags) const {
    return run(&DeviceTable::delData, path, flags);
}

}  // namespace kestrune::call
