/*
 * Plays the device's function table in memory for tests. Constructing a FakeDevice installs
 * kFakeTable, whose plain functions reach the object through gCurrent. Each entry first records
 * its call, which may return an injected failure before any state changes; then it checks the
 * handle where it takes an open one, hands over to the test's own handler if one is set, and
 * otherwise acts on simple maps of containers, keys and data. Nothing is really encrypted or
 * random, so a test can predict the results byte for byte.
 */
#include "fake_device.h"

#include "device/device.h"
#include "common/endian.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kestrune::testing {
namespace {

// The table's functions have no parameter for an object, so this pointer is how they find the live
// FakeDevice. The constructor and destructor set and clear it.
FakeDevice *gCurrent = nullptr;

// Logs pointers as numbers beside the integer arguments; a test can then tell a null pointer (0)
// from a real one.
uint64_t num(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// Copies the data, so a logged call keeps its content after the caller reuses or wipes the buffer.
// Null gives an empty vector whatever the length says.
std::vector<uint8_t> bytes(const void *data, size_t length) {
    if (!data) return {};
    const auto *p = static_cast<const uint8_t *>(data);
    return {p, p + length};
}

std::vector<uint8_t> pathBytes(const KSV_ObjectPath *path) { return bytes(path, path ? sizeof *path : 0); }

// Dereferences without a check: a table entry may run only while a FakeDevice exists.
FakeDevice &dev() { return *FakeDevice::current(); }

bool isConnected(uint32_t handle) { return dev().open_.count(handle) != 0; }

// Normalises a key path to the key of one half of its pair.
PathKey halfKey(const KSV_ObjectPath &path, bool publicHalf) {
    // Only the first four id bytes are kept, with byte 2 forced to the wanted half and the level
    // to 4. The id 01 03 11 00 with publicHalf set becomes 01 03 12 00, so either half's path
    // leads to both keys.
    KSV_ObjectPath p{};
    std::memcpy(p.idBytes, path.idBytes, 4);
    p.idBytes[2] = publicHalf ? 0x12 : 0x11;
    p.level = 4;
    return keyOf(p);
}

std::vector<uint8_t> fakePublicKey() {
    std::vector<uint8_t> key(KSV_RSA_PUBLIC_KEY_SIZE, 0);
    kestrune::common::storeU32(key.data() + KSV_RSA_PUBLIC_BITS_OFFSET, KSV_RSA_BITS);
    // 65537 as four big-endian bytes, the usual RSA public exponent.
    const uint8_t exponent[KSV_RSA_EXPONENT_FIELD_SIZE] = {0x00, 0x01, 0x00, 0x01};
    std::memcpy(key.data() + KSV_RSA_PUBLIC_EXPONENT_OFFSET, exponent, sizeof exponent);
    // A recognisable rising pattern, 0x80, 0x81 and so on, not a product of primes. The leading
    // 0x80 has its top bit set, so the number read from its first byte fills its whole width.
    for (size_t i = 0; i < KSV_RSA_BITS / 8; ++i)
        key[KSV_RSA_PUBLIC_MODULUS_OFFSET + i] = static_cast<uint8_t>(0x80 + i);
    return key;
}

// Follows the two-call convention: a null `out` only reports the size, and a second call with a
// buffer gets the data. A buffer that is too small gets nothing, and *outLen then keeps the
// caller's value.
uint32_t writeOut(const std::vector<uint8_t> &result, uint8_t *out, uint32_t *outLen) {
    if (!outLen) return KSV_E_BAD_ARGUMENT;
    if (!out) {
        *outLen = static_cast<uint32_t>(result.size());
        return KSV_OK;
    }
    if (*outLen < result.size()) return KSV_E_BUFFER_TOO_SMALL;
    std::copy(result.begin(), result.end(), out);
    *outLen = static_cast<uint32_t>(result.size());
    return KSV_OK;
}

uint32_t checkPin(uint32_t type, const uint8_t *pin, uint32_t len) {
    FakeDevice &d = dev();
    if (type > 1) return KSV_E_BAD_ARGUMENT;
    // Tested before the comparison, so a blocked PIN is refused even when it is right.
    if (d.triesLeft[type] == 0) return KSV_E_PIN_BLOCKED;
    if (bytes(pin, len) != d.pins[type]) {
        --d.triesLeft[type];
        // The tries left are merged into the status code. From 3 tries, the first wrong PIN
        // returns KSV_E_PIN_INCORRECT | 2, the second | 1, and the third KSV_E_PIN_BLOCKED.
        return d.triesLeft[type] == 0 ? KSV_E_PIN_BLOCKED : (KSV_E_PIN_INCORRECT | d.triesLeft[type]);
    }
    // A right PIN gives back the full number of tries, so only wrong ones in a row add up to a
    // block.
    d.triesLeft[type] = d.maxTries[type];
    return KSV_OK;
}

// ---- The table's entries: log, then injected failure, handler or default ----

#define KSV_LOG(...)                                                      \
    do {                                                                  \
        if (uint32_t injected = dev().record(Call{__VA_ARGS__}); injected) \
            return injected;                                              \
    } while (0)

// An injected failure returns before the counter moves, so initializeCalls counts only calls that
// got through, while the log holds them all.
uint32_t KSV_CALL fInitialize(uint32_t r) {
    KSV_LOG("KSV_Initialize", {r}, {});
    ++dev().initializeCalls;
    return dev().initializeStatus;
}
// Ends the login but leaves open handles in open_, so they still pass isConnected afterwards.
uint32_t KSV_CALL fFinalize() {
    KSV_LOG("KSV_Finalize", {}, {});
    ++dev().finalizeCalls;
    dev().loggedIn = false;
    return KSV_OK;
}
uint32_t KSV_CALL fConnect(uint32_t flags, uint32_t *handle) {
    KSV_LOG("KSV_Connect", {flags, num(handle)}, {});
    if (!handle) return KSV_E_BAD_ARGUMENT;
    *handle = dev().nextHandle_++;
    // Only handles in this set pass isConnected; fDisconnect takes them out, and a second
    // disconnect of the same handle gets KSV_E_BAD_HANDLE.
    dev().open_.insert(*handle);
    return KSV_OK;
}
uint32_t KSV_CALL fDisconnect(uint32_t handle, uint32_t flags) {
    KSV_LOG("KSV_Disconnect", {handle, flags}, {});
    return dev().open_.erase(handle) ? KSV_OK : KSV_E_BAD_HANDLE;
}
uint32_t KSV_CALL fGenRandom(uint32_t h, uint8_t *buf, uint32_t len) {
    KSV_LOG("KSV_GenRandom", {h, num(buf), len}, {});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    if (dev().genRandom) return dev().genRandom(h, buf, len);
    // A running counter shared with fGenSecKey: each draw goes on where the last one stopped,
    // whichever of the two made it.
    for (uint32_t i = 0; i < len; ++i) buf[i] = dev().randomByte++;
    return KSV_OK;
}
// Wipes all objects and sets both PINs with their try limits, index 0 from the `a` arguments and
// index 1 from the `u` arguments. The key `k` is logged but not compared with anything.
// nextContainer is not reset, so container numbers go on rising across a wipe.
uint32_t KSV_CALL fInitDev(uint32_t h, const uint8_t *k, uint32_t kl, uint32_t kt, const uint8_t *a, uint32_t al,
                           uint32_t at, const uint8_t *u, uint32_t ul, uint32_t ut, uint32_t flags) {
    KSV_LOG("KSV_InitDev", {h, num(k), kl, kt, num(a), al, at, num(u), ul, ut, flags},
            {bytes(k, kl), bytes(a, al), bytes(u, ul)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    FakeDevice &d = dev();
    d.containers.clear();
    d.keyObjects.clear();
    d.dataObjects.clear();
    d.pins[0] = bytes(a, al);
    d.pins[1] = bytes(u, ul);
    d.maxTries[0] = at;
    d.maxTries[1] = ut;
    d.triesLeft[0] = at;
    d.triesLeft[1] = ut;
    d.loggedIn = false;
    d.formatted = false;
    return KSV_OK;
}
uint32_t KSV_CALL fCreateApp(uint32_t h, const uint8_t *name, uint32_t nl, const uint8_t *pin, uint32_t pl,
                             KSV_ObjectPath *app, uint32_t flags) {
    KSV_LOG("KSV_CreateApp", {h, num(name), nl, num(pin), pl, num(app), flags},
            {bytes(name, nl), bytes(pin, pl), pathBytes(app)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    FakeDevice &d = dev();
    // Both PIN types start out with the same value; the try counters stay as they were.
    d.pins[0] = d.pins[1] = bytes(pin, pl);
    d.formatted = true;
    if (app) *app = makePath({0x00, 0x03}, 2);
    return KSV_OK;
}
// With a test's own login handler, neither the PIN check nor loggedIn is touched here; the handler
// has to do that itself if the test relies on them.
uint32_t KSV_CALL fLogin(uint32_t h, const KSV_ObjectPath *app, uint32_t type, const uint8_t *pin, uint32_t len) {
    KSV_LOG("KSV_Login", {h, num(app), type, num(pin), len}, {pathBytes(app), bytes(pin, len)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    if (dev().login) return dev().login(h, app, type, pin, len);
    const uint32_t status = checkPin(type, pin, len);
    if (status == KSV_OK) dev().loggedIn = true;
    return status;
}
uint32_t KSV_CALL fLogout(uint32_t h, const KSV_ObjectPath *app, uint32_t type) {
    KSV_LOG("KSV_Logout", {h, num(app), type}, {pathBytes(app)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    dev().loggedIn = false;
    return KSV_OK;
}
uint32_t KSV_CALL fChangePIN(uint32_t h, const KSV_ObjectPath *app, uint32_t type, const uint8_t *o, uint32_t ol,
                             const uint8_t *n, uint32_t nl) {
    KSV_LOG("KSV_ChangePIN", {h, num(app), type, num(o), ol, num(n), nl},
            {pathBytes(app), bytes(o, ol), bytes(n, nl)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    if (dev().changePin) return dev().changePin(h, app, type, o, ol, n, nl);
    // The old PIN goes through the same check as a login, so a wrong one costs a try and a right
    // one refills the counter. A type above 1 is refused there, before it could index pins.
    const uint32_t status = checkPin(type, o, ol);
    if (status == KSV_OK) dev().pins[type] = bytes(n, nl);
    return status;
}
uint32_t KSV_CALL fReloadPIN(uint32_t h, const KSV_ObjectPath *app, const uint8_t *a, uint32_t al, const uint8_t *n,
                             uint32_t nl) {
    KSV_LOG("KSV_ReloadPIN", {h, num(app), num(a), al, num(n), nl}, {pathBytes(app), bytes(a, al), bytes(n, nl)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    // Only PIN 0 is checked, so this works while PIN 1 is blocked; refilling the tries of PIN 1
    // below is what unblocks it.
    const uint32_t status = checkPin(0, a, al);
    if (status != KSV_OK) return status;
    dev().pins[1] = bytes(n, nl);
    dev().triesLeft[1] = dev().maxTries[1];
    return KSV_OK;
}
uint32_t KSV_CALL fGetAppParam(uint32_t h, const KSV_ObjectPath *app, uint32_t id, uint8_t *buf, uint32_t *len) {
    // The incoming *len is logged by value because writeOut may overwrite it later; a null `len`
    // is logged as 0.
    KSV_LOG("KSV_GetAppParam", {h, num(app), id, num(buf), num(len), len ? *len : 0u}, {pathBytes(app)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    if (dev().getAppParam) return dev().getAppParam(h, app, id, buf, len);
    if (id == KSV_APP_PARAM_FLAGS) {
        // The blocked bit is worked out from the tries on each query, so it appears and goes with
        // the counter, without a test having to set it in appFlags.
        uint32_t flags = dev().appFlags | (dev().triesLeft[1] == 0 ? KSV_APP_FLAG_USER_PIN_BLOCKED : 0u);
        return writeOut(bytes(&flags, 4), buf, len);
    }
    if (id == KSV_APP_PARAM_USER_TRIES) {
        return writeOut({static_cast<uint8_t>(dev().triesLeft[1])}, buf, len);
    }
    return KSV_E_BAD_ARGUMENT;
}
uint32_t KSV_CALL fGetDevParam(uint32_t h, uint32_t id, uint8_t *buf, uint32_t *len) {
    KSV_LOG("KSV_GetDevParam", {h, id, num(buf), num(len), len ? *len : 0u}, {});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    if (dev().getDevParam) return dev().getDevParam(h, id, buf, len);
    if (id != KSV_DEV_PARAM_FREE_SPACE) return KSV_E_BAD_ARGUMENT;
    return writeOut(bytes(&dev().freeSpace, 4), buf, len);
}
uint32_t KSV_CALL fCreateCon(uint32_t h, const KSV_ObjectPath *app, const uint8_t *name, uint32_t nl,
                             uint32_t *number) {
    KSV_LOG("KSV_CreateCon", {h, num(app), num(name), nl, num(number)}, {pathBytes(app), bytes(name, nl)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    const std::string key(reinterpret_cast<const char *>(name), nl);
    if (dev().containers.count(key)) return KSV_E_EXISTS;
    // The name maps to the next free number. A refused duplicate returns above and uses up no
    // number.
    dev().containers[key] = dev().nextContainer;
    if (number) *number = dev().nextContainer;
    ++dev().nextContainer;
    return KSV_OK;
}
uint32_t KSV_CALL fGetConNum(uint32_t h, const KSV_ObjectPath *app, const uint8_t *name, uint32_t nl,
                             uint32_t *number) {
    KSV_LOG("KSV_GetConNum", {h, num(app), num(name), nl, num(number)}, {pathBytes(app), bytes(name, nl)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    const auto found = dev().containers.find(std::string(reinterpret_cast<const char *>(name), nl));
    if (found == dev().containers.end()) return KSV_E_NO_CONTAINER;
    if (number) *number = found->second;
    return KSV_OK;
}
uint32_t KSV_CALL fDestroyCon(uint32_t h, const KSV_ObjectPath *app, uint32_t number, uint32_t flags) {
    KSV_LOG("KSV_DestroyCon", {h, num(app), number, flags}, {pathBytes(app)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    FakeDevice &d = dev();
    for (auto it = d.containers.begin(); it != d.containers.end(); ++it) {
        if (it->second == number) {
            d.containers.erase(it);
            // keyPath puts the container number in the second id byte, and this matches on the
            // second byte of the stored path, so both halves of the container's pair go with it.
            // Data objects stay.
            std::erase_if(d.keyObjects, [&](const auto &entry) { return entry.first[1] == number; });
            return KSV_OK;
        }
    }
    return KSV_E_NO_CONTAINER;
}
// The path is computed from the numbers alone: neither the container nor a key has to exist.
// fGetObjInfo is the call that tells whether something is stored there.
uint32_t KSV_CALL fGetConObjPath(uint32_t h, const KSV_ObjectPath *app, uint32_t number, uint32_t kind,
                                 KSV_ObjectPath *path) {
    KSV_LOG("KSV_GetConObjPath", {h, num(app), number, kind, num(path)}, {pathBytes(app)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    if (!path) return KSV_E_BAD_ARGUMENT;
    *path = FakeDevice::keyPath(number, kind);
    return KSV_OK;
}
uint32_t KSV_CALL fGetObjInfo(uint32_t h, const KSV_ObjectPath *path, uint8_t *info) {
    KSV_LOG("KSV_GetObjInfo", {h, num(path), num(info)}, {pathBytes(path)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    if (!path || !info) return KSV_E_BAD_ARGUMENT;
    std::memset(info, 0, KSV_OBJECT_INFO_SIZE);
    const PathKey key = keyOf(*path);
    // A missing object is not an error here: the call succeeds with 0 in the first byte, and the
    // rest of the info stays zero.
    info[0] = (dev().keyObjects.count(key) || dev().dataObjects.count(key)) ? 1 : 0;
    return KSV_OK;
}
uint32_t KSV_CALL fGenKeyPair(uint32_t h, const KSV_ObjectPath *path, uint32_t bits, uint32_t flags) {
    KSV_LOG("KSV_GenKeyPair", {h, num(path), bits, flags}, {pathBytes(path)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    if (dev().genKeyPair) return dev().genKeyPair(h, path, bits, flags);
    if (!path) return KSV_E_BAD_ARGUMENT;
    // Both halves are stored whichever one `path` names, and an earlier pair there is replaced.
    // The private half is just filler of the right size.
    dev().keyObjects[halfKey(*path, false)] = std::vector<uint8_t>(KSV_RSA_PRIVATE_KEY_SIZE, 0x55);
    dev().keyObjects[halfKey(*path, true)] = fakePublicKey();
    return KSV_OK;
}
uint32_t KSV_CALL fWritePub(uint32_t h, const KSV_ObjectPath *path, const uint8_t *key) {
    KSV_LOG("KSV_WritePub", {h, num(path), num(key)}, {pathBytes(path), bytes(key, KSV_RSA_PUBLIC_KEY_SIZE)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    // Stored under the path exactly as given, whereas fReadPub and the delete calls search through
    // halfKey. To be found by them, the path must already have that form: 0x12 in id byte 2, level
    // 4 and zeros after the fourth id byte.
    dev().keyObjects[keyOf(*path)] = bytes(key, KSV_RSA_PUBLIC_KEY_SIZE);
    return KSV_OK;
}
uint32_t KSV_CALL fReadPub(uint32_t h, const KSV_ObjectPath *path, uint8_t *key) {
    KSV_LOG("KSV_ReadPub", {h, num(path), num(key)}, {pathBytes(path)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    const auto found = dev().keyObjects.find(halfKey(*path, true));
    if (found == dev().keyObjects.end()) return KSV_E_FILE_NOT_FOUND;
    // There is no length argument, so the caller's buffer must hold the whole stored key.
    std::copy(found->second.begin(), found->second.end(), key);
    return KSV_OK;
}
uint32_t KSV_CALL fWritePri(uint32_t h, const KSV_ObjectPath *path, const uint8_t *key) {
    KSV_LOG("KSV_WritePri", {h, num(path), num(key)}, {pathBytes(path), bytes(key, KSV_RSA_PRIVATE_KEY_SIZE)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    dev().keyObjects[keyOf(*path)] = bytes(key, KSV_RSA_PRIVATE_KEY_SIZE);
    return KSV_OK;
}
// Removes one half and leaves the other, so a second delete of the same half reports
// KSV_E_FILE_NOT_FOUND.
uint32_t delHalf(uint32_t h, const KSV_ObjectPath *path, bool publicHalf) {
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    return dev().keyObjects.erase(halfKey(*path, publicHalf)) ? KSV_OK : KSV_E_FILE_NOT_FOUND;
}
uint32_t KSV_CALL fDelPubKey(uint32_t h, const KSV_ObjectPath *path) {
    KSV_LOG("KSV_DelPubKey", {h, num(path)}, {pathBytes(path)});
    return delHalf(h, path, true);
}
uint32_t KSV_CALL fDelPriKey(uint32_t h, const KSV_ObjectPath *path) {
    KSV_LOG("KSV_DelPriKey", {h, num(path)}, {pathBytes(path)});
    return delHalf(h, path, false);
}
// Shared by the four RSA entries, which differ only in the name they log and pass to the handler.
// By default no key is looked up: the input comes back as a 128-byte block, so a full block passes
// through unchanged.
uint32_t rsaOp(const char *op, uint32_t h, const KSV_ObjectPath *path, const uint8_t *pub, uint32_t flags,
               const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
    if (uint32_t injected = dev().record(Call{op, {h, num(path), num(pub), flags, num(in), inLen, num(out), num(outLen)},
                                              {pathBytes(path), bytes(pub, pub ? KSV_RSA_PUBLIC_KEY_SIZE : 0),
                                               bytes(in, inLen)}});
        injected)
        return injected;
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    if (dev().rsa) return dev().rsa(op, h, path, pub, flags, in, inLen, out, outLen);
    if (!outLen) return KSV_E_BAD_ARGUMENT;
    // Checked before the size query, so asking for the length with too much input fails as well.
    if (inLen > 128) return KSV_E_BAD_DATA;
    if ((flags & KSV_RSA_LENGTH_ONLY) || !out) {
        *outLen = 128;
        return KSV_OK;
    }
    std::vector<uint8_t> block(128, 0);
    // Right-aligned behind zeros: 3 input bytes land at positions 125 to 127. The guard keeps
    // memcpy from getting a null pointer when the input is empty.
    if (inLen) std::memcpy(block.data() + 128 - inLen, in, inLen);
    return writeOut(block, out, outLen);
}
uint32_t KSV_CALL fPubEnc(uint32_t h, const KSV_ObjectPath *p, const uint8_t *k, uint32_t f, const uint8_t *i,
                          uint32_t il, uint8_t *o, uint32_t *ol) {
    return rsaOp("KSV_PubEnc", h, p, k, f, i, il, o, ol);
}
uint32_t KSV_CALL fPubDec(uint32_t h, const KSV_ObjectPath *p, const uint8_t *k, uint32_t f, const uint8_t *i,
                          uint32_t il, uint8_t *o, uint32_t *ol) {
    return rsaOp("KSV_PubDec", h, p, k, f, i, il, o, ol);
}
uint32_t KSV_CALL fPriEnc(uint32_t h, const KSV_ObjectPath *p, const uint8_t *k, uint32_t f, const uint8_t *i,
                          uint32_t il, uint8_t *o, uint32_t *ol) {
    return rsaOp("KSV_PriEnc", h, p, k, f, i, il, o, ol);
}
uint32_t KSV_CALL fPriDec(uint32_t h, const KSV_ObjectPath *p, const uint8_t *k, uint32_t f, const uint8_t *i,
                          uint32_t il, uint8_t *o, uint32_t *ol) {
    return rsaOp("KSV_PriDec", h, p, k, f, i, il, o, ol);
}
uint32_t KSV_CALL fGenSecKey(uint32_t h, uint32_t capacity, uint32_t flags, uint8_t *key) {
    KSV_LOG("KSV_GenSecKey", {h, capacity, flags, num(key)}, {});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    if (dev().genSecKey) return dev().genSecKey(h, capacity, flags, key);
    if (!key) return KSV_E_BAD_ARGUMENT;
    // A request above the maximum is cut down silently, and the length field written below holds
    // the shortened count. A capacity of 16 within the limit gives 16 counter bytes, zeros in the
    // rest of the key area and a length of 16.
    const uint32_t n = std::min(capacity, KSV_MAX_SECRET_KEY);
    std::memset(key, 0, KSV_SECRET_KEY_SIZE);
    for (uint32_t i = 0; i < n; ++i) key[KSV_SECRET_KEY_BYTES_OFFSET + i] = dev().randomByte++;
    std::memcpy(key + KSV_SECRET_KEY_LENGTH_OFFSET, &n, 4);
    return KSV_OK;
}
uint32_t KSV_CALL fCipherInit(uint32_t h, uint32_t selector, uint32_t r1, const uint8_t *key, const uint8_t *iv,
                              uint32_t r2, uint32_t direction, void **context) {
    // The call carries no IV length, so it is derived from the cipher for the log: 8 bytes for the
    // 3DES selectors, 16 for others, 0 without an IV.
    const uint32_t ivLength = iv ? ((selector == KSV_CIPHER_3DES_2KEY || selector == KSV_CIPHER_3DES_3KEY) ? 8 : 16)
                                 : 0;
    KSV_LOG("KSV_CipherInit", {h, selector, r1, num(key), num(iv), r2, direction, num(context)},
            {bytes(key, key ? KSV_SECRET_KEY_SIZE : 0), bytes(iv, ivLength)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    if (dev().cipherInit) return dev().cipherInit(h, selector, r1, key, iv, r2, direction, context);
    // The context is not allocated here: the caller must supply one of at least
    // KSV_CIPHER_CONTEXT_SIZE bytes, which is then filled with a visible pattern.
    if (!context || !*context) return KSV_E_BAD_ARGUMENT;
    std::memset(*context, 0xC7, KSV_CIPHER_CONTEXT_SIZE);
    return KSV_OK;
}
uint32_t cipherStep(bool final, uint32_t h, void *context, const uint8_t *in, uint32_t inLen, uint8_t *out,
                    uint32_t *outLen) {
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    if (dev().cipher) return dev().cipher(final, h, context, in, inLen, out, outLen);
    // The default cipher returns its input unchanged and keeps nothing between steps, so joining
    // the outputs of all steps gives the original data.
    return writeOut(bytes(in, inLen), out, outLen);
}
uint32_t KSV_CALL fCipherUpdate(uint32_t h, void *context, const uint8_t *in, uint32_t inLen, uint8_t *out,
                                uint32_t *outLen) {
    KSV_LOG("KSV_CipherUpdate", {h, num(context), num(in), inLen, num(out), num(outLen)}, {bytes(in, inLen)});
    return cipherStep(false, h, context, in, inLen, out, outLen);
}
uint32_t KSV_CALL fCipherFinal(uint32_t h, void **context, const uint8_t *in, uint32_t inLen, uint8_t *out,
                               uint32_t *outLen) {
    KSV_LOG("KSV_CipherFinal", {h, num(context), num(in), inLen, num(out), num(outLen)}, {bytes(in, inLen)});
    // Final takes the address of the context pointer, unlike update; it is unwrapped here so that
    // one handler can serve both.
    return cipherStep(true, h, context ? *context : nullptr, in, inLen, out, outLen);
}
uint32_t KSV_CALL fReadData(uint32_t h, const KSV_ObjectPath *path, uint8_t *buf, uint32_t *len) {
    KSV_LOG("KSV_ReadData", {h, num(path), num(buf), num(len), len ? *len : 0u}, {pathBytes(path)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    if (dev().readData) return dev().readData(h, path, buf, len);
    const auto found = dev().dataObjects.find(keyOf(*path));
    if (found == dev().dataObjects.end()) return KSV_E_FILE_NOT_FOUND;
    return writeOut(found->second, buf, len);
}
uint32_t KSV_CALL fWriteData(uint32_t h, const KSV_ObjectPath *path, const uint8_t *data, uint32_t len,
                             uint32_t flags, uint32_t access) {
    KSV_LOG("KSV_WriteData", {h, num(path), num(data), len, flags, access}, {pathBytes(path), bytes(data, len)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    if (dev().writeData) return dev().writeData(h, path, data, len, flags, access);
    // Replaces the whole object or creates it; fWriteDataEx instead changes part of an object that
    // must already exist.
    dev().dataObjects[keyOf(*path)] = bytes(data, len);
    return KSV_OK;
}
uint32_t KSV_CALL fReadDataEx(uint32_t h, const KSV_ObjectPath *path, uint32_t offset, uint8_t *buf,
                              uint32_t *len) {
    KSV_LOG("KSV_ReadDataEx", {h, num(path), offset, num(buf), num(len), len ? *len : 0u}, {pathBytes(path)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    if (dev().readDataEx) return dev().readDataEx(h, path, offset, buf, len);
    const auto found = dev().dataObjects.find(keyOf(*path));
    if (found == dev().dataObjects.end()) return KSV_E_FILE_NOT_FOUND;
    if (!buf || !len) return KSV_E_BAD_ARGUMENT;
    // Added in 64 bits, because in 32 bits a large offset could wrap round and pass. A read past
    // the end is refused, not shortened: 10 bytes at offset 4 of a 12-byte object fail.
    if (uint64_t{offset} + *len > found->second.size()) return KSV_E_BAD_ARGUMENT;
    std::copy_n(found->second.begin() + offset, *len, buf);
    return KSV_OK;
}
uint32_t KSV_CALL fWriteDataEx(uint32_t h, const KSV_ObjectPath *path, uint32_t offset, const uint8_t *data,
                               uint32_t len) {
    KSV_LOG("KSV_WriteDataEx", {h, num(path), offset, num(data), len}, {pathBytes(path), bytes(data, len)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    if (dev().writeDataEx) return dev().writeDataEx(h, path, offset, data, len);
    const auto found = dev().dataObjects.find(keyOf(*path));
    if (found == dev().dataObjects.end()) return KSV_E_FILE_NOT_FOUND;
    // A write past the end grows the object, and any gap is zero: 2 bytes at offset 6 of a 4-byte
    // object make it 8 long, with bytes 4 and 5 zero.
    if (found->second.size() < uint64_t{offset} + len) found->second.resize(offset + len);
    std::copy_n(data, len, found->second.begin() + offset);
    return KSV_OK;
}
uint32_t KSV_CALL fDelData(uint32_t h, const KSV_ObjectPath *path, uint32_t flags) {
    KSV_LOG("KSV_DelData", {h, num(path), flags}, {pathBytes(path)});
    if (!isConnected(h)) return KSV_E_BAD_HANDLE;
    return dev().dataObjects.erase(keyOf(*path)) ? KSV_OK : KSV_E_FILE_NOT_FOUND;
}

#define KESTRUNE_FAKE_SLOT(name, slot, parameters) .slot = f##name,
// KSV_OPERATIONS expands to one initializer per operation, binding each slot to the function named
// f plus the operation. An operation added to that list therefore needs such a function here, or
// this does not compile.
constexpr device::DeviceTable kFakeTable{KSV_OPERATIONS(KESTRUNE_FAKE_SLOT)};
#undef KESTRUNE_FAKE_SLOT

}  // namespace

// The key is the raw bytes of the whole path, so two paths with the same id but different levels
// are different objects. pathOf turns it back.
PathKey keyOf(const KSV_ObjectPath &path) {
    PathKey key{};
    std::memcpy(key.data(), &path, sizeof path);
    return key;
}

KSV_ObjectPath pathOf(const PathKey &key) {
    KSV_ObjectPath path{};
    std::memcpy(&path, key.data(), sizeof path);
    return path;
}

KSV_ObjectPath makePath(std::initializer_list<uint8_t> idBytes, uint32_t level) {
    KSV_ObjectPath path{};
    // At most 16 id bytes are taken, and those not given stay zero, which matters because keyOf
    // compares them too.
    std::copy_n(idBytes.begin(), std::min<size_t>(idBytes.size(), 16), path.idBytes);
    path.level = level;
    return path;
}

FakeDevice::FakeDevice() {
    // Thrown before anything is changed, so the FakeDevice already alive stays installed.
    if (gCurrent) throw std::logic_error("only one FakeDevice at a time");
    gCurrent = this;
    device::installTable(&kFakeTable);
}

FakeDevice::~FakeDevice() {
    // The table goes first, since its functions need gCurrent.
    device::installTable(nullptr);
    gCurrent = nullptr;
}

FakeDevice *FakeDevice::current() { return gCurrent; }

KSV_ObjectPath FakeDevice::keyPath(uint32_t number, uint32_t kind) {
    // The low four bits of `kind` choose the half, and the bits from 16 up give the fourth id
    // byte: number 5 with kind 0x00010002 gives 01 05 12 01.
    const bool isPublic = (kind & 0xFu) == 2;
    return makePath({0x01, static_cast<uint8_t>(number), static_cast<uint8_t>(isPublic ? 0x12 : 0x11),
                     static_cast<uint8_t>(kind >> 16)});
}

uint32_t FakeDevice::record(Call call) {
    const int seen = ++seen_[call.op];
    uint32_t injected = 0;
    for (const Failure &failure : failures_) {
        // There is no break, so of several matching failures the one armed last wins; a status of
        // 0 there lets the call through.
        if (failure.op == call.op && (failure.nth == 0 || failure.nth == seen)) injected = failure.status;
    }
    // Must follow the loop, because the move leaves call.op unspecified. Failed calls are logged
    // too.
    calls.push_back(std::move(call));
    return injected;
}

// An nth of 0 is stored as it is and hits each later call of `op`. Otherwise, after 3 calls seen,
// an nth of 1 is stored as 4, the absolute count that record compares with.
void FakeDevice::failOn(const std::string &op, uint32_t status, int nth) {
    // nth counts from the calls of `op` already seen, so a test can arm a
    // failure after a setup phase.
    failures_.push_back({op, status, nth == 0 ? 0 : seen_[op] + nth});
}

std::vector<std::string> FakeDevice::ops() const {
    std::vector<std::string> names;
    names.reserve(calls.size());
    for (const Call &call : calls) names.push_back(call.op);
    return names;
}

size_t FakeDevice::count(const std::string &op) const {
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const Call &c) { return c.op == op; }));
}

std::vector<Call> FakeDevice::callsOf(const std::string &op) const {
    std::vector<Call> found;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(found), [&](const Call &c) { return c.op == op; });
    return found;
}

}  // namespace kestrune::testing
