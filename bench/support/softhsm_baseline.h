// SoftHSM2's own module, loaded directly and signed with on a token of the
// bench's own: the baseline that Kestrune's signatures are held against.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

namespace kestrune::bench {

struct SoftHsmBaseline {
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_SLOT_ID slot = 0;
    // Read-write, with the user logged in.
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // A 1024-bit signing pair's private key as a session object, and the same
    // kind of pair as a token object, as a device's keys are: SoftHSM2 checks
    // a token object's file at each use.
    CK_OBJECT_HANDLE sessionKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE tokenKey = CK_INVALID_HANDLE;
};

// SoftHSM2's module (initialised here, or already by a device library of the
// process) on the token labelled `label`, which the tests' token maker made.
// A failure ends the program with a message.
SoftHsmBaseline openSoftHsmBaseline(const std::string &label);

// Ends the program with `what` and the value unless `rv` is CKR_OK.
void requireCkOk(CK_RV rv, const char *what);

}  // namespace kestrune::bench
