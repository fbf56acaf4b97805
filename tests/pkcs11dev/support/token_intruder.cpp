// Another application on the token: a process of its own that opens
// SoftHSM2's module directly, never logs in (unless told to act as an older
// version of the device), and changes the public objects it can reach.
//
//   token_intruder <token label> set-record <label> <u32>     replaces the public record
//   token_intruder <token label> add-record <label> <u32>     adds a second one
//   token_intruder <token label> copy-public-key <from id> <to id>
//                  the public key of one pair (ids in hex) put in place of another's
//   token_intruder <token label> add-key-pair <id>            a pair of its own, both halves public objects
//   token_intruder <token label> drop-private-copies <pin>    logs in and leaves only what an
//                  older version of the device wrote: the public records and key halves
// Exit code 0 when done, 1 with the reason on standard error.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

CK_FUNCTION_LIST *p11 = nullptr;
CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
CK_BBOOL yes = CK_TRUE;
CK_BBOOL no = CK_FALSE;
char application[] = "kestrune";

bool check(CK_RV rv, const char *what) {
    if (rv == CKR_OK) return true;
    std::fprintf(stderr, "token_intruder: %s: CKR 0x%lX\n", what, static_cast<unsigned long>(rv));
    return false;
}

std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE> match) {
    std::vector<CK_OBJECT_HANDLE> found;
    if (!check(p11->C_FindObjectsInit(session, match.data(), match.size()), "C_FindObjectsInit")) return found;
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG count = 0;
    while (p11->C_FindObjects(session, batch, 64, &count) == CKR_OK && count > 0 && count <= 64)
        found.insert(found.end(), batch, batch + count);
    (void)p11->C_FindObjectsFinal(session);
    return found;
}

std::vector<uint8_t> attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE query{type, nullptr, 0};
    if (p11->C_GetAttributeValue(session, object, &query, 1) != CKR_OK || query.ulValueLen > 4096) return {};
    std::vector<uint8_t> value(query.ulValueLen);
    query.pValue = value.data();
    if (p11->C_GetAttributeValue(session, object, &query, 1) != CKR_OK) return {};
    return value;
}

std::vector<uint8_t> fromHex(const std::string &text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

bool putRecord(std::string label, uint32_t number, bool replace) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    if (replace) {
        for (const CK_OBJECT_HANDLE object : find({{CKA_CLASS, &dataClass, sizeof dataClass},
                                                   {CKA_LABEL, label.data(), label.size()}}))
            if (!check(p11->C_DestroyObject(session, object), "C_DestroyObject")) return false;
    }
    uint8_t value[4] = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                        static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
    CK_ATTRIBUTE record[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &yes, 1},
                             {CKA_PRIVATE, &no, 1},                     {CKA_APPLICATION, application, 8},
                             {CKA_LABEL, label.data(), label.size()},   {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE made = 0;
    return check(p11->C_CreateObject(session, record, 6, &made), "C_CreateObject");
}

bool copyPublicKey(const std::string &fromHexId, const std::string &toHexId) {
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    std::vector<uint8_t> from = fromHex(fromHexId);
    std::vector<uint8_t> to = fromHex(toHexId);
    const auto source = find({{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_ID, from.data(), from.size()}});
    const auto target = find({{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_ID, to.data(), to.size()}});
    if (source.empty() || target.empty()) return check(CKR_OBJECT_HANDLE_INVALID, "no such public key");
    std::vector<uint8_t> modulus = attribute(source.front(), CKA_MODULUS);
    std::vector<uint8_t> exponent = attribute(source.front(), CKA_PUBLIC_EXPONENT);
    std::vector<uint8_t> label = attribute(target.front(), CKA_LABEL);
    for (const CK_OBJECT_HANDLE object : target)
        if (!check(p11->C_DestroyObject(session, object), "C_DestroyObject")) return false;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_ATTRIBUTE key[] = {{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_KEY_TYPE, &rsa, sizeof rsa},
                          {CKA_TOKEN, &yes, 1},                          {CKA_PRIVATE, &no, 1},
                          {CKA_ID, to.data(), to.size()},                {CKA_LABEL, label.data(), label.size()},
                          {CKA_ENCRYPT, &yes, 1},                        {CKA_VERIFY, &yes, 1},
                          {CKA_MODULUS, modulus.data(), modulus.size()},
                          {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()}};
    CK_OBJECT_HANDLE made = 0;
    return check(p11->C_CreateObject(session, key, 10, &made), "C_CreateObject");
}

bool addKeyPair(const std::string &hexId) {
    std::vector<uint8_t> id = fromHex(hexId);
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                     {CKA_TOKEN, &yes, 1},
                                     {CKA_PRIVATE, &no, 1},
                                     {CKA_ID, id.data(), id.size()}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_ID, id.data(), id.size()}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &no, 1},
                                      {CKA_SIGN, &yes, 1},            {CKA_DECRYPT, &yes, 1}};
    CK_OBJECT_HANDLE madePublic = 0;
    CK_OBJECT_HANDLE madePrivate = 0;
    return check(p11->C_GenerateKeyPair(session, &mechanism, publicTemplate, 5, privateTemplate, 5, &madePublic,
                                        &madePrivate),
                 "C_GenerateKeyPair");
}

bool dropPrivateCopies(std::string pin) {
    if (!check(p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(pin.data()), pin.size()), "C_Login"))
        return false;
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    std::vector<CK_OBJECT_HANDLE> copies = find({{CKA_CLASS, &dataClass, sizeof dataClass},
                                                 {CKA_APPLICATION, application, 8}, {CKA_PRIVATE, &yes, 1}});
    const auto keys = find({{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_PRIVATE, &yes, 1}});
    copies.insert(copies.end(), keys.begin(), keys.end());
    for (const CK_OBJECT_HANDLE object : copies)
        if (!check(p11->C_DestroyObject(session, object), "C_DestroyObject")) return false;
    return check(p11->C_Logout(session), "C_Logout");
}

bool openToken(const std::string &label) {
    void *module = dlopen(SOFTHSM_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!module) return check(CKR_GENERAL_ERROR, "dlopen");
    auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(module, "C_GetFunctionList"));
    if (!getList || !check(getList(&p11), "C_GetFunctionList") || !check(p11->C_Initialize(nullptr), "C_Initialize"))
        return false;
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    if (!check(p11->C_GetSlotList(CK_TRUE, slots, &count), "C_GetSlotList")) return false;
    for (CK_ULONG i = 0; i < count && i < 16; ++i) {
        CK_TOKEN_INFO info{};
        if (p11->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
        std::string tokenLabel(reinterpret_cast<const char *>(info.label), sizeof info.label);
        tokenLabel.erase(tokenLabel.find_last_not_of(' ') + 1);
        if (tokenLabel == label)
            return check(p11->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                         "C_OpenSession");
    }
    return check(CKR_TOKEN_NOT_PRESENT, "no token with that label");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4 || !openToken(argv[1])) return 1;
    const std::string action = argv[2];
    bool done = false;
    if ((action == "set-record" || action == "add-record") && argc == 5)
        done = putRecord(argv[3], static_cast<uint32_t>(std::stoul(argv[4])), action == "set-record");
    else if (action == "copy-public-key" && argc == 5)
        done = copyPublicKey(argv[3], argv[4]);
    else if (action == "add-key-pair" && argc == 4)
        done = addKeyPair(argv[3]);
    else if (action == "drop-private-copies" && argc == 4)
        done = dropPrivateCopies(argv[3]);
    else
        std::fprintf(stderr, "token_intruder: unknown action\n");
    (void)p11->C_CloseSession(session);
    (void)p11->C_Finalize(nullptr);
    return done ? 0 : 1;
}
