// The fake module's token and calls. Its crypto is make-believe (a cipher
// that flips bits, a "signature" that is the data padded to the modulus):
// what matters is the shape of every answer, which FakeAnswers may bend.
#include "fake_pkcs11.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace kestrune::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;

// One login state serves the whole token, so a login through one session counts for the others
// too, as PKCS#11 has it.
enum class Login { None, User, Officer };
// What a session has started and not yet ended. Decrypt covers both the update/final pair and the
// one-shot RSA call, since both begin with fakeDecryptInit.
enum class Operation { None, Encrypt, Decrypt, Sign };

// A token object is nothing but its attributes as raw bytes; whether it is private or holds
// secrets is worked out from them on each request, so changing an attribute changes the answer at
// once.
struct Object {
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
    // The pointer goes into the map, so it lasts only until that attribute is erased or the object
    // is destroyed.
    [[nodiscard]] const Bytes *find(CK_ATTRIBUTE_TYPE type) const {
        const auto it = attributes.find(type);
        return it == attributes.end() ? nullptr : &it->second;
    }
    // A value of any width other than CK_ULONG counts as absent and gives `otherwise`. The bytes
    // are copied out because a byte vector's data need not be read through a CK_ULONG pointer.
    [[nodiscard]] CK_ULONG ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG otherwise) const {
        const Bytes *value = find(type);
        if (!value || value->size() != sizeof(CK_ULONG)) return otherwise;
        CK_ULONG out = 0;
        std::memcpy(&out, value->data(), sizeof out);
        return out;
    }
    // A one-byte CKA_PRIVATE decides by itself. Without it the class does: private and secret keys
    // are private, while the rest, including an object with no class (taken as CKO_DATA), is
    // public.
    [[nodiscard]] bool isPrivate() const {
        if (const Bytes *flag = find(CKA_PRIVATE); flag && flag->size() == 1) return (*flag)[0] != 0;
        const CK_ULONG objectClass = ulong(CKA_CLASS, CKO_DATA);
        return objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY;
    }
    // Goes by class and attribute type alone. A private key's modulus and public exponent stay
    // readable, its secret numbers do not; for a secret key only CKA_VALUE is withheld.
    [[nodiscard]] bool isSensitive(CK_ATTRIBUTE_TYPE type) const {
        const CK_ULONG objectClass = ulong(CKA_CLASS, CKO_DATA);
        if (objectClass == CKO_SECRET_KEY) return type == CKA_VALUE;
        if (objectClass != CKO_PRIVATE_KEY) return false;
        return type == CKA_PRIVATE_EXPONENT || type == CKA_PRIME_1 || type == CKA_PRIME_2 || type == CKA_EXPONENT_1 ||
               type == CKA_EXPONENT_2 || type == CKA_COEFFICIENT;
    }
};

// Two independent pieces of state: a search (found, next, finding) and one cryptographic operation
// (operation, key). A search may run while an operation is open, but neither can be started twice
// at once.
struct Session {
    // A snapshot of matching handles taken when the search starts. Objects destroyed afterwards
    // stay listed, and their handles then fail in visibleObject.
    std::vector<CK_OBJECT_HANDLE> found;
    size_t next = 0;
    bool finding = false;
    Operation operation = Operation::None;
    // Kept as a handle, not a pointer, so that each later step looks the key up again and notices
    // that it was destroyed or that the user logged out.
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
};

// Everything the module remembers between calls. Keeping it in one struct lets resetFakeToken
// bring it all back by assigning a fresh one.
struct Token {
    bool initialized = false;  // C_Initialize
    Login login = Login::None;
    std::string soPin = kFakeSoPin;
    std::string userPin = kFakeUserPin;
    // Kept apart from userPin: fakeInitToken clears only this flag, and user logins are then
    // refused until fakeInitPIN sets it again.
    bool userPinSet = true;
    std::map<CK_OBJECT_HANDLE, Object> objects;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    // Both counters start at 1 because 0 is CK_INVALID_HANDLE. They only go up, so a stale handle
    // does not come to name a newer object or session until the token is reset.
    CK_OBJECT_HANDLE nextObject = 1;
    CK_SESSION_HANDLE nextSession = 1;
    // Feeds the modulus pattern in fakeGenerateKeyPair, which is how successive pairs come out
    // different.
    unsigned keysMade = 0;
};

constexpr CK_SLOT_ID kSlot = 1;
FakeAnswers gHonest;
// Never null: setFakeAnswers puts gHonest back when given null, so the calls below use it
// unchecked.
FakeAnswers *gAnswers = &gHonest;
Token gToken;

// Asked last, once the honest status is known and any state has changed. A bent error can
// therefore follow a call that did take effect, such as a login that is reported as failed.
CK_RV answer(P11Call call, CK_RV honest) { return gAnswers->result(call, honest); }
// Reported lengths pass through here, apart from the bytes really written, so the two may differ.
// Note that the attribute comes before the honest length in the FakeAnswers call.
CK_ULONG told(P11Call call, CK_ULONG honest, CK_ATTRIBUTE_TYPE attribute = 0) {
    return gAnswers->length(call, attribute, honest);
}

// Null for an unknown or closed handle. The pointer stays good while other sessions open, since
// map nodes do not move, but not after this one closes.
Session *session(CK_SESSION_HANDLE handle) {
    const auto it = gToken.sessions.find(handle);
    return it == gToken.sessions.end() ? nullptr : &it->second;
}

// The object, if this session may see it.
Object *visibleObject(CK_OBJECT_HANDLE handle) {
    const auto it = gToken.objects.find(handle);
    if (it == gToken.objects.end()) return nullptr;
    // A private object is hidden from the officer as well as from a logged-out caller, and a
    // hidden handle looks the same as one that does not exist.
    if (it->second.isPrivate() && gToken.login != Login::User) return nullptr;
    return &it->second;
}

bool samePin(const std::string &pin, const unsigned char *given, unsigned long len) {
    // Lengths are compared first, so memcmp reads no further than either PIN. A null pointer never
    // matches, not even an empty PIN.
    return given && pin.size() == len && std::memcmp(pin.data(), given, len) == 0;
}

// Copies a caller's template, so nothing keeps pointing into the caller's memory. If a type occurs
// twice the last one wins; a null pValue becomes an empty value; null `attributes` gives an empty
// object whatever the count.
Object objectFrom(const CK_ATTRIBUTE *attributes, unsigned long count) {
    Object object;
    for (unsigned long i = 0; attributes && i < count; ++i) {
        const auto *value = static_cast<const uint8_t *>(attributes[i].pValue);
        object.attributes[attributes[i].type] = value ? Bytes(value, value + attributes[i].ulValueLen) : Bytes();
    }
    return object;
}

CK_OBJECT_HANDLE store(Object object) {
    const CK_OBJECT_HANDLE handle = gToken.nextObject++;
    gToken.objects[handle] = std::move(object);
    return handle;
}

// Writes `size` bytes of output where the caller gave room for them, as
// PKCS#11's length convention says: a length query, a short buffer, or the
// bytes (which the answers may change) and their length.
CK_RV putOutput(P11Call call, const Bytes &output, unsigned char *out, unsigned long *outLen) {
    // Without a place for the length there is no way to answer even a size query, so this comes
    // before the rest.
    if (!outLen) return answer(call, CKR_ARGUMENTS_BAD);
    if (!out) {
        *outLen = told(call, output.size());
        return answer(call, CKR_OK);
    }
    // Checked before anything is copied, so a short buffer is left untouched. With 128 bytes of
    // output and room for 64, the caller is told 128 (unless the answers say otherwise) and gets
    // CKR_BUFFER_TOO_SMALL.
    if (*outLen < output.size()) {
        *outLen = told(call, output.size());
        return answer(call, CKR_BUFFER_TOO_SMALL);
    }
    if (!output.empty()) {
        std::memcpy(out, output.data(), output.size());
        // Comes after the copy, so the answers work on the caller's buffer and get its honest size
        // as the limit.
        gAnswers->bytes(call, out, output.size());
    }
    *outLen = told(call, output.size());
    return answer(call, CKR_OK);
}

CK_RV fakeInitialize(void *) {
    if (gToken.initialized) return answer(P11Call::Initialize, CKR_CRYPTOKI_ALREADY_INITIALIZED);
    gToken.initialized = true;
    return answer(P11Call::Initialize, CKR_OK);
}

CK_RV fakeFinalize(void *) {
    // Sessions and the login end here, but objects and PINs stay, as they would on a real token,
    // and are found again after the next fakeInitialize.
    gToken.initialized = false;
    gToken.sessions.clear();
    gToken.login = Login::None;
    return answer(P11Call::Finalize, CKR_OK);
}

CK_RV fakeGetSlotList(unsigned char, CK_SLOT_ID *slots, unsigned long *count) {
    if (!count) return answer(P11Call::GetSlotList, CKR_ARGUMENTS_BAD);
    // A null `slots` asks only for the count. There is one slot, so room for a single entry is
    // enough.
    if (slots) {
        if (*count < 1) {
            *count = told(P11Call::GetSlotList, 1);
            return answer(P11Call::GetSlotList, CKR_BUFFER_TOO_SMALL);
        }
        slots[0] = kSlot;
        gAnswers->bytes(P11Call::GetSlotList, reinterpret_cast<uint8_t *>(slots), sizeof *slots);
    }
    *count = told(P11Call::GetSlotList, 1);
    return answer(P11Call::GetSlotList, CKR_OK);
}

CK_RV fakeGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO *info) {
    if (slot != kSlot) return answer(P11Call::GetTokenInfo, CKR_SLOT_ID_INVALID);
    if (!info) return answer(P11Call::GetTokenInfo, CKR_ARGUMENTS_BAD);
    // Built in a local and copied out at the end, so the answers bend a complete, zero-initialised
    // structure before the caller sees any of it.
    CK_TOKEN_INFO made{};
    // PKCS#11 labels are padded with blanks and have no terminating zero, hence the fill first and
    // then a copy of strlen bytes without the terminator.
    std::memset(made.label, ' ', sizeof made.label);
    std::memcpy(made.label, kFakeTokenLabel, std::strlen(kFakeTokenLabel));
    // The user PIN flag follows userPinSet, so it disappears after fakeInitToken and returns with
    // fakeInitPIN.
    made.flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | (gToken.userPinSet ? CKF_USER_PIN_INITIALIZED : 0);
    made.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    gAnswers->bytes(P11Call::GetTokenInfo, reinterpret_cast<uint8_t *>(&made), sizeof made);
    *info = made;
    return answer(P11Call::GetTokenInfo, CKR_OK);
}

CK_RV fakeGetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info) {
    if (!info) return answer(P11Call::GetMechanismInfo, CKR_ARGUMENTS_BAD);
    // The mechanisms the token admits to: AES and triple DES in ECB mode, and RSA PKCS#1. Asking
    // for another is how a caller learns that it is absent.
    if (type != CKM_AES_ECB && type != CKM_DES3_ECB && type != CKM_RSA_PKCS)
        return answer(P11Call::GetMechanismInfo, CKR_MECHANISM_INVALID);
    CK_MECHANISM_INFO made{};
    made.flags = CKF_ENCRYPT | CKF_DECRYPT;
    gAnswers->bytes(P11Call::GetMechanismInfo, reinterpret_cast<uint8_t *>(&made), sizeof made);
    *info = made;
    return answer(P11Call::GetMechanismInfo, CKR_OK);
}

CK_RV fakeInitToken(CK_SLOT_ID, unsigned char *pin, unsigned long len, unsigned char *) {
    // Open sessions would be left holding keys and searches on objects about to vanish, so they
    // must be closed first. This is checked before the PIN, so even a wrong PIN gets
    // CKR_SESSION_EXISTS.
    if (!gToken.sessions.empty()) return answer(P11Call::InitToken, CKR_SESSION_EXISTS);
    if (!samePin(gToken.soPin, pin, len)) return answer(P11Call::InitToken, CKR_PIN_INCORRECT);
    // Objects go and the user PIN is no longer usable, while the officer PIN stays. To go on, the
    // officer logs in and calls fakeInitPIN.
    gToken.objects.clear();
    gToken.userPinSet = false;
    return answer(P11Call::InitToken, CKR_OK);
}

CK_RV fakeInitPIN(CK_SESSION_HANDLE handle, unsigned char *pin, unsigned long len) {
    if (!session(handle)) return answer(P11Call::InitPIN, CKR_SESSION_HANDLE_INVALID);
    // Only the officer may set the user PIN without knowing the old one; the user's own way is
    // fakeSetPIN.
    if (gToken.login != Login::Officer) return answer(P11Call::InitPIN, CKR_USER_NOT_LOGGED_IN);
    if (!pin) return answer(P11Call::InitPIN, CKR_ARGUMENTS_BAD);
    // Assigned with its length, so a PIN containing zero bytes is kept whole and samePin can match
    // it.
    gToken.userPin.assign(reinterpret_cast<const char *>(pin), len);
    gToken.userPinSet = true;
    return answer(P11Call::InitPIN, CKR_OK);
}

CK_RV fakeSetPIN(CK_SESSION_HANDLE handle, unsigned char *oldPin, unsigned long oldLen, unsigned char *newPin,
                 unsigned long newLen) {
    if (!session(handle)) return answer(P11Call::SetPIN, CKR_SESSION_HANDLE_INVALID);
    // A reference, so that the assign below changes the token's own PIN. The officer changes the
    // officer PIN; in any other login state, logged out included, it is the user PIN.
    std::string &pin = gToken.login == Login::Officer ? gToken.soPin : gToken.userPin;
    if (!samePin(pin, oldPin, oldLen)) return answer(P11Call::SetPIN, CKR_PIN_INCORRECT);
    if (!newPin) return answer(P11Call::SetPIN, CKR_ARGUMENTS_BAD);
    pin.assign(reinterpret_cast<const char *>(newPin), newLen);
    return answer(P11Call::SetPIN, CKR_OK);
}

CK_RV fakeOpenSession(CK_SLOT_ID slot, CK_FLAGS, void *, CK_NOTIFY, CK_SESSION_HANDLE *opened) {
    if (!gToken.initialized) return answer(P11Call::OpenSession, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (slot != kSlot) return answer(P11Call::OpenSession, CKR_SLOT_ID_INVALID);
    if (!opened) return answer(P11Call::OpenSession, CKR_ARGUMENTS_BAD);
    // The requested flags are ignored: fakeGetSessionInfo reports each session as serial and
    // read-write.
    const CK_SESSION_HANDLE handle = gToken.nextSession++;
    gToken.sessions[handle] = Session{};
    *opened = handle;
    return answer(P11Call::OpenSession, CKR_OK);
}

CK_RV fakeCloseSession(CK_SESSION_HANDLE handle) {
    if (gToken.sessions.erase(handle) == 0) return answer(P11Call::CloseSession, CKR_SESSION_HANDLE_INVALID);
    // Closing the last session logs out, as PKCS#11 requires. While another session is open the
    // login stays.
    if (gToken.sessions.empty()) gToken.login = Login::None;
    return answer(P11Call::CloseSession, CKR_OK);
}

CK_RV fakeCloseAllSessions(CK_SLOT_ID) {
    gToken.sessions.clear();
    gToken.login = Login::None;
    return answer(P11Call::CloseAllSessions, CKR_OK);
}

CK_RV fakeGetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO *info) {
    if (!session(handle)) return answer(P11Call::GetSessionInfo, CKR_SESSION_HANDLE_INVALID);
    if (!info) return answer(P11Call::GetSessionInfo, CKR_ARGUMENTS_BAD);
    CK_SESSION_INFO made{};
    made.slotID = kSlot;
    made.flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    // Derived from the token-wide login on each call, so sessions opened before a login report the
    // new state too.
    made.state = gToken.login == Login::User      ? CKS_RW_USER_FUNCTIONS
                 : gToken.login == Login::Officer ? CKS_RW_SO_FUNCTIONS
                                                  : CKS_RW_PUBLIC_SESSION;
    gAnswers->bytes(P11Call::GetSessionInfo, reinterpret_cast<uint8_t *>(&made), sizeof made);
    *info = made;
    return answer(P11Call::GetSessionInfo, CKR_OK);
}

CK_RV fakeLogin(CK_SESSION_HANDLE handle, CK_USER_TYPE user, unsigned char *pin, unsigned long len) {
    if (!session(handle)) return answer(P11Call::Login, CKR_SESSION_HANDLE_INVALID);
    // Tested before the PIN, so a second login is refused even with the right PIN, and changing
    // between user and officer needs a fakeLogout first.
    if (gToken.login != Login::None) return answer(P11Call::Login, CKR_USER_ALREADY_LOGGED_IN);
    if (user == CKU_USER && !gToken.userPinSet) return answer(P11Call::Login, CKR_USER_PIN_NOT_INITIALIZED);
    const bool officer = user == CKU_SO;
    if (!samePin(officer ? gToken.soPin : gToken.userPin, pin, len)) return answer(P11Call::Login, CKR_PIN_INCORRECT);
    gToken.login = officer ? Login::Officer : Login::User;
    return answer(P11Call::Login, CKR_OK);
}

CK_RV fakeLogout(CK_SESSION_HANDLE handle) {
    if (!session(handle)) return answer(P11Call::Logout, CKR_SESSION_HANDLE_INVALID);
    if (gToken.login == Login::None) return answer(P11Call::Logout, CKR_USER_NOT_LOGGED_IN);
    // Sessions stay open, but private objects vanish from view. An operation under way on a
    // private key then fails with CKR_OPERATION_NOT_INITIALIZED, because operationKey no longer
    // finds the key.
    gToken.login = Login::None;
    return answer(P11Call::Logout, CKR_OK);
}

CK_RV fakeCreateObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE *attributes, unsigned long count,
                       CK_OBJECT_HANDLE *created) {
    if (!session(handle)) return answer(P11Call::CreateObject, CKR_SESSION_HANDLE_INVALID);
    if (!created || (!attributes && count)) return answer(P11Call::CreateObject, CKR_ARGUMENTS_BAD);
    Object object = objectFrom(attributes, count);
    // The privacy of the new object is judged from its own template, so a key without CKA_PRIVATE
    // needs a user login while a plain data object does not.
    if (object.isPrivate() && gToken.login != Login::User) return answer(P11Call::CreateObject, CKR_USER_NOT_LOGGED_IN);
    *created = store(std::move(object));
    return answer(P11Call::CreateObject, CKR_OK);
}

CK_RV fakeDestroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object) {
    if (!session(handle)) return answer(P11Call::DestroyObject, CKR_SESSION_HANDLE_INVALID);
    if (!visibleObject(object)) return answer(P11Call::DestroyObject, CKR_OBJECT_HANDLE_INVALID);
    gToken.objects.erase(object);
    return answer(P11Call::DestroyObject, CKR_OK);
}

CK_RV fakeGetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE handleOfObject, CK_ATTRIBUTE *attributes,
                            unsigned long count) {
    if (!session(handle)) return answer(P11Call::GetAttributeValue, CKR_SESSION_HANDLE_INVALID);
    const Object *object = visibleObject(handleOfObject);
    if (!object) return answer(P11Call::GetAttributeValue, CKR_OBJECT_HANDLE_INVALID);
    if (!attributes && count) return answer(P11Call::GetAttributeValue, CKR_ARGUMENTS_BAD);
    CK_RV rv = CKR_OK;
    // One bad attribute does not stop the loop: the others are still filled in, and the status is
    // that of the last failure. Asking for a private key's modulus and private exponent gives the
    // modulus, an unavailable length for the exponent, and CKR_ATTRIBUTE_SENSITIVE.
    for (unsigned long i = 0; i < count; ++i) {
        CK_ATTRIBUTE &attribute = attributes[i];
        const Bytes *value = object->find(attribute.type);
        // Missing and sensitive share the unavailable length and differ only in status. Even a
        // size query does not reveal the length of a sensitive value.
        if (!value || object->isSensitive(attribute.type)) {
            attribute.ulValueLen = told(P11Call::GetAttributeValue, CK_UNAVAILABLE_INFORMATION, attribute.type);
            rv = value ? CKR_ATTRIBUTE_SENSITIVE : CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        // With a null pValue only the length is reported, which is how a caller sizes its buffer
        // before asking again.
        if (attribute.pValue) {
            if (attribute.ulValueLen < value->size()) {
                // Unlike putOutput, a short buffer here gets the unavailable marker and not the
                // needed size, as PKCS#11 says for attributes.
                attribute.ulValueLen = told(P11Call::GetAttributeValue, CK_UNAVAILABLE_INFORMATION, attribute.type);
                rv = CKR_BUFFER_TOO_SMALL;
                continue;
            }
            if (!value->empty()) {
                std::memcpy(attribute.pValue, value->data(), value->size());
                gAnswers->bytes(P11Call::GetAttributeValue, static_cast<uint8_t *>(attribute.pValue), value->size());
            }
        }
        attribute.ulValueLen = told(P11Call::GetAttributeValue, value->size(), attribute.type);
    }
    return answer(P11Call::GetAttributeValue, rv);
}

CK_RV fakeSetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE handleOfObject, CK_ATTRIBUTE *attributes,
                            unsigned long count) {
    if (!session(handle)) return answer(P11Call::SetAttributeValue, CKR_SESSION_HANDLE_INVALID);
    Object *object = visibleObject(handleOfObject);
    if (!object) return answer(P11Call::SetAttributeValue, CKR_OBJECT_HANDLE_INVALID);
    if (!attributes && count) return answer(P11Call::SetAttributeValue, CKR_ARGUMENTS_BAD);
    // Merges: named attributes are added or replaced and the others stay. The loop's reference to
    // a member of the temporary Object keeps that whole Object alive until the loop ends.
    for (auto &[type, value] : objectFrom(attributes, count).attributes) object->attributes[type] = value;
    return answer(P11Call::SetAttributeValue, CKR_OK);
}

CK_RV fakeFindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE *attributes, unsigned long count) {
    Session *open = session(handle);
    if (!open) return answer(P11Call::FindObjectsInit, CKR_SESSION_HANDLE_INVALID);
    if (open->finding) return answer(P11Call::FindObjectsInit, CKR_OPERATION_ACTIVE);
    if (!attributes && count) return answer(P11Call::FindObjectsInit, CKR_ARGUMENTS_BAD);
    const Object match = objectFrom(attributes, count);
    open->found.clear();
    open->next = 0;
    // The map is ordered by handle, so results come in order of creation. An empty template
    // matches every visible object.
    for (const auto &[objectHandle, object] : gToken.objects) {
        if (!visibleObject(objectHandle)) continue;
        bool matches = true;
        for (const auto &[type, value] : match.attributes) {
            const Bytes *held = object.find(type);
            // An attribute the object lacks is a mismatch, and values are compared byte for byte,
            // so a number must have the same width as the stored one.
            matches = matches && held && *held == value;
        }
        if (matches) open->found.push_back(objectHandle);
    }
    // Set only after the result list is complete; from here fakeFindObjects may read it, and a new
    // search is refused until fakeFindObjectsFinal.
    open->finding = true;
    return answer(P11Call::FindObjectsInit, CKR_OK);
}

CK_RV fakeFindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE *objects, unsigned long max, unsigned long *count) {
    Session *open = session(handle);
    if (!open) return answer(P11Call::FindObjects, CKR_SESSION_HANDLE_INVALID);
    if (!open->finding) return answer(P11Call::FindObjects, CKR_OPERATION_NOT_INITIALIZED);
    if (!count || (!objects && max)) return answer(P11Call::FindObjects, CKR_ARGUMENTS_BAD);
    // Gives what is left, up to `max`. With 5 found, next at 3 and max 4, this call gives 2 and
    // the following one gives 0, which tells the caller that the search is done.
    const size_t given = std::min<size_t>(max, open->found.size() - open->next);
    for (size_t i = 0; i < given; ++i) objects[i] = open->found[open->next + i];
    if (given) gAnswers->bytes(P11Call::FindObjects, reinterpret_cast<uint8_t *>(objects), given * sizeof *objects);
    // Moves by the honest number, not by the bent count told to the caller. That keeps next at or
    // below found.size(), so the unsigned subtraction above cannot wrap.
    open->next += given;
    *count = told(P11Call::FindObjects, given);
    return answer(P11Call::FindObjects, CKR_OK);
}

CK_RV fakeFindObjectsFinal(CK_SESSION_HANDLE handle) {
    Session *open = session(handle);
    if (!open) return answer(P11Call::FindObjectsFinal, CKR_SESSION_HANDLE_INVALID);
    if (!open->finding) return answer(P11Call::FindObjectsFinal, CKR_OPERATION_NOT_INITIALIZED);
    open->finding = false;
    return answer(P11Call::FindObjectsFinal, CKR_OK);
}

// Common start of the three init calls. The mechanism must be present, but its contents are not
// read: the later call decides what is done with the data.
CK_RV startOperation(P11Call call, CK_SESSION_HANDLE handle, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key,
                     Operation operation) {
    Session *open = session(handle);
    if (!open) return answer(call, CKR_SESSION_HANDLE_INVALID);
    if (!mechanism) return answer(call, CKR_ARGUMENTS_BAD);
    if (!visibleObject(key)) return answer(call, CKR_KEY_HANDLE_INVALID);
    if (open->operation != Operation::None) return answer(call, CKR_OPERATION_ACTIVE);
    // Changed only when the checks have passed, so a refused start leaves the operation already
    // running as it was.
    open->operation = operation;
    open->key = key;
    return answer(call, CKR_OK);
}

CK_RV fakeEncryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key) {
    return startOperation(P11Call::EncryptInit, handle, mechanism, key, Operation::Encrypt);
}
CK_RV fakeDecryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key) {
    return startOperation(P11Call::DecryptInit, handle, mechanism, key, Operation::Decrypt);
}
CK_RV fakeSignInit(CK_SESSION_HANDLE handle, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key) {
    return startOperation(P11Call::SignInit, handle, mechanism, key, Operation::Sign);
}

// The session's operation, if it is `operation` on a key still there.
const Object *operationKey(CK_SESSION_HANDLE handle, Operation operation, Session *&open) {
    // Also hands the session back through `open`, which may be null when the result is null;
    // callers use it only after a key was found.
    open = session(handle);
    if (!open || open->operation != operation) return nullptr;
    return visibleObject(open->key);
}

CK_RV cipherUpdate(P11Call call, Operation operation, CK_SESSION_HANDLE handle, unsigned char *in,
                   unsigned long inLen, unsigned char *out, unsigned long *outLen) {
    Session *open = nullptr;
    if (!operationKey(handle, operation, open)) return answer(call, CKR_OPERATION_NOT_INITIALIZED);
    if (!in && inLen) return answer(call, CKR_ARGUMENTS_BAD);
    // Works on a copy, so `in` and `out` may be the same buffer and a size query changes nothing.
    Bytes output(in, in + inLen);
    // The same flip serves both directions, as doing it twice restores the byte: 0x41 becomes
    // 0x1B, and 0x1B becomes 0x41 again. Output is as long as input and nothing is held back for a
    // later call.
    for (uint8_t &byte : output) byte ^= 0x5A;
    return putOutput(call, output, out, outLen);
}

CK_RV fakeEncryptUpdate(CK_SESSION_HANDLE handle, unsigned char *in, unsigned long inLen, unsigned char *out,
                        unsigned long *outLen) {
    return cipherUpdate(P11Call::EncryptUpdate, Operation::Encrypt, handle, in, inLen, out, outLen);
}
CK_RV fakeDecryptUpdate(CK_SESSION_HANDLE handle, unsigned char *in, unsigned long inLen, unsigned char *out,
                        unsigned long *outLen) {
    return cipherUpdate(P11Call::DecryptUpdate, Operation::Decrypt, handle, in, inLen, out, outLen);
}

CK_RV cipherFinal(P11Call call, Operation operation, CK_SESSION_HANDLE handle, unsigned char *out,
                  unsigned long *outLen) {
    Session *open = nullptr;
    if (!operationKey(handle, operation, open)) return answer(call, CKR_OPERATION_NOT_INITIALIZED);
    // cipherUpdate has already given out every byte, so the honest final output is empty and no
    // buffer is too short for it.
    const CK_RV rv = putOutput(call, {}, out, outLen);
    // A null `out` is a size query and leaves the operation open for the real call; with a buffer
    // the operation ends, whatever status the answers chose.
    if (out) open->operation = Operation::None;
    return rv;
}

CK_RV fakeEncryptFinal(CK_SESSION_HANDLE handle, unsigned char *out, unsigned long *outLen) {
    return cipherFinal(P11Call::EncryptFinal, Operation::Encrypt, handle, out, outLen);
}
CK_RV fakeDecryptFinal(CK_SESSION_HANDLE handle, unsigned char *out, unsigned long *outLen) {
    return cipherFinal(P11Call::DecryptFinal, Operation::Decrypt, handle, out, outLen);
}

// One-shot RSA: a signature is the data right-aligned in a modulus-sized
// block; a decryption gives the block's last bytes after the 11 of padding.
CK_RV rsaOneShot(P11Call call, Operation operation, CK_SESSION_HANDLE handle, unsigned char *in,
                 unsigned long inLen, unsigned char *out, unsigned long *outLen) {
    Session *open = nullptr;
    const Object *key = operationKey(handle, operation, open);
    if (!key) return answer(call, CKR_OPERATION_NOT_INITIALIZED);
    if (!in && inLen) return answer(call, CKR_ARGUMENTS_BAD);
    const Bytes *modulus = key->find(CKA_MODULUS);
    // A key without a modulus gets size 0, which both branches below refuse.
    const size_t size = modulus ? modulus->size() : 0;
    Bytes output;
    if (operation == Operation::Sign) {
        // The test for less than 11 must come first, or size - 11 would wrap round to a huge
        // limit. A 128-byte modulus takes at most 117 bytes of data.
        if (size < 11 || inLen > size - 11) return answer(call, CKR_DATA_LEN_RANGE);
        output.assign(size, 0x01);
        // With a 128-byte modulus and a 51-byte DigestInfo, 77 bytes of 0x01 remain in front of
        // the data.
        std::copy(in, in + inLen, output.end() - static_cast<ptrdiff_t>(inLen));
    } else {
        if (inLen != size || size < 11) return answer(call, CKR_ENCRYPTED_DATA_LEN_RANGE);
        // Input must be exactly one modulus long, so 128 bytes in always gives 117 out. The 11
        // skipped bytes are not examined.
        output.assign(in + 11, in + inLen);
    }
    const CK_RV rv = putOutput(call, output, out, outLen);
    // A successful size query leaves the operation open, so the caller can ask for the length and
    // then call again with a buffer.
    if (out || rv != CKR_OK) open->operation = Operation::None;
    return rv;
}

CK_RV fakeSign(CK_SESSION_HANDLE handle, unsigned char *in, unsigned long inLen, unsigned char *out,
               unsigned long *outLen) {
    return rsaOneShot(P11Call::Sign, Operation::Sign, handle, in, inLen, out, outLen);
}
CK_RV fakeDecrypt(CK_SESSION_HANDLE handle, unsigned char *in, unsigned long inLen, unsigned char *out,
                  unsigned long *outLen) {
    return rsaOneShot(P11Call::Decrypt, Operation::Decrypt, handle, in, inLen, out, outLen);
}

CK_RV fakeGenerateKeyPair(CK_SESSION_HANDLE handle, CK_MECHANISM *mechanism, CK_ATTRIBUTE *publicTemplate,
                          unsigned long publicCount, CK_ATTRIBUTE *privateTemplate, unsigned long privateCount,
                          CK_OBJECT_HANDLE *publicKey, CK_OBJECT_HANDLE *privateKey) {
    if (!session(handle)) return answer(P11Call::GenerateKeyPair, CKR_SESSION_HANDLE_INVALID);
    if (!mechanism || !publicKey || !privateKey) return answer(P11Call::GenerateKeyPair, CKR_ARGUMENTS_BAD);
    if (gToken.login != Login::User) return answer(P11Call::GenerateKeyPair, CKR_USER_NOT_LOGGED_IN);
    Object publicHalf = objectFrom(publicTemplate, publicCount);
    // Without a CKA_MODULUS_BITS of the right width the pair gets 1024 bits. The range test below
    // also ensures whole bytes and a modulus that is never empty, which front() and back() rely
    // on.
    const CK_ULONG bits = publicHalf.ulong(CKA_MODULUS_BITS, 1024);
    if (bits < 512 || bits > 4096 || bits % 8) return answer(P11Call::GenerateKeyPair, CKR_KEY_SIZE_RANGE);
    // A modulus of the size asked for, odd, with its top bit set, and
    // different for each pair.
    Bytes modulus(bits / 8);
    ++gToken.keysMade;
    // For the first pair byte 0 is 13 (0x0D), which the top bit turns into 0x8D; for the second it
    // is 26 (0x1A), giving 0x9A. The pattern depends only on keysMade, so the same calls after a
    // reset give the same keys.
    for (size_t i = 0; i < modulus.size(); ++i) modulus[i] = static_cast<uint8_t>(i * 7 + size_t{gToken.keysMade} * 13);
    modulus.front() |= 0x80;
    modulus.back() |= 0x01;
    static const Bytes kExponent = {0x01, 0x00, 0x01};
    // The bit count was part of the request; the stored key carries the modulus itself.
    publicHalf.attributes.erase(CKA_MODULUS_BITS);
    publicHalf.attributes[CKA_MODULUS] = modulus;
    // An exponent given in the template is kept; otherwise it is 65537, stored big-endian.
    if (!publicHalf.find(CKA_PUBLIC_EXPONENT)) publicHalf.attributes[CKA_PUBLIC_EXPONENT] = kExponent;
    Object privateHalf = objectFrom(privateTemplate, privateCount);
    privateHalf.attributes[CKA_MODULUS] = modulus;
    // find cannot return null here, as the exponent was filled in above. This must also run before
    // publicHalf is moved into the store.
    privateHalf.attributes[CKA_PUBLIC_EXPONENT] = *publicHalf.find(CKA_PUBLIC_EXPONENT);
    // Nothing computes with these bytes. They make the attribute present, so that reading it from
    // an object of the private key class gives "sensitive" and not "no such attribute".
    privateHalf.attributes[CKA_PRIVATE_EXPONENT] = Bytes(modulus.size(), 0x33);
    *publicKey = store(std::move(publicHalf));
    *privateKey = store(std::move(privateHalf));
    return answer(P11Call::GenerateKeyPair, CKR_OK);
}

CK_RV fakeGenerateRandom(CK_SESSION_HANDLE handle, unsigned char *out, unsigned long len) {
    if (!session(handle)) return answer(P11Call::GenerateRandom, CKR_SESSION_HANDLE_INVALID);
    if (!out && len) return answer(P11Call::GenerateRandom, CKR_ARGUMENTS_BAD);
    // A fixed sequence (7, 38, 69 and so on, modulo 256) that starts afresh with each call, so a
    // run can be repeated exactly.
    for (unsigned long i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7);
    if (len) gAnswers->bytes(P11Call::GenerateRandom, out, len);
    return answer(P11Call::GenerateRandom, CKR_OK);
}

CK_FUNCTION_LIST makeList() {
    // Zero-initialised, so an entry not assigned below stays null. A newly written fake call has
    // to be added here to be reachable through the list.
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_Initialize = fakeInitialize;
    list.C_Finalize = fakeFinalize;
    list.C_GetFunctionList = fakeGetFunctionList;
    list.C_GetSlotList = fakeGetSlotList;
    list.C_GetTokenInfo = fakeGetTokenInfo;
    list.C_GetMechanismInfo = fakeGetMechanismInfo;
    list.C_InitToken = fakeInitToken;
    list.C_InitPIN = fakeInitPIN;
    list.C_SetPIN = fakeSetPIN;
    list.C_OpenSession = fakeOpenSession;
    list.C_CloseSession = fakeCloseSession;
    list.C_CloseAllSessions = fakeCloseAllSessions;
    list.C_GetSessionInfo = fakeGetSessionInfo;
    list.C_Login = fakeLogin;
    list.C_Logout = fakeLogout;
    list.C_CreateObject = fakeCreateObject;
    list.C_DestroyObject = fakeDestroyObject;
    list.C_GetAttributeValue = fakeGetAttributeValue;
    list.C_SetAttributeValue = fakeSetAttributeValue;
    list.C_FindObjectsInit = fakeFindObjectsInit;
    list.C_FindObjects = fakeFindObjects;
    list.C_FindObjectsFinal = fakeFindObjectsFinal;
    list.C_EncryptInit = fakeEncryptInit;
    list.C_EncryptUpdate = fakeEncryptUpdate;
    list.C_EncryptFinal = fakeEncryptFinal;
    list.C_DecryptInit = fakeDecryptInit;
    list.C_Decrypt = fakeDecrypt;
    list.C_DecryptUpdate = fakeDecryptUpdate;
    list.C_DecryptFinal = fakeDecryptFinal;
    list.C_SignInit = fakeSignInit;
    list.C_Sign = fakeSign;
    list.C_GenerateKeyPair = fakeGenerateKeyPair;
    list.C_GenerateRandom = fakeGenerateRandom;
    return list;
}

// Static storage, because callers keep the pointer that fakeGetFunctionList gives them.
CK_FUNCTION_LIST gList{};

}  // namespace

// Only the pointer is kept, so the object must outlive its use here; pass null before destroying
// it.
void setFakeAnswers(FakeAnswers *answers) { gAnswers = answers ? answers : &gHonest; }

// Restores the PINs, handle counters and key count, and drops objects, sessions and the login. The
// chosen answers are not part of the token and stay in place.
void resetFakeToken() { gToken = Token{}; }

CK_RV fakeGetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    // Rebuilt on each call, so entries the answers changed earlier do not linger. Since there is
    // one shared list, pointers handed out before see the new contents too.
    gList = makeList();
    // Lets the answers alter the table itself, for example by clearing an entry, before the caller
    // gets it. The status of this call, unlike the others, does not go through answer().
    gAnswers->functionList(gList);
    *list = &gList;
    return CKR_OK;
}

}  // namespace kestrune::fuzz
