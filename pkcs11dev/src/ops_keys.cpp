// RSA key objects and the RSA operations. Both halves of a pair carry the
// same CKA_ID (the private half's first four path bytes) and a CKA_LABEL of
// their own path; private keys are sensitive and never leave the token.
#include "rsa_keys.h"

#include <algorithm>
#include <cstring>

namespace ksvp11 {
namespace {

constexpr CK_BYTE kExponent65537[] = {0x01, 0x00, 0x01};
constexpr size_t kMinModulusBytes = 512 / 8;
constexpr size_t kMaxModulusBytes = KSV_RSA_MODULUS_FIELD_SIZE;

// A half's key objects; `privateCopy` narrows the match to one copy.
Template keyMatch(const KeyPath &key, bool isPublic, std::optional<bool> privateCopy) {
    const Bytes id = keyPairId(key);
    Template match;
    match.addUlong(CKA_CLASS, isPublic ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY)
        .addUlong(CKA_KEY_TYPE, CKK_RSA)
        .add(CKA_ID, id.data(), id.size());
    if (privateCopy) match.addBool(CKA_PRIVATE, *privateCopy);
    return match;
}

// The private half is always a private object (one that any session could
// make is not ours); the public half is the copy this session reads.
uint32_t findKey(DeviceState &state, CK_SESSION_HANDLE session, const KeyPath &key, bool isPublic,
                 std::optional<CK_OBJECT_HANDLE> &found) {
    bool privateCopy = true;
    if (isPublic) {
        if (const uint32_t status = readsPrivateCopies(state, session, privateCopy); status != KSV_OK) return status;
    }
    Template match = keyMatch(key, isPublic, privateCopy);
    return findObject(state, session, match, found);
}

// Every key object of a half, whichever copy and whoever made it.
uint32_t allKeyObjects(DeviceState &state, CK_SESSION_HANDLE session, const KeyPath &key, bool isPublic,
                       std::vector<CK_OBJECT_HANDLE> &found) {
    Template match = keyMatch(key, isPublic, std::nullopt);
    return findObjects(state, session, match, found);
}

// Turns the existence flag into a status. A failed lookup keeps its own status, so it is not
// mistaken for a container that does not exist.
uint32_t requireContainer(DeviceState &state, CK_SESSION_HANDLE session, uint32_t number) {
    bool exists = false;
    if (const uint32_t status = containerExists(state, session, number, exists); status != KSV_OK) return status;
    return exists ? KSV_OK : KSV_E_NO_CONTAINER;
}

// The common start of every change of a key object: a user login and the
// container the path names.
uint32_t startKeyChange(DeviceState &state, CK_SESSION_HANDLE session, const KeyPath &key) {
    state.privateKeys.clear();
    if (const uint32_t status = requireUserChange(state, session); status != KSV_OK) return status;
    return requireContainer(state, session, key.number);
}

uint32_t readModulus(DeviceState &state, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, Bytes &modulus) {
    // One call with room for the largest modulus: signing reads this each time.
    uint8_t buffer[kMaxModulusBytes * 2];
    CK_ATTRIBUTE attribute{CKA_MODULUS, buffer, sizeof buffer};
    if (const CK_RV rv = state.p11->C_GetAttributeValue(session, object, &attribute, 1); rv != CKR_OK)
        return statusFromCkr(rv);
    if (attribute.ulValueLen > sizeof buffer)
        return refuseModuleAnswer("C_GetAttributeValue", "a modulus longer than the buffer it was given");
    modulus = trimmed(buffer, attribute.ulValueLen);
    return KSV_OK;
}

// On failure the modulus may already be filled in while the exponent is not, so `numbers` is
// usable only after KSV_OK.
uint32_t readPublicNumbers(DeviceState &state, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                           PublicNumbers &numbers) {
    if (const uint32_t status = readModulus(state, session, object, numbers.modulus); status != KSV_OK) return status;
    SecretBytes exponent;
    if (const uint32_t status = readAttribute(state, session, object, CKA_PUBLIC_EXPONENT, exponent);
        status != KSV_OK)
        return status;
    numbers.exponent = trimmed(exponent.data(), exponent.size());
    return KSV_OK;
}

// The public half of `key` as this session may use it. Where the private
// half can be seen (the user is logged in), the public half is used only if
// its modulus is the private half's.
uint32_t usablePublicHalf(DeviceState &state, CK_SESSION_HANDLE session, const KeyPath &key, PublicNumbers &numbers) {
    std::optional<CK_OBJECT_HANDLE> object;
    if (const uint32_t status = findKey(state, session, key, true, object); status != KSV_OK) return status;
    if (!object) return KSV_E_FILE_NOT_FOUND;
    if (const uint32_t status = readPublicNumbers(state, session, *object, numbers); status != KSV_OK) return status;
    std::optional<CK_OBJECT_HANDLE> privateHalf;
    if (const uint32_t status = findKey(state, session, key, false, privateHalf); status != KSV_OK) return status;
    if (!privateHalf) return KSV_OK;
    Bytes modulus;
    if (const uint32_t status = readModulus(state, session, *privateHalf, modulus); status != KSV_OK) return status;
    if (modulus != numbers.modulus) {
        reportOnce("libksv_pkcs11: a public key does not match its private key; refused");
        return KSV_E_STORE;
    }
    return KSV_OK;
}

Template publicKeyTemplate(const KeyPath &key, bool privateCopy);

// Both copies of a public half: the private one, which a logged-in session
// reads, first.
uint32_t createPublicHalf(DeviceState &state, CK_SESSION_HANDLE session, const KeyPath &key,
                          const PublicNumbers &numbers, bool publicCopyToo) {
    for (const bool privateCopy : {true, false}) {
        if (!privateCopy && !publicCopyToo) break;
        Template attributes = publicKeyTemplate(key, privateCopy);
        attributes.add(CKA_MODULUS, numbers.modulus.data(), numbers.modulus.size())
            .add(CKA_PUBLIC_EXPONENT, numbers.exponent.data(), numbers.exponent.size());
        CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
        if (const uint32_t status = createObject(state, session, attributes, created); status != KSV_OK) return status;
    }
    return KSV_OK;
}

// Removes the objects a new half replaces, once the new one stands.
void destroyReplaced(DeviceState &state, CK_SESSION_HANDLE session, const std::vector<CK_OBJECT_HANDLE> &old) {
    for (const CK_OBJECT_HANDLE object : old) (void)destroyObject(state, session, object);
}

// A private key is hidden from a session without the user's login; its
// public marker (a data object at the private half's label) lets anyone see
// that it exists, as KSV_GetObjInfo answers without a login.
uint32_t writePrivateMarker(DeviceState &state, CK_SESSION_HANDLE session, const KeyPath &key) {
    static constexpr uint8_t kMark = 1;
    return putDataObject(state, session, keyLabel(keyObjectPath(keyHalf(key, false))), &kMark, sizeof kMark);
}

Template publicKeyTemplate(const KeyPath &key, bool privateCopy) {
    const Bytes id = keyPairId(key);
    Template attributes;
    attributes.addUlong(CKA_CLASS, CKO_PUBLIC_KEY)
        .addUlong(CKA_KEY_TYPE, CKK_RSA)
        .addBool(CKA_TOKEN, true)
        .addBool(CKA_PRIVATE, privateCopy)
        .add(CKA_ID, id.data(), id.size())
        .addText(CKA_LABEL, keyLabel(keyObjectPath(keyHalf(key, true))))
        .addBool(CKA_ENCRYPT, true)
        .addBool(CKA_VERIFY, true)
        .addBool(CKA_VERIFY_RECOVER, true);
    return attributes;
}

Template privateKeyTemplate(const KeyPath &key) {
    const Bytes id = keyPairId(key);
    Template attributes;
    attributes.addUlong(CKA_CLASS, CKO_PRIVATE_KEY)
        .addUlong(CKA_KEY_TYPE, CKK_RSA)
        .addBool(CKA_TOKEN, true)
        .addBool(CKA_PRIVATE, true)
        .addBool(CKA_SENSITIVE, true)
        .addBool(CKA_EXTRACTABLE, false)
        .add(CKA_ID, id.data(), id.size())
        .addText(CKA_LABEL, keyLabel(keyObjectPath(keyHalf(key, false))))
        .addBool(CKA_SIGN, true)
        .addBool(CKA_DECRYPT, true);
    return attributes;
}

uint32_t deleteKeyHalf(DeviceState &state, uint32_t handle, const KSV_ObjectPath *path, bool isPublic) {
    if (const uint32_t status = checkConnection(state, handle); status != KSV_OK) return status;
    KeyPath key;
    if (const uint32_t status = parseKeyArgument(path, key); status != KSV_OK) return status;
    const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
    state.privateKeys.clear();
    if (const uint32_t status = requireUserChange(state, session); status != KSV_OK) return status;
    std::optional<CK_OBJECT_HANDLE> target;
    if (const uint32_t status = findKey(state, session, key, isPublic, target); status != KSV_OK) return status;
    if (!isPublic) {
        if (const uint32_t status = removePrivateMarker(state, session, key); status != KSV_OK) return status;
    }
    if (target) return destroyKeyHalf(state, session, keyHalf(key, isPublic));
    // That half is gone already: done while the other half remains, so a
    // pair that lost one half can still be destroyed through its records.
    std::optional<CK_OBJECT_HANDLE> other;
    if (const uint32_t status = findKey(state, session, key, !isPublic, other); status != KSV_OK) return status;
    return other ? KSV_OK : KSV_E_FILE_NOT_FOUND;
}

uint32_t publicCall(DeviceState &state, RsaOperation operation, uint32_t handle, const KSV_ObjectPath *path,
                    const uint8_t *publicKey, uint32_t flags, const uint8_t *in, uint32_t inLen, uint8_t *out,
                    uint32_t *outLen) {
    PublicNumbers numbers;
    if (path) {
        KeyPath key;
        if (const uint32_t status = parseKeyArgument(path, key); status != KSV_OK) return status;
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        if (const uint32_t status = usablePublicHalf(state, session, key, numbers); status != KSV_OK) return status;
    } else if (publicKey) {
        if (const uint32_t status = publicNumbersFromDevice(publicKey, numbers); status != KSV_OK) return status;
    } else {
        return KSV_E_BAD_ARGUMENT;
    }
    const auto modulusBytes = static_cast<uint32_t>(numbers.modulus.size());
    const bool lengthOnly = (flags & KSV_RSA_LENGTH_ONLY) != 0 || out == nullptr;
    const bool encrypt = operation == RsaOperation::PublicEncrypt;
    if (encrypt && lengthOnly) {
        *outLen = modulusBytes;
        return KSV_OK;
    }
    if (encrypt && *outLen < modulusBytes) return KSV_E_BUFFER_TOO_SMALL;
    SecretBytes result;
    if (const uint32_t status = publicRsa(encrypt, numbers, in, inLen, result); status != KSV_OK) return status;
    return writeResult(result.data(), static_cast<uint32_t>(result.size()), lengthOnly ? nullptr : out, outLen);
}

// A private key found before, if any.
bool cachedPrivateKey(DeviceState &state, const KeyPath &key, CachedKey &out) {
    std::lock_guard lock(state.privateKeysMutex);
    const auto cached = state.privateKeys.find(keyPairSlot(key));
    if (cached == state.privateKeys.end()) return false;
    out = cached->second;
    return true;
}

bool isPrivateObject(DeviceState &state, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    SecretBytes value;
    return readAttribute(state, session, object, CKA_PRIVATE, value) == KSV_OK && value.size() == sizeof(CK_BBOOL) &&
           value[0] == CK_TRUE;
}

// The private key of `key`'s pair: from the cache, else found (and cached
// if it is a private object, which the module uses only under the user's
// login). Signers read the cache side by side; only an operation holding
// the lock alone empties it, so what is found here is still the token's key.
uint32_t privateKey(DeviceState &state, CK_SESSION_HANDLE session, const KeyPath &key, CachedKey &out) {
    if (cachedPrivateKey(state, key, out)) return KSV_OK;
    std::optional<CK_OBJECT_HANDLE> object;
    if (const uint32_t status = findKey(state, session, key, false, object); status != KSV_OK) return status;
    if (!object) return KSV_E_FILE_NOT_FOUND;
    Bytes modulus;
    if (const uint32_t status = readModulus(state, session, *object, modulus); status != KSV_OK) return status;
    // The lengths below are worked out from it: keys here are 512 to 2048 bits.
    if (modulus.size() < kMinModulusBytes || modulus.size() > kMaxModulusBytes)
        return refuseModuleAnswer("C_GetAttributeValue", "a private key modulus of a size no key here has");
    out = CachedKey{*object, static_cast<uint32_t>(modulus.size())};
    if (!isPrivateObject(state, session, *object)) return KSV_OK;
    std::lock_guard lock(state.privateKeysMutex);
    state.privateKeys[keyPairSlot(key)] = out;
    return KSV_OK;
}

// Forgets a cached handle the module no longer knows, unless another
// thread has cached a fresh one meanwhile.
void forgetStaleKey(DeviceState &state, const KeyPath &key, CK_OBJECT_HANDLE stale) {
    std::lock_guard lock(state.privateKeysMutex);
    if (const auto cached = state.privateKeys.find(keyPairSlot(key));
        cached != state.privateKeys.end() && cached->second.handle == stale)
        state.privateKeys.erase(cached);
}

// Only these two codes lead to a second lookup. Any other result, success included, ends the loop
// in startPrivateOperation.
bool staleHandle(CK_RV rv) { return rv == CKR_OBJECT_HANDLE_INVALID || rv == CKR_KEY_HANDLE_INVALID; }

// Starts the operation on the private key; a cached handle that went stale
// is dropped and the key looked up again, once.
uint32_t startPrivateOperation(DeviceState &state, CK_SESSION_HANDLE session, const KeyPath &key, bool sign,
                               CachedKey &used) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = CKR_OK;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (const uint32_t status = privateKey(state, session, key, used); status != KSV_OK) return status;
        rv = sign ? state.p11->C_SignInit(session, &mechanism, used.handle)
                  : state.p11->C_DecryptInit(session, &mechanism, used.handle);
        if (!staleHandle(rv)) break;
        forgetStaleKey(state, key, used.handle);
    }
    return statusFromCkr(rv);
}

// One try of a private-key operation on a session of the pool.
uint32_t privateCallOn(DeviceState &state, PooledSession &pooled, const KeyPath &key, bool encrypt,
                       bool lengthOnly, const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
    const CK_SESSION_HANDLE session = pooled.handle();
    // The user's login is asked of the session before a key is looked up.
    // With a key found before (a private object), the module's own refusal
    // of C_SignInit or C_DecryptInit without the user's login stops the
    // operation as soon as a login ends, and a signature costs no call more;
    // any other answer is given only after the login has been asked.
    CachedKey found;
    bool loginChecked = false;
    const auto answer = [&](uint32_t status) {
        if (!loginChecked) {
            if (const uint32_t login = requireUserLogin(state, session); login != KSV_OK) return login;
        }
        return status;
    };
    if (!cachedPrivateKey(state, key, found)) {
        if (const uint32_t status = requireUserLogin(state, session); status != KSV_OK) return status;
        loginChecked = true;
        if (const uint32_t status = privateKey(state, session, key, found); status != KSV_OK) return status;
    }
    const uint32_t modulusBytes = found.modulusBytes;
    if (encrypt && lengthOnly) {
        if (const uint32_t status = answer(KSV_OK); status != KSV_OK) return status;
        *outLen = modulusBytes;
        return KSV_OK;
    }
    if (encrypt && *outLen < modulusBytes) return answer(KSV_E_BUFFER_TOO_SMALL);
    // The lengths CKM_RSA_PKCS takes, refused here with the software token's status.
    if (encrypt ? inLen > modulusBytes - 11 : inLen != modulusBytes) return answer(KSV_E_BAD_DATA);
    CachedKey used;
    if (const uint32_t status = startPrivateOperation(state, session, key, encrypt, used); status != KSV_OK)
        return answer(status);
    // Room for the key in use: one found afresh may be another length.
    SecretBytes result(used.modulusBytes);
    CK_ULONG resultLen = result.size();
    CK_BYTE *input = const_cast<CK_BYTE *>(in);
    const CK_RV rv = encrypt ? state.p11->C_Sign(session, input, inLen, result.data(), &resultLen)
                             : state.p11->C_Decrypt(session, input, inLen, result.data(), &resultLen);
    if (rv != CKR_OK) {
        // A module that left the operation open would refuse the session's
        // next one: it is not given back.
        pooled.drop();
        return statusFromCkr(rv);
    }
    if (resultLen > result.size())
        return refuseModuleAnswer(encrypt ? "C_Sign" : "C_Decrypt", "more bytes than the buffer it was given holds");
    shrinkTo(result, resultLen);
    return writeResult(result.data(), static_cast<uint32_t>(result.size()), lengthOnly ? nullptr : out, outLen);
}

// A private-key operation, on a session of the pool rather than the
// connection's: threads sharing a connection run side by side. A session the
// module closed is dropped and the operation made once more on a new one.
uint32_t privateCall(DeviceState &state, RsaOperation operation, const KSV_ObjectPath *path, uint32_t flags,
                     const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
    KeyPath key;
    if (const uint32_t status = parseKeyArgument(path, key); status != KSV_OK) return status;
    const bool encrypt = operation == RsaOperation::PrivateEncrypt;
    const bool lengthOnly = (flags & KSV_RSA_LENGTH_ONLY) != 0 || out == nullptr;
    uint32_t status = KSV_OK;
    for (int attempt = 0; attempt < 2; ++attempt) {
        PooledSession session(state);
        status = attempt == 0 ? session.take() : session.open();
        if (status != KSV_OK) return status;
        status = privateCallOn(state, session, key, encrypt, lengthOnly, in, inLen, out, outLen);
        if (!sessionGone(status)) return status;
        session.drop();
        closePooledSessions(state);
    }
    return status;
}

uint32_t rsaCall(RsaOperation operation, uint32_t handle, const KSV_ObjectPath *path, const uint8_t *publicKey,
                 uint32_t flags, const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
    if (isPrivateOperation(operation)) {
        return runShared([&](DeviceState &state) {
            if (const uint32_t status = checkSharedConnection(state, handle); status != KSV_OK) return status;
            if (!outLen || !validBytes(in, inLen)) return KSV_E_BAD_ARGUMENT;
            return privateCall(state, operation, path, flags, in, inLen, out, outLen);
        });
    }
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        if (!outLen || !validBytes(in, inLen)) return KSV_E_BAD_ARGUMENT;
        return publicCall(state, operation, handle, path, publicKey, flags, in, inLen, out, outLen);
    });
}

}  // namespace
}  // namespace ksvp11

using namespace ksvp11;

uint32_t P11Device::genKeyPair(uint32_t handle, const KSV_ObjectPath *privatePath, uint32_t bits, uint32_t) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        KeyPath key;
        if (const uint32_t status = parseKeyPairArguments(privatePath, bits, key); status != KSV_OK) return status;
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        if (const uint32_t status = startKeyChange(state, session, key); status != KSV_OK) return status;
        std::vector<CK_OBJECT_HANDLE> oldPublic;
        std::vector<CK_OBJECT_HANDLE> oldPrivate;
        if (const uint32_t status = allKeyObjects(state, session, key, true, oldPublic); status != KSV_OK) return status;
        if (const uint32_t status = allKeyObjects(state, session, key, false, oldPrivate); status != KSV_OK)
            return status;

        Template publicAttributes = publicKeyTemplate(key, false);
        publicAttributes.addUlong(CKA_MODULUS_BITS, bits).add(CKA_PUBLIC_EXPONENT, kExponent65537,
                                                               sizeof kExponent65537);
        Template privateAttributes = privateKeyTemplate(key);
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE newPublic = CK_INVALID_HANDLE;
        CK_OBJECT_HANDLE newPrivate = CK_INVALID_HANDLE;
        if (const CK_RV rv = state.p11->C_GenerateKeyPair(session, &mechanism, publicAttributes.data(),
                                                          publicAttributes.size(), privateAttributes.data(),
                                                          privateAttributes.size(), &newPublic, &newPrivate);
            rv != CKR_OK)
            return statusFromCkr(rv);
        // The generated public half is the public copy; the private copy
        // is made from its numbers. A failure leaves the old pair in use.
        PublicNumbers numbers;
        uint32_t status = readPublicNumbers(state, session, newPublic, numbers);
        if (status == KSV_OK) status = createPublicHalf(state, session, key, numbers, false);
        if (status != KSV_OK) {
            (void)destroyObject(state, session, newPublic);
            (void)destroyObject(state, session, newPrivate);
            return status;
        }
        destroyReplaced(state, session, oldPublic);
        destroyReplaced(state, session, oldPrivate);
        return writePrivateMarker(state, session, key);
    });
}

uint32_t P11Device::writePub(uint32_t handle, const KSV_ObjectPath *path, const uint8_t *publicKey) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        KeyPath key;
        kestrune::devframe::RsaNumbers record;
        if (const uint32_t status = kestrune::devframe::parsePublicKeyWriteArguments(path, publicKey, key, record);
            status != KSV_OK)
            return status;
        const PublicNumbers numbers = publicNumbersOf(record);
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        if (const uint32_t status = startKeyChange(state, session, key); status != KSV_OK) return status;
        std::vector<CK_OBJECT_HANDLE> old;
        if (const uint32_t status = allKeyObjects(state, session, key, true, old); status != KSV_OK) return status;
        if (const uint32_t status = createPublicHalf(state, session, key, numbers, true); status != KSV_OK)
            return status;
        destroyReplaced(state, session, old);
        return KSV_OK;
    });
}

uint32_t P11Device::readPub(uint32_t handle, const KSV_ObjectPath *path, uint8_t *publicKey) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        KeyPath key;
        if (const uint32_t status = parseKeyRecordArguments(path, publicKey, key); status != KSV_OK) return status;
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        PublicNumbers numbers;
        if (const uint32_t status = usablePublicHalf(state, session, key, numbers); status != KSV_OK) return status;
        uint8_t devicePublic[KSV_RSA_PUBLIC_KEY_SIZE];
        if (const uint32_t status = devicePublicFromNumbers(numbers, devicePublic); status != KSV_OK) return status;
        std::memcpy(publicKey, devicePublic, sizeof devicePublic);
        return KSV_OK;
    });
}

uint32_t P11Device::writePri(uint32_t handle, const KSV_ObjectPath *path, const uint8_t *privateKey) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        KeyPath key;
        if (const uint32_t status = parseKeyRecordArguments(path, privateKey, key); status != KSV_OK) return status;
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        if (const uint32_t status = startKeyChange(state, session, key); status != KSV_OK) return status;
        // The modulus the private half must match: the public half written
        // before, else one the caller gave in the structure.
        std::optional<CK_OBJECT_HANDLE> publicHalf;
        if (const uint32_t status = findKey(state, session, key, true, publicHalf); status != KSV_OK) return status;
        Bytes expected;
        if (publicHalf) {
            if (const uint32_t status = readModulus(state, session, *publicHalf, expected); status != KSV_OK)
                return status;
        }
        PrivateNumbers numbers;
        if (const uint32_t status = privateNumbersFromImport(privateKey, publicHalf ? &expected : nullptr, numbers);
            status != KSV_OK)
            return status;
        std::vector<CK_OBJECT_HANDLE> old;
        if (const uint32_t status = allKeyObjects(state, session, key, false, old); status != KSV_OK) return status;
        Template attributes = privateKeyTemplate(key);
        attributes.add(CKA_MODULUS, numbers.modulus.data(), numbers.modulus.size())
            .add(CKA_PUBLIC_EXPONENT, numbers.exponent.data(), numbers.exponent.size())
            .addSecret(CKA_PRIVATE_EXPONENT, numbers.d.data(), numbers.d.size())
            .addSecret(CKA_PRIME_1, numbers.p.data(), numbers.p.size())
            .addSecret(CKA_PRIME_2, numbers.q.data(), numbers.q.size())
            .addSecret(CKA_EXPONENT_1, numbers.dp.data(), numbers.dp.size())
            .addSecret(CKA_EXPONENT_2, numbers.dq.data(), numbers.dq.size())
            .addSecret(CKA_COEFFICIENT, numbers.qinv.data(), numbers.qinv.size());
        CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
        if (const uint32_t status = createObject(state, session, attributes, created); status != KSV_OK) return status;
        destroyReplaced(state, session, old);
        return writePrivateMarker(state, session, key);
    });
}

uint32_t P11Device::delPubKey(uint32_t handle, const KSV_ObjectPath *path) {
    return runLocked([&](DeviceState &state) { return deleteKeyHalf(state, handle, path, true); });
}

uint32_t P11Device::delPriKey(uint32_t handle, const KSV_ObjectPath *path) {
    return runLocked([&](DeviceState &state) { return deleteKeyHalf(state, handle, path, false); });
}

KESTRUNE_DEVFRAME_RSA_OPERATIONS(P11Device, rsaCall)

namespace ksvp11 {

uint32_t removePrivateMarker(DeviceState &state, CK_SESSION_HANDLE session, const KeyPath &key) {
    return removeDataObject(state, session, keyLabel(keyObjectPath(keyHalf(key, false))));
}

uint32_t privateMarkerExists(DeviceState &state, CK_SESSION_HANDLE session, const KeyPath &key, bool &exists) {
    std::optional<CK_OBJECT_HANDLE> marker;
    if (const uint32_t status = findDataObject(state, session, keyLabel(keyObjectPath(keyHalf(key, false))), marker);
        status != KSV_OK)
        return status;
    exists = marker.has_value();
    return KSV_OK;
}

// Follows the half named by the path's own flag. In a session without a login the token hides
// private keys, so an empty result for that half does not prove absence; privateMarkerExists
// covers that case.
uint32_t findKeyHalf(DeviceState &state, CK_SESSION_HANDLE session, const KeyPath &key,
                     std::optional<CK_OBJECT_HANDLE> &found) {
    return findKey(state, session, key, key.isPublic, found);
}

uint32_t destroyKeyHalf(DeviceState &state, CK_SESSION_HANDLE session, const KeyPath &key) {
    std::vector<CK_OBJECT_HANDLE> objects;
    if (const uint32_t status = allKeyObjects(state, session, key, key.isPublic, objects); status != KSV_OK)
        return status;
    for (const CK_OBJECT_HANDLE object : objects) {
        if (const uint32_t status = destroyObject(state, session, object); status != KSV_OK) return status;
    }
    return KSV_OK;
}

namespace {

// The pair a CKA_ID of ours names (the private half's first four path bytes).
std::optional<KeyPath> keyOfId(const SecretBytes &id) {
    if (id.size() != 4) return std::nullopt;
    KSV_ObjectPath path{};
    std::memcpy(path.idBytes, id.data(), id.size());
    path.level = kestrune::common::kObjectLevel;
    std::optional<KeyPath> key = parseKeyPath(path);
    if (!key || key->isPublic) return std::nullopt;
    return key;
}

uint32_t keyObjectsOfCopy(DeviceState &state, CK_SESSION_HANDLE session, CK_OBJECT_CLASS keyClass, bool privateCopy,
                          std::vector<CK_OBJECT_HANDLE> &objects) {
    Template match;
    match.addUlong(CKA_CLASS, keyClass).addUlong(CKA_KEY_TYPE, CKK_RSA).addBool(CKA_PRIVATE, privateCopy);
    return findObjects(state, session, match, objects);
}

}  // namespace

uint32_t highestKeyNumber(DeviceState &state, CK_SESSION_HANDLE session, uint32_t &highest) {
    highest = 0;
    bool privateCopies = false;
    if (const uint32_t status = readsPrivateCopies(state, session, privateCopies); status != KSV_OK) return status;
    for (const auto &[keyClass, privateCopy] : {std::pair{CKO_PRIVATE_KEY, true}, std::pair{CKO_PUBLIC_KEY, privateCopies}}) {
        std::vector<CK_OBJECT_HANDLE> objects;
        if (const uint32_t status = keyObjectsOfCopy(state, session, keyClass, privateCopy, objects); status != KSV_OK)
            return status;
        for (const CK_OBJECT_HANDLE object : objects) {
            SecretBytes id;
            if (readAttribute(state, session, object, CKA_ID, id) != KSV_OK) continue;
            if (const std::optional<KeyPath> key = keyOfId(id)) highest = std::max(highest, key->number);
        }
    }
    return KSV_OK;
}

uint32_t copyPublicKeyHalves(DeviceState &state, CK_SESSION_HANDLE session) {
    std::vector<CK_OBJECT_HANDLE> objects;
    if (const uint32_t status = keyObjectsOfCopy(state, session, CKO_PUBLIC_KEY, false, objects); status != KSV_OK)
        return status;
    for (const CK_OBJECT_HANDLE object : objects) {
        SecretBytes id;
        if (const uint32_t status = readAttribute(state, session, object, CKA_ID, id); status != KSV_OK) return status;
        std::optional<KeyPath> key = keyOfId(id);
        if (!key) continue;
        key->isPublic = true;
        SecretBytes label;
        if (const uint32_t status = readAttribute(state, session, object, CKA_LABEL, label); status != KSV_OK)
            return status;
        if (std::string(label.begin(), label.end()) != keyLabel(keyObjectPath(*key))) continue;
        std::vector<CK_OBJECT_HANDLE> copies;
        Template match = keyMatch(*key, true, true);
        if (const uint32_t status = findObjects(state, session, match, copies); status != KSV_OK) return status;
        if (!copies.empty()) continue;
        // Copied only if it is its private half's (or the pair has none).
        PublicNumbers numbers;
        if (const uint32_t status = usablePublicHalf(state, session, *key, numbers); status != KSV_OK) {
            if (status == KSV_E_STORE || status == KSV_E_FILE_NOT_FOUND) continue;
            return status;
        }
        if (const uint32_t status = createPublicHalf(state, session, *key, numbers, false); status != KSV_OK)
            return status;
    }
    return KSV_OK;
}

}  // namespace ksvp11
