// A PKCS#11 module in memory, linked into the program: one slot, one token,
// the objects and sessions a sound module keeps. Every answer it gives goes
// through a FakeAnswers first, which may change the return value, any count
// or length it reports, the bytes it writes (never past the room it was
// given) and the function list it hands out. So a fuzz target can put the
// PKCS#11 device in front of a module whose every answer comes from its
// input, and a test in front of one that misbehaves in one chosen way.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::fuzz {

// The calls whose answers may be changed.
enum class P11Call {
    Initialize, Finalize, GetSlotList, GetTokenInfo, GetMechanismInfo, InitToken, InitPIN, SetPIN,
    OpenSession, CloseSession, CloseAllSessions, GetSessionInfo, Login, Logout, CreateObject, DestroyObject,
    GetAttributeValue, SetAttributeValue, FindObjectsInit, FindObjects, FindObjectsFinal, EncryptInit,
    EncryptUpdate, EncryptFinal, DecryptInit, Decrypt, DecryptUpdate, DecryptFinal, SignInit, Sign,
    GenerateKeyPair, GenerateRandom,
};

// Decides what the fake module answers. Each hook is given what a sound
// module would answer; the defaults keep it.
class FakeAnswers {
public:
    virtual ~FakeAnswers() = default;
    // The return value of a call.
    virtual CK_RV result(P11Call, CK_RV honest) { return honest; }
    // A count or length that a call reports (GetAttributeValue: of `attribute`).
    virtual CK_ULONG length(P11Call, CK_ATTRIBUTE_TYPE /*attribute*/, CK_ULONG honest) { return honest; }
    // The bytes a call wrote, `size` of them, which may be changed in place.
    virtual void bytes(P11Call, uint8_t * /*data*/, size_t /*size*/) {}
    // The function list C_GetFunctionList hands out.
    virtual void functionList(CK_FUNCTION_LIST &) {}
};

// A module that misbehaves as a test script says: given lengths for chosen
// calls (and attributes), and a function list edited by `editList`.
class ScriptedAnswers : public FakeAnswers {
public:
    static constexpr CK_ATTRIBUTE_TYPE kAnyAttribute = ~CK_ATTRIBUTE_TYPE{0};
    // `value` for every matching call after the first `skip` of them.
    struct Length {
        P11Call call;
        CK_ATTRIBUTE_TYPE attribute;
        CK_ULONG value;
        unsigned skip = 0;
    };
    std::vector<Length> lengths;
    std::function<void(CK_FUNCTION_LIST &)> editList;

    CK_ULONG length(P11Call call, CK_ATTRIBUTE_TYPE attribute, CK_ULONG honest) override {
        for (Length &rule : lengths) {
            if (rule.call != call || (rule.attribute != kAnyAttribute && rule.attribute != attribute)) continue;
            if (rule.skip == 0) return rule.value;
            --rule.skip;
            return honest;
        }
        return honest;
    }
    void functionList(CK_FUNCTION_LIST &list) override {
        if (editList) editList(list);
    }
};

// The PINs the fake token starts with, and its label.
inline constexpr char kFakeSoPin[] = "123456";
inline constexpr char kFakeUserPin[] = "123456";
inline constexpr char kFakeTokenLabel[] = "fake";

// Whom the fake module asks (nullptr: nobody; every answer is sound).
void setFakeAnswers(FakeAnswers *answers);
// A fresh token: initialised, both PINs set, no objects, no sessions, and
// the module not initialised.
void resetFakeToken();
// The fake module's C_GetFunctionList.
CK_RV fakeGetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

}  // namespace kestrune::fuzz
