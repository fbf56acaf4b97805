#include "softhsm_baseline.h"

#include "softhsm_token.h"

#include <dlfcn.h>

#include <cstdlib>
#include <iostream>
#include <vector>

namespace kestrune::bench {
namespace {

[[noreturn]] void fail(const std::string &what) {
    std::cerr << "bench: SoftHSM2: " << what << '\n';
    std::exit(1);
}

CK_SLOT_ID slotLabelled(CK_FUNCTION_LIST_PTR p11, const std::string &label) {
    CK_ULONG count = 0;
    requireCkOk(p11->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
    std::vector<CK_SLOT_ID> slots(count);
    requireCkOk(p11->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO info{};
        if (p11->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
        std::string padded(reinterpret_cast<const char *>(info.label), sizeof info.label);
        padded.erase(padded.find_last_not_of(' ') + 1);
        if (padded == label) return slots[i];
    }
    fail("no slot holds " + label);
}

CK_OBJECT_HANDLE generateSigningPair(const SoftHsmBaseline &baseline, bool onToken) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BBOOL *token = onToken ? &yes : &no;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, token, sizeof(CK_BBOOL)},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                     {CKA_VERIFY, &yes, sizeof yes}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, token, sizeof(CK_BBOOL)}, {CKA_SIGN, &yes, sizeof yes},
                                      {CKA_SENSITIVE, &yes, sizeof yes}, {CKA_PRIVATE, &yes, sizeof yes}};
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
    requireCkOk(baseline.p11->C_GenerateKeyPair(baseline.session, &mechanism, publicTemplate, 4, privateTemplate, 4,
                                                &publicKey, &privateKey),
                "C_GenerateKeyPair");
    return privateKey;
}

}  // namespace

void requireCkOk(CK_RV rv, const char *what) {
    if (rv != CKR_OK) fail(std::string(what) + " failed: CKR " + std::to_string(rv));
}

SoftHsmBaseline openSoftHsmBaseline(const std::string &label) {
    const std::string file = kestrune::testing::softHsmPaths().module;
    void *module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) fail("cannot open " + file + ": " + ::dlerror());
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"));
    if (!getList) fail(file + " has no C_GetFunctionList");
    SoftHsmBaseline baseline;
    requireCkOk(getList(&baseline.p11), "C_GetFunctionList");
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    // A device library of the process may have initialised the same module.
    if (const CK_RV rv = baseline.p11->C_Initialize(&args); rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        requireCkOk(rv, "C_Initialize");
    baseline.slot = slotLabelled(baseline.p11, label);
    requireCkOk(baseline.p11->C_OpenSession(baseline.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                            &baseline.session),
                "C_OpenSession");
    std::string pin = kestrune::testing::SoftHsmToken::kUserPin;
    requireCkOk(baseline.p11->C_Login(baseline.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()),
                                      pin.size()),
                "C_Login");
    baseline.sessionKey = generateSigningPair(baseline, false);
    baseline.tokenKey = generateSigningPair(baseline, true);
    return baseline;
}

}  // namespace kestrune::bench
