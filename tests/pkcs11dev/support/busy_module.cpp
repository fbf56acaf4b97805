// A PKCS#11 module in front of SoftHSM2 that behaves, on request, like a
// token whose record another process is rewriting: its slot left out of the
// lists until the next C_Initialize, no user PIN seen until the next
// C_Initialize (SoftHSM2 reads the PINs there, and may meet another
// process's rewrite), or CKR_GENERAL_ERROR from a number of C_GetTokenInfo
// or C_Login calls, or sessions closed under C_SignInit (as a token that
// went away closes them). Everything else is SoftHSM2's own.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <atomic>
#include <cstring>

namespace {

CK_FUNCTION_LIST gList{};
CK_FUNCTION_LIST *gReal = nullptr;

std::atomic<int> gHiddenInitializations{0};  // C_Initialize calls still to hide the token after
std::atomic<bool> gHidden{false};
std::atomic<int> gPinlessInitializations{0};
std::atomic<bool> gPinless{false};
std::atomic<int> gBusyTokenInfo{0};
std::atomic<int> gBusyLogins{0};
std::atomic<int> gClosedSignSessions{0};

bool takeOne(std::atomic<int> &counter) {
    int left = counter.load();
    while (left > 0 && !counter.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

CK_RV busyInitialize(void *args) {
    const CK_RV rv = gReal->C_Initialize(args);
    gHidden = takeOne(gHiddenInitializations);
    gPinless = takeOne(gPinlessInitializations);
    return rv;
}

CK_RV busyGetSlotList(CK_BBOOL present, CK_SLOT_ID *slots, CK_ULONG *count) {
    if (gHidden) {
        if (!count) return CKR_ARGUMENTS_BAD;
        *count = 0;
        return CKR_OK;
    }
    return gReal->C_GetSlotList(present, slots, count);
}

CK_RV busyGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO *info) {
    if (takeOne(gBusyTokenInfo)) return CKR_GENERAL_ERROR;
    return gReal->C_GetTokenInfo(slot, info);
}

CK_RV busyLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR *pin, CK_ULONG len) {
    if (takeOne(gBusyLogins)) return CKR_GENERAL_ERROR;
    if (gPinless && user == CKU_USER) return CKR_USER_PIN_NOT_INITIALIZED;
    return gReal->C_Login(session, user, pin, len);
}

CK_RV closingSignInit(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key) {
    if (takeOne(gClosedSignSessions)) (void)gReal->C_CloseSession(session);
    return gReal->C_SignInit(session, mechanism, key);
}

}  // namespace

extern "C" {

// fault: "hidden" (the next `count` C_Initialize calls leave the token out),
// "no-user-pin" (after the next `count` C_Initialize calls the user's login
// answers CKR_USER_PIN_NOT_INITIALIZED),
// "token-info" or "login" (the next `count` calls fail), "closed-session"
// (the next `count` C_SignInit calls find their session closed).
__attribute__((visibility("default"))) void busy_module_arm(const char *fault, int count) {
    if (std::strcmp(fault, "hidden") == 0) gHiddenInitializations = count;
    if (std::strcmp(fault, "no-user-pin") == 0) {
        gPinlessInitializations = count;
        if (count == 0) gPinless = false;
    }
    if (std::strcmp(fault, "token-info") == 0) gBusyTokenInfo = count;
    if (std::strcmp(fault, "login") == 0) gBusyLogins = count;
    if (std::strcmp(fault, "closed-session") == 0) gClosedSignSessions = count;
}

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST **out) {
    if (!out) return CKR_ARGUMENTS_BAD;
    if (!gReal) {
        void *softhsm = ::dlopen(SOFTHSM_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (!softhsm) return CKR_GENERAL_ERROR;
        using GetList = CK_RV (*)(CK_FUNCTION_LIST **);
        const auto getList = reinterpret_cast<GetList>(::dlsym(softhsm, "C_GetFunctionList"));
        if (!getList || getList(&gReal) != CKR_OK || !gReal) return CKR_GENERAL_ERROR;
        gList = *gReal;
        gList.C_Initialize = busyInitialize;
        gList.C_GetSlotList = busyGetSlotList;
        gList.C_GetTokenInfo = busyGetTokenInfo;
        gList.C_Login = busyLogin;
        gList.C_SignInit = closingSignInit;
    }
    *out = &gList;
    return CKR_OK;
}

}  // extern "C"
