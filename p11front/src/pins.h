// Logins, PIN changes and the token's formatting, as PKCS#11 asks for them.
// The entry points in module.cpp decide the session state; what is left to
// decide about the PINs themselves, and what the token said of them, is here.
// The tries the token reported are kept for the token flags.
#pragma once

#include "ck.h"

#include <cstddef>

namespace kestrune::p11::pins {

// Who is logged in through the module, as the session state says.
enum class Holder { nobody, user, so };

// A PIN as the token takes it: 1 to 16 bytes, none of them zero (the
// library reads a PIN up to its first zero byte and would present a shorter
// one). Checked before any PIN reaches the token.
CK_RV checkPinText(const CK_UTF8CHAR *pin, CK_ULONG length);

// C_Login's PIN, its text checked: presented to the token. A right SO PIN is
// kept (wiped when the login ends) to authorise C_InitPIN.
CK_RV logIn(CK_USER_TYPE user, const CK_UTF8CHAR *pin, CK_ULONG length);

// The login ended: the kept SO PIN is wiped.
void loggedOut();

// The PIN flags of the token info: initialised, locked, final try and count
// low for both PINs.
CK_FLAGS tokenFlags();

// C_InitToken with no session open: `pin` must be the SO PIN of a formatted
// token; the token is then formatted, and `pin` is its SO PIN (the first one,
// on a token never formatted).
CK_RV initToken(const CK_UTF8CHAR *pin, CK_ULONG length, const CK_UTF8CHAR *label);

// C_InitPIN in a session of `holder`: the SO reloads the user PIN, which
// then becomes `pin`.
CK_RV initPin(Holder holder, const CK_UTF8CHAR *pin, CK_ULONG length);

// C_SetPIN in a read-write session of `holder`: the PIN of whoever is
// logged in (the user's when nobody is) goes from `oldPin` to `newPin`.
CK_RV setPin(Holder holder, const CK_UTF8CHAR *oldPin, CK_ULONG oldLength, const CK_UTF8CHAR *newPin,
             CK_ULONG newLength);

}  // namespace kestrune::p11::pins
