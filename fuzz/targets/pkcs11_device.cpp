// The PKCS#11 device's operations in front of the fake module, whose every
// answer (return value, count, length, bytes written, its function list)
// may come from the input. The input is two streams: its first two bytes
// (u16 LE) give the length of the driver's part, which picks the operations
// and their arguments; the rest is the module's part, read as the module is
// called. Once the module's part is used up the module answers soundly, so a
// seed of only operations is a run against a well-behaved module.
// What must hold, besides no crash: no write past a capacity the caller gave,
// and no success that reports more bytes than that capacity.
#include "fake_pkcs11.h"
#include "fuzz_input.h"
#include "linked_module.h"

#include <ksv_api.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

using kestrune::fuzz::FakeAnswers;
using kestrune::fuzz::FuzzInput;
using kestrune::fuzz::OutputBuffer;
using kestrune::fuzz::P11Call;

namespace {

// Runs a sequence of KSV_* calls for each input, while a second stream of bytes decides how the
// fake module beneath them answers. Run holds what the steps share, so a step can use the
// connection, containers and key paths that earlier steps left. step() reads a byte to choose an
// operation, and the helpers draw its arguments from the same driver stream. FuzzAnswers is called
// from inside those operations and reads the other stream, so neither side takes bytes meant for
// the other. The answers are installed before KSV_Initialize and removed after KSV_Finalize.
constexpr char kPin[] = "123456";
// Both PINs that pin() can return have six characters, so one length serves either. A PIN of
// another length would need its length passed beside it.
constexpr uint32_t kPinLength = 6;

// Lengths travel separately from the text, so the terminating zero is not counted. Callers also
// use it on "" to pass a non-null pointer with a length of 0.
const uint8_t *bytesOf(const char *text) { return reinterpret_cast<const uint8_t *>(text); }

// The module's part of the input: most bytes keep the sound answer, the
// highest values bend it.
class FuzzAnswers : public FakeAnswers {
public:
    // Keeps a reference, so reads here move the caller's stream forward. The stream must outlive
    // this object.
    explicit FuzzAnswers(FuzzInput &input) : input_(input) {}

    // A first byte below 0xE0 keeps the sound answer, so 32 of the 256 values bend it. The list
    // holds CKR_OK too, which lets a call that failed inside the fake be reported as a success.
    CK_RV result(P11Call, CK_RV honest) override {
        if (input_.empty() || input_.byte() < 0xE0) return honest;
        static constexpr CK_RV kAnswers[] = {CKR_OK,
                                             CKR_GENERAL_ERROR,
                                             CKR_BUFFER_TOO_SMALL,
                                             CKR_OBJECT_HANDLE_INVALID,
                                             CKR_KEY_HANDLE_INVALID,
                                             CKR_SESSION_HANDLE_INVALID,
                                             CKR_PIN_INCORRECT,
                                             CKR_USER_NOT_LOGGED_IN,
                                             CKR_USER_ALREADY_LOGGED_IN,
                                             CKR_DEVICE_REMOVED,
                                             CKR_TOKEN_NOT_PRESENT,
                                             CKR_CRYPTOKI_ALREADY_INITIALIZED,
                                             CKR_ATTRIBUTE_SENSITIVE,
                                             CKR_OPERATION_ACTIVE,
                                             CKR_VENDOR_DEFINED + 0x1234};
        // Values from 0xF0 up take a raw 32-bit code instead of a listed one, which reaches return
        // values that have no name. For example, 0x20 picks from the list and 0xF5 reads four more
        // bytes.
        const uint8_t choice = input_.byte();
        return choice < 0xF0 ? input_.pick(kAnswers) : input_.u32();
    }

    // Bends a reported length by one in either direction, or replaces it. An honest 128 can become
    // 129 or 127, the near misses that a wrong bounds comparison would let through.
    CK_ULONG length(P11Call, CK_ATTRIBUTE_TYPE, CK_ULONG honest) override {
        if (input_.empty() || input_.byte() < 0xE0) return honest;
        switch (input_.byte() % 5) {
        case 0: return honest + 1;
        case 1: return honest - 1;  // from 0: CK_UNAVAILABLE_INFORMATION
        case 2: return input_.length();
        case 3: return CK_UNAVAILABLE_INFORMATION;
        // The cast comes before the shift, so the shift is done in the width of CK_ULONG. The
        // result can exceed 32 bits, which tests code that narrows a length to uint32_t.
        default: return static_cast<CK_ULONG>(input_.u32()) << 32 | input_.u32();
        }
    }

    // Overwrites a run of bytes inside data the fake has already produced, and leaves the rest as
    // it was. A first byte below 0xF0 changes nothing.
    void bytes(P11Call, uint8_t *data, size_t size) override {
        if (input_.empty() || input_.byte() < 0xF0) return;
        // The run is from 1 byte up to 256, cut to the size of the data, so the copy below cannot
        // be longer than its target.
        const std::vector<uint8_t> given = input_.bytes(std::min<size_t>(size, input_.byte() + 1u));
        // The offset's bound is the number of places where the run fits. With size 16 and 4 bytes
        // given the bound is 13, and the last start, 12, ends exactly at 16.
        if (!given.empty()) std::memcpy(data + input_.below(static_cast<uint32_t>(size - given.size() + 1)),
                                        given.data(), given.size());
    }

    // Bends the table of entry points itself, either its version or one pointer, in 8 of the 256
    // values of the first byte.
    void functionList(CK_FUNCTION_LIST &list) override {
        if (input_.empty() || input_.byte() < 0xF8) return;
        const uint8_t target = input_.byte();
        // The low two bits become the major version, so it ranges from 0 to 3: a target of 0xF2
        // gives 2. The pointers stay whole in this case.
        if (target >= 0xF0) {
            list.version.major = static_cast<CK_BYTE>(target & 3);
            return;
        }
        // Counts the macro's expansions below, so a name's place in the list is its number.
        int index = 0;
// Each expansion advances the index, whether or not it clears its pointer. A target of 33 gives 33
// % 32 = 1 and clears the second name, C_Finalize.
#define KESTRUNE_FUZZ_CLEAR_(name) \
    if (index++ == target % 32) list.name = nullptr;
        // There are 32 names here, matching the modulus in the macro. A name added without raising
        // the modulus could not be chosen, and one removed would leave a target that clears
        // nothing.
        KESTRUNE_FUZZ_CLEAR_(C_Initialize) KESTRUNE_FUZZ_CLEAR_(C_Finalize) KESTRUNE_FUZZ_CLEAR_(C_GetSlotList)
        KESTRUNE_FUZZ_CLEAR_(C_GetTokenInfo) KESTRUNE_FUZZ_CLEAR_(C_GetMechanismInfo) KESTRUNE_FUZZ_CLEAR_(C_InitToken)
        KESTRUNE_FUZZ_CLEAR_(C_InitPIN) KESTRUNE_FUZZ_CLEAR_(C_SetPIN) KESTRUNE_FUZZ_CLEAR_(C_OpenSession)
        KESTRUNE_FUZZ_CLEAR_(C_CloseSession) KESTRUNE_FUZZ_CLEAR_(C_CloseAllSessions)
        KESTRUNE_FUZZ_CLEAR_(C_GetSessionInfo) KESTRUNE_FUZZ_CLEAR_(C_Login) KESTRUNE_FUZZ_CLEAR_(C_Logout)
        KESTRUNE_FUZZ_CLEAR_(C_CreateObject) KESTRUNE_FUZZ_CLEAR_(C_DestroyObject)
        KESTRUNE_FUZZ_CLEAR_(C_GetAttributeValue) KESTRUNE_FUZZ_CLEAR_(C_SetAttributeValue)
        KESTRUNE_FUZZ_CLEAR_(C_FindObjectsInit) KESTRUNE_FUZZ_CLEAR_(C_FindObjects)
        KESTRUNE_FUZZ_CLEAR_(C_FindObjectsFinal) KESTRUNE_FUZZ_CLEAR_(C_EncryptInit)
        KESTRUNE_FUZZ_CLEAR_(C_EncryptUpdate) KESTRUNE_FUZZ_CLEAR_(C_EncryptFinal) KESTRUNE_FUZZ_CLEAR_(C_DecryptInit)
        KESTRUNE_FUZZ_CLEAR_(C_Decrypt) KESTRUNE_FUZZ_CLEAR_(C_DecryptUpdate) KESTRUNE_FUZZ_CLEAR_(C_DecryptFinal)
        KESTRUNE_FUZZ_CLEAR_(C_SignInit) KESTRUNE_FUZZ_CLEAR_(C_Sign) KESTRUNE_FUZZ_CLEAR_(C_GenerateKeyPair)
        KESTRUNE_FUZZ_CLEAR_(C_GenerateRandom)
#undef KESTRUNE_FUZZ_CLEAR_
    }

private:
    // The module's stream, not the driver's. When it is empty the overrides return at once and the
    // fake's own answers stand.
    FuzzInput &input_;
};

// What a run has made: the connection, the application, the containers
// created and the key paths asked for.
struct Run {
    // Holds the driver stream by reference, so the loop that calls step() sees when the steps have
    // used it up.
    explicit Run(FuzzInput &driver) : input(driver) {}
    FuzzInput &input;
    uint32_t handle = 0;
    KSV_ObjectPath app{};
    // Numbers are added on creation and stay after a container is destroyed or the device is
    // initialized again. Later steps can therefore name containers that are gone.
    std::vector<uint32_t> containers;
    // Both key paths are zero until step 5 asks for them, so a key operation before that runs on
    // an empty path.
    KSV_ObjectPath privateKey{};
    KSV_ObjectPath publicKey{};
};

// The cap keeps allocations small, whatever length the input names.
uint32_t capacityFrom(FuzzInput &input) { return std::min(input.length(), 4096u); }

// An output of `capacity` bytes or a length query; checks what came back.
void checkOutput(const OutputBuffer &out, uint32_t status, bool query, uint32_t length, const char *what) {
    // The guard is checked whatever the status, since a failed call must not write past the buffer
    // either.
    KESTRUNE_FUZZ_CHECK(out.guardIntact(), what);
    // A length query is left out because its length is the size needed, which may rightly exceed
    // the capacity. A failed call may report a needed size as well.
    if (status == KSV_OK && !query) KESTRUNE_FUZZ_CHECK(length <= out.capacity(), what);
}

// A byte of 0xF0 or more gives the other PIN, so 16 values in 256 try it. Most logins use the
// usual PIN, and the steps behind a login stay reachable.
const uint8_t *pin(FuzzInput &input) { return bytesOf(input.byte() < 0xF0 ? kPin : "654321"); }

// The last id byte takes just four values, so separate write, read and delete steps often meet on
// the same file. A byte of 7 gives 7 % 4 = 3.
KSV_ObjectPath dataPath(FuzzInput &input) {
    KSV_ObjectPath path{};
    path.idBytes[1] = 0x03;
    path.idBytes[2] = 0x15;
    path.idBytes[3] = static_cast<uint8_t>(input.byte() % 4);
    path.level = 4;
    return path;
}

// Gives "c1" to "c4": a byte of 6 makes "c3". With so few names, creating a container that exists
// already is common. The caller passes a length of 2, without the zero.
void containerName(FuzzInput &input, char (&name)[3]) {
    name[0] = 'c';
    name[1] = static_cast<char>('1' + input.byte() % 4);
    name[2] = '\0';
}

// One body for the four RSA directions, so that they share the same input, capacity and query
// choices. The two flags pick the operation and which of the run's key paths it uses.
void rsa(Run &run, bool priv, bool encrypt) {
    FuzzInput &input = run.input;
    const std::vector<uint8_t> in = input.sizedBytes(priv && !encrypt ? 255 : 200);
    const uint32_t capacity = capacityFrom(input);
    // A query passes a null buffer but keeps the capacity in length, so the operation must go by
    // the pointer and not by a zero length.
    const bool query = input.byte() % 4 == 0;
    OutputBuffer out(capacity);
    uint32_t length = capacity;
    const KSV_ObjectPath &path = priv ? run.privateKey : run.publicKey;
    // Empty input still gets a valid pointer, which makes it a zero-length case and not a
    // null-pointer one.
    const uint8_t *data = in.empty() ? bytesOf("") : in.data();
    const auto inLen = static_cast<uint32_t>(in.size());
    uint8_t *buffer = query ? nullptr : out.data();
    uint32_t status = 0;
    if (priv)
        status = encrypt ? KSV_PriEnc(run.handle, &path, nullptr, 0, data, inLen, buffer, &length)
                         : KSV_PriDec(run.handle, &path, nullptr, 0, data, inLen, buffer, &length);
    else
        status = encrypt ? KSV_PubEnc(run.handle, &path, nullptr, 0, data, inLen, buffer, &length)
                         : KSV_PubDec(run.handle, &path, nullptr, 0, data, inLen, buffer, &length);
    checkOutput(out, status, query, length, "an RSA operation wrote past its capacity");
}

void readData(Run &run, bool atOffset) {
    FuzzInput &input = run.input;
    const KSV_ObjectPath path = dataPath(input);
    // The offset is drawn just for the read that takes one, so the same bytes after the path mean
    // different things to the two reads.
    const uint32_t offset = atOffset ? input.length() : 0;
    const uint32_t capacity = capacityFrom(input);
    const bool query = input.byte() % 4 == 0;
    OutputBuffer out(capacity);
    uint32_t length = capacity;
    const uint32_t status = atOffset ? KSV_ReadDataEx(run.handle, &path, offset, query ? nullptr : out.data(), &length)
                                     : KSV_ReadData(run.handle, &path, query ? nullptr : out.data(), &length);
    checkOutput(out, status, query, length, "a data read wrote past its capacity");
}

void cipher(Run &run) {
    FuzzInput &input = run.input;
    uint8_t key[KSV_SECRET_KEY_SIZE] = {};
    // Key length and cipher are drawn separately, so a 16-byte key can meet the three-key cipher
    // and a 24-byte key can meet AES.
    const uint32_t keyLen = input.flag() ? 16 : 24;
    std::memset(key, 0x4B, keyLen);
    // The length is stored inside the key structure, at its own offset, because the call below has
    // no argument for it.
    key[KSV_SECRET_KEY_LENGTH_OFFSET] = static_cast<uint8_t>(keyLen);
    const uint32_t selector = input.flag() ? KSV_CIPHER_AES : KSV_CIPHER_3DES_3KEY;
    const uint32_t direction = input.flag() ? KSV_DIRECTION_ENCRYPT : KSV_DIRECTION_DECRYPT;
    // The context lives in this caller-owned block, so it must stay in scope until the last
    // KSV_CipherFinal. The calls take the pointer's address where they may change it.
    alignas(8) uint8_t memory[KSV_CIPHER_CONTEXT_SIZE] = {};
    void *context = memory;
    if (KSV_CipherInit(run.handle, selector, 0, key, nullptr, 0, direction, &context) != KSV_OK) return;
    // Whole blocks of 16 bytes, from none to three: a byte of 6 gives 32 bytes.
    const std::vector<uint8_t> blocks = input.bytes(size_t{16} * (input.byte() % 4));
    // The output is as large as the input and no larger, so an update that gives out more than it
    // was fed runs into the guard.
    OutputBuffer updated(static_cast<uint32_t>(blocks.size()));
    uint32_t length = updated.capacity();
    const uint32_t status = KSV_CipherUpdate(run.handle, context, blocks.empty() ? bytesOf("") : blocks.data(),
                                             static_cast<uint32_t>(blocks.size()), updated.data(), &length);
    checkOutput(updated, status, false, length, "KSV_CipherUpdate wrote past its capacity");
    const std::vector<uint8_t> last = input.sizedBytes(40);
    const uint32_t capacity = capacityFrom(input);
    OutputBuffer out(capacity);
    length = capacity;
    const uint32_t finalStatus = KSV_CipherFinal(run.handle, &context, last.empty() ? bytesOf("") : last.data(),
                                                 static_cast<uint32_t>(last.size()), out.data(), &length);
    checkOutput(out, finalStatus, false, length, "KSV_CipherFinal wrote past its capacity");
    // Here length holds the size the first call asked for, and the second buffer is made to
    // exactly that size.
    if (finalStatus == KSV_E_BUFFER_TOO_SMALL) {
        // The result waits in the context: take it, so that the context ends.
        OutputBuffer whole(length);
        uint32_t wholeLength = length;
        const uint32_t taken = KSV_CipherFinal(run.handle, &context, nullptr, 0, whole.data(), &wholeLength);
        checkOutput(whole, taken, false, wholeLength, "KSV_CipherFinal wrote past its capacity");
    }
}

void step(Run &run) {
    FuzzInput &input = run.input;
    // Values 0 to 22 name an operation and 23 falls to the default, which reconnects. Statuses are
    // mostly dropped, because a refusal is as valid an outcome as a success.
    switch (input.byte() % 24) {
    case 0: (void)KSV_CreateApp(run.handle, bytesOf("Tarnsley"), 8, pin(input), kPinLength, &run.app, 0); break;
    case 1: (void)KSV_Login(run.handle, &run.app, KSV_PIN_USER, pin(input), kPinLength); break;
    case 2: (void)KSV_Login(run.handle, &run.app, KSV_PIN_ADMIN, pin(input), kPinLength); break;
    case 3: (void)KSV_Logout(run.handle, &run.app, KSV_PIN_USER); break;
    case 4: {
        char name[3];
        containerName(input, name);
        uint32_t number = 0;
        if (KSV_CreateCon(run.handle, &run.app, bytesOf(name), 2, &number) == KSV_OK) run.containers.push_back(number);
        break;
    }
    case 5: {
        // Before any container exists a raw byte serves as the number, so lookups of unknown
        // containers are tried too.
        const uint32_t number = run.containers.empty() ? input.byte() : run.containers[input.byte() % run.containers.size()];
        // The public half is asked for as spec - 1, which relies on each private kind being
        // numbered one above its public kind.
        const uint32_t spec = input.flag() ? KSV_KIND_SIGNATURE_PRIVATE : KSV_KIND_EXCHANGE_PRIVATE;
        (void)KSV_GetConObjPath(run.handle, &run.app, number, spec, &run.privateKey);
        (void)KSV_GetConObjPath(run.handle, &run.app, number, spec - 1, &run.publicKey);
        break;
    }
    case 6: (void)KSV_GenKeyPair(run.handle, &run.privateKey, KSV_RSA_BITS, 0); break;
    case 7: {
        // The call takes no length, so the buffer is exactly one structure long and the guard
        // catches anything beyond it.
        OutputBuffer out(KSV_RSA_PUBLIC_KEY_SIZE);
        (void)KSV_ReadPub(run.handle, &run.publicKey, out.data());
        KESTRUNE_FUZZ_CHECK(out.guardIntact(), "KSV_ReadPub wrote past the structure");
        break;
    }
    case 8: rsa(run, false, true); break;
    case 9: rsa(run, true, true); break;
    case 10: rsa(run, true, false); break;
    case 11: {
        const KSV_ObjectPath path = dataPath(input);
        const std::vector<uint8_t> data = input.sizedBytes(255);
        (void)KSV_WriteData(run.handle, &path, data.empty() ? bytesOf("") : data.data(),
                            static_cast<uint32_t>(data.size()), 1, 1);
        break;
    }
    case 12: readData(run, false); break;
    case 13: readData(run, true); break;
    case 14: {
        const KSV_ObjectPath path = dataPath(input);
        (void)KSV_DelData(run.handle, &path, 0);
        break;
    }
    case 15: cipher(run); break;
    case 16: {
        // Sized to the request, 0 to 255 bytes, with no guard of its own. A write past it is left
        // to the heap checker.
        std::vector<uint8_t> out(input.byte());
        (void)KSV_GenRandom(run.handle, out.empty() ? nullptr : out.data(), static_cast<uint32_t>(out.size()));
        break;
    }
    case 17: {
        uint8_t info[KSV_OBJECT_INFO_SIZE];
        const KSV_ObjectPath path = input.flag() ? run.privateKey : run.publicKey;
        (void)KSV_GetObjInfo(run.handle, &path, info);
        break;
    }
    case 18: {
        const uint32_t capacity = capacityFrom(input);
        OutputBuffer out(capacity);
        uint32_t length = capacity;
        // The first flag picks the application or the device, and for the application a second
        // flag picks parameter 2 or 8.
        const uint32_t status = input.flag()
                                    ? KSV_GetAppParam(run.handle, &run.app, input.flag() ? 2 : 8, out.data(), &length)
                                    : KSV_GetDevParam(run.handle, 6, out.data(), &length);
        checkOutput(out, status, false, length, "a parameter read wrote past its capacity");
        break;
    }
    case 19:
        (void)KSV_InitDev(run.handle, bytesOf(kPin), kPinLength, 0, bytesOf(kPin), kPinLength, 6, bytesOf(kPin),
                          kPinLength, 6, 0);
        break;
    case 20: {
        const uint32_t number = run.containers.empty() ? input.byte() : run.containers[input.byte() % run.containers.size()];
        (void)KSV_DestroyCon(run.handle, &run.app, number, 0);
        break;
    }
    case 21:
        (void)(input.flag() ? KSV_DelPubKey(run.handle, &run.publicKey) : KSV_DelPriKey(run.handle, &run.privateKey));
        break;
    case 22: (void)KSV_ChangePIN(run.handle, &run.app, KSV_PIN_USER, pin(input), kPinLength, pin(input), kPinLength); break;
    default: {
        // A connection ended and another made; now and then the library restarted.
        (void)KSV_Disconnect(run.handle, 0);
        // The restart comes between the disconnect and the new connection, so no connection of
        // this run is meant to cross it.
        if (input.flag()) {
            (void)KSV_Finalize();
            (void)KSV_Initialize(0);
        }
        // Cleared first, so that the ended connection's number is not carried into later steps.
        // The paths and container numbers are kept on purpose across the reconnect.
        run.handle = 0;
        (void)KSV_Connect(KSV_CONNECT_FLAGS, &run.handle);
        break;
    }
    }
}

}  // namespace

// The variables are set or removed once for the process, so settings inherited from the shell do
// not change what an input does.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Any absolute path: the linked module stands in for the file.
    ::setenv("KSV_PKCS11_MODULE", "/fuzz/fake-module.so", 1);
    ::unsetenv("KSV_PKCS11_TOKEN");
    ::unsetenv("KSV_PKCS11_SO_PIN_FILE");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput header(data, size);
    // The length is cut to what follows the two-byte prefix. For 10 input bytes and a prefix of 5
    // the driver gets 5 and the module 3; for inputs under 3 bytes both parts are empty.
    const size_t driverSize = std::min<size_t>(header.byte() | header.byte() << 8, size - std::min<size_t>(size, 2));
    const size_t start = std::min<size_t>(size, 2);
    FuzzInput driver(data + start, driverSize);
    FuzzInput module(data + start + driverSize, size - start - driverSize);
    FuzzAnswers answers(module);

    // The fake token outlives an input, so it is reset here to keep one input's objects from
    // reaching the next.
    kestrune::fuzz::resetFakeToken();
    kestrune::fuzz::setFakeAnswers(&answers);
    // Linked in before KSV_Initialize, and after the answers are installed, so that a bent
    // function list can already be met while the library starts.
    ksvp11::useLinkedModule(kestrune::fuzz::fakeGetFunctionList);
    (void)KSV_Initialize(0);
    Run run(driver);
    // The application path is filled in by hand, so login and container steps have one to name
    // even when step 0 has not run.
    run.app.idBytes[1] = 0x03;
    run.app.level = 2;
    if (KSV_Connect(KSV_CONNECT_FLAGS, &run.handle) == KSV_OK) {
        // The limit of 48 steps bounds the time of a long input. The disconnect below uses the
        // handle as the last step left it.
        for (int i = 0; i < 48 && !driver.empty(); ++i) step(run);
        (void)KSV_Disconnect(run.handle, 0);
    }
    (void)KSV_Finalize();
    // The answers object is local to this function, so the fake must drop its pointer before the
    // return.
    kestrune::fuzz::setFakeAnswers(nullptr);
    return 0;
}
