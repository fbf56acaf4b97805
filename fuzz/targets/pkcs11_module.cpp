// The PKCS#11 module's entry points with fuzzer-chosen calls and arguments:
// session handles, user types, PINs, mechanisms, object handles, templates
// and buffer lengths, against the library on the software token linked into
// the target. Each input starts from a freshly formatted token and an
// uninitialized module, so that an input means the same calls whatever ran
// before it. Every output buffer is exactly as large as the length the call
// is given, so a write past it is a heap overflow; a length the module
// reports beyond the capacity it was given on success is a failed check.
//
// Linked statically, the module finds no loaded device library to list the
// containers with: it shows no key objects here, and the key operations
// are driven up to their refusal of the handle.
#include "fuzz_input.h"
#include "soft_token.h"

#include "ck.h"

#include <kestrune.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// Calls a PKCS#11 module through its function list, the way a client does, with at most 24 steps
// per input. Driver::step() picks an entry point, and small helpers build each argument from the
// input, mixing plausible values with arbitrary ones. Handles that the module returns are
// remembered and offered to later steps, which lets a create, a search and a signature act on each
// other. Memory behind the arguments belongs to the Driver and lasts until its final C_Finalize.
// The certificate and key numbers used in templates are made once, before the first input.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

namespace {

using kestrune::fuzz::FuzzInput;
using kestrune::fuzz::OutputBuffer;
using Bytes = std::vector<uint8_t>;

// Counts steps, not module calls: one signing step can make an init, three updates and a final
// call.
constexpr size_t kMaxCalls = 24;
// Limits the output buffers, whatever length the input names, so that memory use stays small.
constexpr size_t kMaxBuffer = 4096;

// Filled by C_GetFunctionList during initialization and shared by all inputs. The Driver reaches
// the module through it alone.
CK_FUNCTION_LIST_PTR gModule = nullptr;

// A certificate and the numbers of an RSA key, made once, so that inputs can
// offer templates the module accepts.
struct Material {
    // DER bytes, left empty if the certificate could not be made. Templates then carry a value of
    // length 0.
    Bytes certificate;
    // The order is fixed by the list of names in makeMaterial(), which fills this array by index.
    std::array<Bytes, 8> keyNumbers;  // n, e, d, p, q, dp, dq, qinv
};
Material gMaterial;

// Gives the number as big-endian bytes without leading zeros, so 65537 becomes the three bytes 01
// 00 01. A number that cannot be read gives an empty result.
Bytes bignumBytes(const EVP_PKEY *key, const char *name) {
    // Starting from null makes OpenSSL allocate the number, so this function owns it and must free
    // it. The clearing form is used because some of these numbers are private.
    BIGNUM *number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1) return {};
    Bytes out(size_t(BN_num_bytes(number)));
    BN_bn2bin(number, out.data());
    BN_clear_free(number);
    return out;
}

// An early return leaves the remaining material empty, and the target still runs. The key numbers
// are stored before the certificate is begun, so a failure there does not lose them.
void makeMaterial() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
    if (!key) return;
    const char *names[] = {OSSL_PKEY_PARAM_RSA_N,          OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
                           OSSL_PKEY_PARAM_RSA_FACTOR1,    OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    for (size_t i = 0; i < gMaterial.keyNumbers.size(); ++i) gMaterial.keyNumbers[i] = bignumBytes(key.get(), names[i]);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    if (!certificate) return;
    // This points into the certificate and is not a copy. Adding the entry changes the subject
    // directly, and there is nothing to free.
    X509_NAME *name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("fuzz"), -1, -1, 0);
    // The issuer is copied from the subject, so it must come after the name entry. Equal names
    // make the certificate self-issued.
    X509_set_issuer_name(certificate.get(), name);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_set_pubkey(certificate.get(), key.get());
    // Signing comes last because the signature covers the fields set above; a change after it
    // would leave the signature wrong.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) return;
    // With a null output the encoder just reports the length, which sizes the buffer for the
    // second call.
    const int length = i2d_X509(certificate.get(), nullptr);
    if (length <= 0) return;
    gMaterial.certificate.resize(size_t(length));
    // The encoder moves the pointer it is given past the bytes written, so it gets a separate
    // variable.
    unsigned char *out = gMaterial.certificate.data();
    i2d_X509(certificate.get(), &out);
}

// One input's calls and what they made: the sessions and objects later
// calls may name, and the bytes their arguments point into.
class Driver {
public:
    // The input is held by reference, so it must outlive the Driver.
    explicit Driver(FuzzInput &input) : in_(input) {}

    void run() {
        for (size_t call = 0; call < kMaxCalls && !in_.empty(); ++call) step();
        // The input ends as it began: the module uninitialized.
        (void)gModule->C_Finalize(nullptr);
    }

private:
    // Half the choices give a session opened earlier, or 1 when there is none. The others give a
    // raw number or the invalid handle. Closed sessions stay in the list until C_Finalize, so
    // stale handles are offered too.
    CK_SESSION_HANDLE session() {
        switch (in_.byte() % 4) {
        case 0: return in_.u32();
        case 1: return CK_INVALID_HANDLE;
        default: return sessions_.empty() ? 1 : sessions_[in_.below(uint32_t(sessions_.size()))];
        }
    }
    CK_OBJECT_HANDLE object() {
        // With no objects known the first test reads no byte. A made-up handle is either any
        // 32-bit number or a small one from 0 to 31.
        if (objects_.empty() || in_.byte() % 4 == 0) return in_.byte() % 4 == 0 ? in_.u32() : in_.byte() % 32;
        return objects_[in_.below(uint32_t(objects_.size()))];
    }
    // Seven values in eight give slot 0, so most calls get past the slot check.
    CK_SLOT_ID slot() { return in_.byte() % 8 == 0 ? in_.u32() : 0; }
    CK_MECHANISM_TYPE mechanismType() {
        static constexpr CK_MECHANISM_TYPE kTypes[] = {
            CKM_RSA_PKCS,        CKM_SHA1_RSA_PKCS,   CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
            CKM_SHA512_RSA_PKCS, CKM_SHA_1,           CKM_MD5,             CKM_RSA_PKCS_KEY_PAIR_GEN,
            CKM_RSA_PKCS_PSS,    CKM_RSA_X_509,       CKM_SHA256,          CKM_RSA_PKCS_OAEP};
        // One value in eight gives an arbitrary type, to try numbers outside the list.
        return in_.byte() % 8 == 0 ? in_.u32() : in_.pick(kTypes);
    }
    // A mechanism, now and then with a parameter, or none at all.
    CK_MECHANISM *mechanism() {
        if (in_.byte() % 16 == 0) return nullptr;
        // There is a single mechanism per Driver, and the returned pointer refers to it. A second
        // call would overwrite the first result, so a step may hold just one at a time.
        mechanism_ = {mechanismType(), nullptr, 0};
        if (in_.byte() % 8 == 0) {
            Bytes &parameter = keep(in_.sizedBytes(16));
            // An empty parameter is passed as null with length 0, so the pointer and the length
            // agree.
            mechanism_.pParameter = parameter.empty() ? nullptr : parameter.data();
            mechanism_.ulParameterLen = parameter.size();
        }
        return &mechanism_;
    }

    // Bytes that live until the input ends.
    Bytes &keep(Bytes bytes) { return kept_.emplace_back(std::move(bytes)); }
    // Copies the value into kept memory, because a template holds a pointer that the module reads
    // after the helper has returned. The size follows T, which is why callers name the type:
    // CK_BBOOL must take one byte.
    template <typename T>
    void *keepValue(T value) {
        Bytes &bytes = keep(Bytes(sizeof value));
        std::memcpy(bytes.data(), &value, sizeof value);
        return bytes.data();
    }

    // A PIN: one of the PINs the token may hold, or any bytes.
    std::pair<CK_UTF8CHAR_PTR, CK_ULONG> pin() {
        // After the format the default PIN applies; the others can become the PIN through
        // C_InitPIN or C_SetPIN and then be tried in a later login.
        static const char *const kPins[] = {"123456", "654321", "999999", "0123456789abcdef"};
        switch (in_.byte() % 8) {
        // A null PIN with a length that may be nonzero, which the module must not read through.
        case 0: return {nullptr, in_.byte()};
        case 1: {
            Bytes &bytes = keep(in_.sizedBytes(20));
            return {bytes.empty() ? nullptr : bytes.data(), bytes.size()};
        }
        default: {
            const char *text = in_.pick(kPins);
            // The PKCS#11 type is not const, hence the cast. The length leaves out the terminating
            // zero, as PINs are counted byte strings.
            return {reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(text)), std::strlen(text)};
        }
        }
    }

    // One attribute value of a template: a number, a flag, bytes, nothing,
    // or a piece of the prepared certificate and key.
    CK_ATTRIBUTE attribute() {
        static constexpr CK_ATTRIBUTE_TYPE kTypes[] = {
            CKA_CLASS,         CKA_LABEL,          CKA_VALUE,        CKA_ID,           CKA_TOKEN,
            CKA_PRIVATE,       CKA_KEY_TYPE,       CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT,
            CKA_MODULUS,       CKA_CERTIFICATE_TYPE, CKA_CERTIFICATE_CATEGORY, CKA_APPLICATION,
            CKA_SENSITIVE,     CKA_EXTRACTABLE,    CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
            CKA_EXPONENT_1,    CKA_EXPONENT_2,     CKA_COEFFICIENT,  CKA_SIGN,         CKA_SUBJECT};
        // Classes, key types and sizes share one list. Several PKCS#11 constants are equal, so 0
        // fills four of the twelve places and is picked most often.
        static constexpr CK_ULONG kNumbers[] = {CKO_DATA, CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY,
                                                CKK_RSA,  CKC_X_509,       1024,            65537,
                                                0,        1,               2,               3};
        // The type is chosen without regard to the value, so a template may pair a modulus size
        // with a certificate. A matching pair is one outcome among many.
        CK_ATTRIBUTE a{in_.byte() % 8 == 0 ? in_.u32() : in_.pick(kTypes), nullptr, 0};
        switch (in_.byte() % 8) {
        // The pointer stays null while the length may be nonzero, a mismatch the module has to
        // handle.
        case 0: a.ulValueLen = in_.byte() % 2 == 0 ? 0 : in_.length(); break;  // no value
        case 1:
        case 2: a.pValue = keepValue<CK_ULONG>(in_.pick(kNumbers)); a.ulValueLen = sizeof(CK_ULONG); break;
        case 3: a.pValue = keepValue<CK_BBOOL>(in_.flag() ? CK_TRUE : CK_FALSE); a.ulValueLen = 1; break;
        case 4: {
            // The material is copied, so whatever happens to an argument cannot alter what later
            // inputs are offered.
            Bytes &bytes = keep(gMaterial.certificate);
            a.pValue = bytes.data();
            a.ulValueLen = bytes.size();
            break;
        }
        case 5: {
            Bytes &bytes = keep(gMaterial.keyNumbers[in_.byte() % gMaterial.keyNumbers.size()]);
            a.pValue = bytes.data();
            a.ulValueLen = bytes.size();
            break;
        }
        default: {
            Bytes &bytes = keep(in_.sizedBytes(80));
            a.pValue = bytes.empty() ? nullptr : bytes.data();
            a.ulValueLen = bytes.size();
            break;
        }
        }
        return a;
    }
    // A template of up to 12 attributes; sometimes null with a count.
    std::pair<CK_ATTRIBUTE_PTR, CK_ULONG> attributes() {
        // A remainder of 13 gives 0 to 12 attributes; a byte of 25 gives 12.
        const size_t count = in_.byte() % 13;
        if (in_.byte() % 16 == 0) return {nullptr, count};
        // The reference stays valid when further templates are added, so a key pair call can hold
        // two at once.
        std::vector<CK_ATTRIBUTE> &list = templates_.emplace_back();
        for (size_t i = 0; i < count; ++i) list.push_back(attribute());
        // The address is taken after the last push_back, because growth moves the array.
        return {list.empty() ? nullptr : list.data(), list.size()};
    }

    // Input bytes for a data argument: any length up to a few blocks.
    std::pair<CK_BYTE_PTR, CK_ULONG> data() {
        // A null pointer with a length from 0 to 255 tests whether the pointer is checked before
        // use.
        if (in_.byte() % 16 == 0) return {nullptr, in_.byte()};
        Bytes &bytes = keep(in_.sizedBytes(255));
        // 128 bytes is the block size of a 1024-bit RSA key. Five bytes are padded with 123 bytes
        // of 0x5A, and 200 bytes are cut to 128.
        if (in_.byte() % 4 == 0) bytes.resize(128, 0x5A);  // one whole block
        return {bytes.empty() ? nullptr : bytes.data(), bytes.size()};
    }

    // An output of exactly the capacity given, or a size query. The module
    // must not report more than it wrote when it says it wrote.
    struct Output {
        // Null here means a size query, and data() then passes a null pointer on to the module.
        std::unique_ptr<OutputBuffer> buffer;
        // Goes in as the capacity and comes back as whatever the module reports.
        CK_ULONG length = 0;
        CK_BYTE_PTR data() { return buffer ? buffer->data() : nullptr; }
    };
    // The capacity is drawn before the choice of a query, so a query often carries a nonzero
    // length beside its null buffer.
    Output output() {
        Output out;
        const uint32_t capacity = std::min<uint32_t>(in_.length(), kMaxBuffer);
        if (in_.byte() % 4 != 0) out.buffer = std::make_unique<OutputBuffer>(capacity);
        out.length = capacity;
        return out;
    }
    // The guard is checked for failed calls as well. The length is compared just on success with a
    // buffer, since a query or CKR_BUFFER_TOO_SMALL may rightly report a size above the capacity.
    static void checkWritten(CK_RV rv, Output &out, CK_ULONG capacity) {
        if (out.buffer) KESTRUNE_FUZZ_CHECK(out.buffer->guardIntact(), "wrote past the output buffer");
        if (rv == CKR_OK && out.buffer)
            KESTRUNE_FUZZ_CHECK(out.length <= capacity, "reported more than the output buffer holds");
    }
    // Runs `call(buffer, &length)` on a fresh output and checks what it did.
    template <typename Call>
    void withOutput(Call &&call) {
        Output out = output();
        // Saved before the call, because the module overwrites the length and the check needs the
        // original.
        const CK_ULONG capacity = out.length;
        const CK_RV rv = call(out.data(), &out.length);
        checkWritten(rv, out, capacity);
    }
    // Sometimes no length pointer at all.
    template <typename Call>
    void withOutputOrNone(Call &&call) {
        // With both pointers null there is no output to check, so the call just has to return.
        if (in_.byte() % 16 == 0) {
            (void)call(nullptr, nullptr);
            return;
        }
        withOutput(call);
    }

    void step() {
        CK_FUNCTION_LIST_PTR p = gModule;
        // Values 0 to 21 have a case of their own; 22 and 23 share the default. No order is
        // forced, so calls before C_Initialize or after C_Finalize are part of the test.
        switch (in_.byte() % 24) {
        case 0: {
            CK_C_INITIALIZE_ARGS args{};
            // The flag is drawn even when the arguments are then not passed, so the byte after it
            // keeps its meaning.
            args.flags = in_.flag() ? CKF_OS_LOCKING_OK : 0;
            (void)p->C_Initialize(in_.byte() % 4 == 0 ? &args : nullptr);
            break;
        }
        // Finalizing ends the sessions, so their handles are dropped. Object handles are kept and
        // may be offered to the module's next life.
        case 1: (void)p->C_Finalize(nullptr); sessions_.clear(); break;
        case 2: {
            // PKCS#11 requires the serial flag, so the last two entries are combinations that a
            // module should refuse.
            static constexpr CK_FLAGS kFlags[] = {CKF_SERIAL_SESSION, CKF_SERIAL_SESSION | CKF_RW_SESSION, 0,
                                                  CKF_RW_SESSION};
            // Arguments are read in order: the order of a call's arguments is not.
            const CK_SLOT_ID s = slot();
            const CK_FLAGS flags = in_.pick(kFlags);
            CK_SESSION_HANDLE made = CK_INVALID_HANDLE;
            if (p->C_OpenSession(s, flags, nullptr, nullptr, in_.byte() % 16 == 0 ? nullptr : &made) == CKR_OK)
                sessions_.push_back(made);
            break;
        }
        // The handle is not taken out of the list, so later steps can use a closed session.
        case 3: (void)p->C_CloseSession(session()); break;
        case 4: (void)p->C_CloseAllSessions(slot()); break;
        case 5: {
            // The two ordinary users appear twice, so they are picked four times in six. The value
            // 7 is not a user type of the standard.
            static constexpr CK_USER_TYPE kUsers[] = {CKU_USER, CKU_SO, CKU_USER, CKU_SO, CKU_CONTEXT_SPECIFIC, 7};
            const CK_SESSION_HANDLE s = session();
            const CK_USER_TYPE user = in_.pick(kUsers);
            const auto [text, length] = pin();
            (void)p->C_Login(s, user, text, length);
            break;
        }
        case 6: (void)p->C_Logout(session()); break;
        case 7: {
            const CK_SLOT_ID s = slot();
            const auto [text, length] = pin();
            // A token label in PKCS#11 is 32 bytes padded with blanks and has no terminating zero,
            // so the buffer is exactly that long.
            Bytes &label = keep(Bytes(32, ' '));
            (void)p->C_InitToken(s, text, length, in_.byte() % 8 == 0 ? nullptr : label.data());
            break;
        }
        case 8: {
            const CK_SESSION_HANDLE s = session();
            const auto [text, length] = pin();
            (void)p->C_InitPIN(s, text, length);
            break;
        }
        case 9: {
            const CK_SESSION_HANDLE s = session();
            // The two PINs are drawn in separate statements, which fixes the order in which they
            // take bytes from the input.
            const auto [oldText, oldLength] = pin();
            const auto [newText, newLength] = pin();
            (void)p->C_SetPIN(s, oldText, oldLength, newText, newLength);
            break;
        }
        case 10: information(); break;
        case 11: find(); break;
        case 12: attributeValues(); break;
        case 13: {
            const CK_SESSION_HANDLE s = session();
            const auto [tmpl, count] = attributes();
            CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
            if (p->C_CreateObject(s, tmpl, count, in_.byte() % 16 == 0 ? nullptr : &made) == CKR_OK)
                objects_.push_back(made);
            break;
        }
        // A destroyed object stays in the list, so using it again or destroying it twice can
        // follow.
        case 14: {
            const CK_SESSION_HANDLE s = session();
            (void)p->C_DestroyObject(s, object());
            break;
        }
        case 15: {
            const CK_SESSION_HANDLE s = session();
            CK_MECHANISM *m = mechanism();
            // Both templates must stay alive until the call, together with the mechanism. They are
            // separate entries in the kept list, so making the second leaves the first in place.
            const auto [publicTemplate, publicCount] = attributes();
            const auto [privateTemplate, privateCount] = attributes();
            CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, priv = CK_INVALID_HANDLE;
            if (p->C_GenerateKeyPair(s, m, publicTemplate, publicCount, privateTemplate, privateCount, &pub, &priv) ==
                CKR_OK) {
                objects_.push_back(pub);
                objects_.push_back(priv);
            }
            break;
        }
        case 16: sign(); break;
        case 17: verify(); break;
        case 18: encryptOrDecrypt(); break;
        case 19: digest(); break;
        case 20: {
            const CK_SESSION_HANDLE s = session();
            // From 0 to 79 bytes, and the buffer has just that size, so even one byte too many
            // reaches the guard.
            const CK_ULONG length = in_.byte() % 80;
            OutputBuffer out{uint32_t(length)};
            (void)p->C_GenerateRandom(s, in_.byte() % 16 == 0 ? nullptr : out.data(), length);
            KESTRUNE_FUZZ_CHECK(out.guardIntact(), "random bytes past the buffer");
            break;
        }
        case 21: {
            const CK_SESSION_HANDLE s = session();
            const auto [seed, length] = data();
            (void)p->C_SeedRandom(s, seed, length);
            (void)p->C_GetFunctionStatus(s);
            (void)p->C_CancelFunction(s);
            break;
        }
        default: {
            // An entry point the module does not offer, as a client may try.
            const CK_SESSION_HANDLE s = session();
            // The copy's handle is not remembered, and neither call's result is looked at.
            CK_OBJECT_HANDLE copy = CK_INVALID_HANDLE;
            const auto [tmpl, count] = attributes();
            (void)p->C_CopyObject(s, object(), tmpl, count, &copy);
            (void)p->C_SetAttributeValue(s, object(), tmpl, count);
            break;
        }
        }
    }

    void information() {
        CK_FUNCTION_LIST_PTR p = gModule;
        // One value in eight passes a null result pointer to whichever query is picked.
        const bool none = in_.byte() % 8 == 0;
        CK_INFO info;
        CK_SLOT_INFO slotInfo;
        CK_TOKEN_INFO tokenInfo;
        CK_SESSION_INFO sessionInfo;
        CK_MECHANISM_INFO mechanismInfo;
        switch (in_.byte() % 7) {
        case 0: (void)p->C_GetInfo(none ? nullptr : &info); break;
        case 1: (void)p->C_GetSlotInfo(slot(), none ? nullptr : &slotInfo); break;
        case 2: (void)p->C_GetTokenInfo(slot(), none ? nullptr : &tokenInfo); break;
        case 3: (void)p->C_GetSessionInfo(session(), none ? nullptr : &sessionInfo); break;
        case 4: {
            const CK_SLOT_ID s = slot();
            (void)p->C_GetMechanismInfo(s, mechanismType(), none ? nullptr : &mechanismInfo);
            break;
        }
        case 5: {
            const CK_SLOT_ID s = slot();
            // The count given is the size of the list, 0 to 11, so the module may not write more
            // entries than that. A count of 0 is sent with a null list, which makes it a size
            // query.
            CK_ULONG count = in_.byte() % 12;
            std::vector<CK_MECHANISM_TYPE> list(count);
            (void)p->C_GetMechanismList(s, none || count == 0 ? nullptr : list.data(), &count);
            break;
        }
        default: {
            CK_ULONG count = in_.byte() % 3;
            std::vector<CK_SLOT_ID> list(count);
            (void)p->C_GetSlotList(in_.flag(), none || count == 0 ? nullptr : list.data(), &count);
            break;
        }
        }
    }

    // Runs a search from start to finish whatever the first call returned, so C_FindObjects is
    // also tried with no search active.
    void find() {
        CK_FUNCTION_LIST_PTR p = gModule;
        const CK_SESSION_HANDLE s = session();
        const auto [tmpl, count] = attributes();
        (void)p->C_FindObjectsInit(s, tmpl, count);
        const CK_ULONG most = in_.byte() % 20;
        std::vector<CK_OBJECT_HANDLE> found(most);
        CK_ULONG got = 0;
        if (p->C_FindObjects(s, most == 0 ? nullptr : found.data(), most, in_.byte() % 16 == 0 ? nullptr : &got) ==
            CKR_OK) {
            // Must hold before the next line, which uses the count as a range into the vector.
            // With a null count pointer it stays 0 and nothing is added.
            KESTRUNE_FUZZ_CHECK(got <= most, "found more objects than asked for");
            objects_.insert(objects_.end(), found.begin(), found.begin() + long(got));
        }
        // Half the searches are left open, so a later step can meet a session whose search is
        // still active.
        if (in_.flag()) (void)p->C_FindObjectsFinal(s);
    }

    // A template of buffers of chosen lengths for C_GetAttributeValue.
    void attributeValues() {
        const CK_SESSION_HANDLE s = session();
        const CK_OBJECT_HANDLE o = object();
        const size_t count = in_.byte() % 8;
        // All three vectors get their full size at once, so no entry moves while the template
        // points at the buffers.
        std::vector<CK_ATTRIBUTE> tmpl(count);
        std::vector<std::unique_ptr<OutputBuffer>> buffers(count);
        std::vector<CK_ULONG> capacities(count);
        for (size_t i = 0; i < count; ++i) {
            // Just the type is used from here; the value pointer and length are replaced below by
            // an output buffer and its capacity.
            tmpl[i] = attribute();
            capacities[i] = std::min<uint32_t>(in_.length(), kMaxBuffer);
            if (in_.byte() % 4 != 0) buffers[i] = std::make_unique<OutputBuffer>(uint32_t(capacities[i]));
            tmpl[i].pValue = buffers[i] ? buffers[i]->data() : nullptr;
            tmpl[i].ulValueLen = capacities[i];
        }
        (void)gModule->C_GetAttributeValue(s, o, in_.byte() % 16 == 0 ? nullptr : tmpl.data(), count);
        // The result code is not consulted, because C_GetAttributeValue can fail for one attribute
        // and still fill others.
        for (size_t i = 0; i < count; ++i) {
            if (!buffers[i]) continue;
            KESTRUNE_FUZZ_CHECK(buffers[i]->guardIntact(), "attribute written past its buffer");
            // CK_UNAVAILABLE_INFORMATION is how PKCS#11 marks an attribute it could not return, so
            // that one large value is allowed.
            KESTRUNE_FUZZ_CHECK(tmpl[i].ulValueLen <= capacities[i] || tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION,
                                "attribute longer than its buffer");
        }
    }

    void sign() {
        CK_FUNCTION_LIST_PTR p = gModule;
        const CK_SESSION_HANDLE s = session();
        // The init is optional, so the calls below may find no operation, or one that an earlier
        // step left open on the session.
        if (in_.flag()) {
            CK_MECHANISM *m = mechanism();
            (void)p->C_SignInit(s, m, object());
        }
        const int parts = in_.byte() % 4;
        for (int i = 0; i < parts; ++i) {
            const auto [part, length] = data();
            (void)p->C_SignUpdate(s, part, length);
        }
        // Either ending can follow the updates, so C_Sign is also called after C_SignUpdate, an
        // order that a client should not use.
        if (in_.flag()) {
            withOutputOrNone([&](CK_BYTE_PTR out, CK_ULONG_PTR length) { return p->C_SignFinal(s, out, length); });
        } else {
            const auto [input, inputLength] = data();
            // The structured bindings are copied into the capture by name, since C++17 does not
            // let a lambda capture them directly.
            withOutputOrNone([&, input = input, inputLength = inputLength](CK_BYTE_PTR out, CK_ULONG_PTR length) {
                return p->C_Sign(s, input, inputLength, out, length);
            });
        }
    }

    void verify() {
        CK_FUNCTION_LIST_PTR p = gModule;
        const CK_SESSION_HANDLE s = session();
        if (in_.flag()) {
            CK_MECHANISM *m = mechanism();
            (void)p->C_VerifyInit(s, m, object());
        }
        const auto [input, inputLength] = data();
        // The 128-byte form of data() gives a signature as long as a 1024-bit key would, which
        // gets past a check of the length alone.
        const auto [signature, signatureLength] = data();
        if (in_.flag()) {
            (void)p->C_VerifyUpdate(s, input, inputLength);
            (void)p->C_VerifyFinal(s, signature, signatureLength);
        } else {
            (void)p->C_Verify(s, input, inputLength, signature, signatureLength);
        }
    }

    void encryptOrDecrypt() {
        CK_FUNCTION_LIST_PTR p = gModule;
        const CK_SESSION_HANDLE s = session();
        const bool encrypt = in_.flag();
        if (in_.flag()) {
            CK_MECHANISM *m = mechanism();
            (void)(encrypt ? p->C_EncryptInit(s, m, object()) : p->C_DecryptInit(s, m, object()));
        }
        // A byte of 5 gives 1 + 2 = 3 calls. They share the same input, but each draws its own
        // buffer, so a query or a short buffer can be followed by a full one on the same
        // operation.
        const int calls = 1 + in_.byte() % 3;  // a query, a short buffer, the call itself
        const auto [input, inputLength] = data();
        for (int i = 0; i < calls; ++i) {
            withOutputOrNone([&, input = input, inputLength = inputLength](CK_BYTE_PTR out, CK_ULONG_PTR length) {
                return encrypt ? p->C_Encrypt(s, input, inputLength, out, length)
                               : p->C_Decrypt(s, input, inputLength, out, length);
            });
        }
    }

    void digest() {
        CK_FUNCTION_LIST_PTR p = gModule;
        const CK_SESSION_HANDLE s = session();
        // Skipped half the time, so updates and finals also run without a digest started in this
        // step.
        if (in_.flag()) (void)p->C_DigestInit(s, mechanism());
        const int parts = in_.byte() % 4;
        for (int i = 0; i < parts; ++i) {
            const auto [part, length] = data();
            (void)p->C_DigestUpdate(s, part, length);
        }
        if (in_.flag()) {
            withOutputOrNone([&](CK_BYTE_PTR out, CK_ULONG_PTR length) { return p->C_DigestFinal(s, out, length); });
        } else {
            const auto [input, inputLength] = data();
            withOutputOrNone([&, input = input, inputLength = inputLength](CK_BYTE_PTR out, CK_ULONG_PTR length) {
                return p->C_Digest(s, input, inputLength, out, length);
            });
        }
    }

    FuzzInput &in_;
    // Handles as the module returned them. Like the objects below, they start empty for each
    // input, since each input has its own Driver.
    std::vector<CK_SESSION_HANDLE> sessions_;
    std::vector<CK_OBJECT_HANDLE> objects_;
    // Deques: what an argument points into stays where it is as more is kept.
    std::deque<Bytes> kept_;
    std::deque<std::vector<CK_ATTRIBUTE>> templates_;
    // A member and not a local, so that the pointer mechanism() returns is still good when the
    // step makes its call.
    CK_MECHANISM mechanism_{};
};

}  // namespace

// The token is set up first, so the device table is in place before the module's function list is
// fetched.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    (void)kestrune::fuzz::useSoftToken();
    makeMaterial();
    (void)C_GetFunctionList(&gModule);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Covers a runner that calls this function without the initialize hook; once the list is
    // there, it is not fetched again.
    if (!gModule) (void)LLVMFuzzerInitialize(nullptr, nullptr);
    KESTRUNE_FUZZ_CHECK(gModule != nullptr, "no function list");
    // A fresh token: both PINs the default, nothing stored, no login.
    (void)TSCA_Logout();
    (void)TSCA_Format(1, 1);
    FuzzInput input(data, size);
    // The Driver lasts until the end of this statement, so its kept memory is still there during
    // the closing C_Finalize.
    Driver(input).run();
    return 0;
}
