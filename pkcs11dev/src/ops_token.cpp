// Library life, connections, random bytes, format, PINs and parameters.
//
// PKCS#11 keeps one login per application, shared by all its sessions, and
// one role at a time: the security officer (our PIN 0) or the user (PIN 1).
#include "p11_device.h"

#include <algorithm>
#include <cstring>

namespace ksvp11 {
namespace {

// Runs start-up and shutdown, connections, formatting, logins, PIN changes and parameter queries
// for one token slot. KSV_Initialize must come before KSV_Connect, whose handle the later calls
// check first. KSV_InitDev and KSV_CreateApp work as a pair: the format leaves the officer's PIN
// and the highest container number in the shared state, and the creation uses both and clears them
// once it succeeds. Logins go through loginAs, which replaces the process's login, so a function
// that needs one for a single step has to end it or restore the former one itself.
constexpr uint32_t kMaxPinLength = 64;
constexpr size_t kLabelSize = 32;

// Takes 1 to 64 bytes. The token may have narrower limits of its own, which the module reports as
// CKR_PIN_LEN_RANGE.
bool validPin(const uint8_t *pin, uint32_t len) { return pin && len >= 1 && len <= kMaxPinLength; }

// Cryptoki's prototypes take PINs through non-const pointers although they are inputs; the cast
// avoids a copy of the PIN.
CK_UTF8CHAR *pinBytes(const uint8_t *pin) { return const_cast<CK_UTF8CHAR *>(pin); }

// Knows only the read-write states: a read-only user session counts as not logged in, so the
// sessions passed to these helpers need to be read-write.
bool loggedIn(CK_STATE state) { return state == CKS_RW_USER_FUNCTIONS || state == CKS_RW_SO_FUNCTIONS; }

// Errors are dropped here, because the C_Login that follows in loginAs will report a session that
// does not work.
void logoutIfLoggedIn(DeviceState &state, CK_SESSION_HANDLE session) {
    CK_STATE current = 0;
    if (sessionState(state, session, current) == KSV_OK && loggedIn(current)) (void)state.p11->C_Logout(session);
}

// A login in `userType`, ending whatever login the process had before: a
// PIN is judged only by logging in with it, and the token holds one role.
uint32_t loginAs(DeviceState &state, CK_SESSION_HANDLE session, CK_USER_TYPE userType, const uint8_t *pin,
                 uint32_t pinLen) {
    // With a login in place, C_Login would answer that someone is already logged in and not judge
    // the PIN. As a result, a refused PIN leaves the process logged out.
    logoutIfLoggedIn(state, session);
    // SoftHSM2 answers CKR_GENERAL_ERROR when it cannot read the token's
    // record (another process is rewriting it), before it judges the PIN.
    const CK_RV rv =
        callWhileTokenBusy([&] { return state.p11->C_Login(session, userType, pinBytes(pin), pinLen); });
    // A length the token does not accept counts as a wrong PIN. The flags are read after the
    // attempt, so they already reflect it when pinRefusal gets them.
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE) {
        CK_FLAGS flags = 0;
        if (const uint32_t status = tokenFlags(state, flags); status != KSV_OK) return status;
        return pinRefusal(flags, userType == CKU_SO);
    }
    return statusFromCkr(rv);
}

// A user login the module refused as "no user PIN" although the application
// record, written only once the user PIN is set, exists: the module's view of
// the token is older than the token (SoftHSM2 keeps the PINs it read at
// C_Initialize, which may have met another process's rewrite). The module is
// initialised afresh and the login made again, for a short while: a token
// that truly lacks its user PIN is still reported, after kBusyTokenDeadline.
uint32_t loginWithFreshView(DeviceState &state, uint32_t handle, CK_SESSION_HANDLE &session, const uint8_t *pin,
                            uint32_t pinLen) {
    const auto deadline = std::chrono::steady_clock::now() + kBusyTokenDeadline;
    auto pause = std::chrono::milliseconds(1);
    uint32_t status = KSV_E_NO_APPLICATION;
    while (status == KSV_E_NO_APPLICATION && std::chrono::steady_clock::now() + pause < deadline) {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(40));
        bool done = false;
        if (const uint32_t restarted = initializeAfresh(state, done); restarted != KSV_OK) return restarted;
        if (!done) return status;
        session = findConnection(state, handle)->session;
        status = loginAs(state, session, CKU_USER, pin, pinLen);
    }
    return status;
}

// The security officer's PIN for a format or the application's creation:
// the SO PIN file where the settings name one, else `fallback`.
uint32_t securityOfficerPin(const uint8_t *fallback, uint32_t fallbackLen, SecretBytes &pin) {
    Settings settings;
    std::string reason;
    // The fallback serves when the settings cannot be read or name no file. Once a file is named,
    // failing to read it is returned as an error, and the caller's PIN is not tried instead.
    if (readSettings(settings, reason) && settings.soPinFile) {
        const uint32_t status = readSoPinFile(*settings.soPinFile, pin, reason);
        if (status != KSV_OK) reportOnce(reason);
        return status;
    }
    pin = SecretBytes(fallback, fallbackLen);
    return KSV_OK;
}

// The label as C_InitToken takes it: 32 blank-padded bytes and a zero after
// them, since some modules (p11-kit's client among them) read it as a C string.
using InitTokenLabel = unsigned char[kLabelSize + 1];

uint32_t currentLabel(DeviceState &state, InitTokenLabel &label) {
    CK_TOKEN_INFO info{};
    if (const CK_RV rv = readTokenInfo(state, state.slot, info); rv != CKR_OK) return statusFromCkr(rv);
    std::memcpy(label, info.label, kLabelSize);
    label[kLabelSize] = '\0';
    return KSV_OK;
}

// The highest container number issued on the token, 0 if none.
uint32_t issuedContainerNumber(DeviceState &state, CK_SESSION_HANDLE session, uint32_t &number) {
    number = 0;
    std::optional<CK_OBJECT_HANDLE> counter;
    if (const uint32_t status = findDataObject(state, session, kCounterLabel, counter); status != KSV_OK)
        return status;
    if (!counter) return KSV_OK;
    SecretBytes value;
    if (const uint32_t status = readAttribute(state, session, *counter, CKA_VALUE, value); status != KSV_OK)
        return status;
    // A counter of another length is read as 0, so it stops neither a format nor the application's
    // creation. containerNumberOf treats the same case as an error.
    if (value.size() == 4) number = loadU32(value.data());
    return KSV_OK;
}

uint32_t writeCounter(DeviceState &state, CK_SESSION_HANDLE session, uint32_t number) {
    uint8_t value[4];
    storeU32(value, number);
    return putDataObject(state, session, kCounterLabel, value, sizeof value);
}

// The application's record and counter, under a fresh user login that ends
// with it.
uint32_t writeApplication(DeviceState &state, CK_SESSION_HANDLE session, const uint8_t *name, uint32_t nameLen,
                          const uint8_t *pin, uint32_t pinLen) {
    if (const uint32_t status = loginAs(state, session, CKU_USER, pin, pinLen); status != KSV_OK) return status;
    uint32_t status = requireUserChange(state, session);
    if (status == KSV_OK) status = putDataObject(state, session, kAppLabel, name, nameLen);
    if (status == KSV_OK) {
        uint32_t issued = 0;
        status = issuedContainerNumber(state, session, issued);
        if (status == KSV_OK) status = writeCounter(state, session, std::max(issued, state.carriedContainerNumber));
    }
    (void)state.p11->C_Logout(session);
    if (status == KSV_OK) state.carriedContainerNumber = 0;
    return status;
}

// C_SetPIN checks the old PIN itself, so no login is made. An officer's login that has to end for
// this is not taken up again.
uint32_t changeUserPin(DeviceState &state, CK_SESSION_HANDLE session, const uint8_t *oldPin, uint32_t oldLen,
                       const uint8_t *newPin, uint32_t newLen) {
    // C_SetPIN changes the user's PIN in a public or user session; in the
    // officer's it would change the officer's.
    CK_STATE current = 0;
    if (const uint32_t status = sessionState(state, session, current); status != KSV_OK) return status;
    if (current == CKS_RW_SO_FUNCTIONS) (void)state.p11->C_Logout(session);
    const CK_RV rv = state.p11->C_SetPIN(session, pinBytes(oldPin), oldLen, pinBytes(newPin), newLen);
    // Only a wrong old PIN is judged by the flags. A length error may concern the new PIN, so
    // unlike in loginAs it goes through statusFromCkr.
    if (rv == CKR_PIN_INCORRECT) {
        CK_FLAGS flags = 0;
        if (const uint32_t status = tokenFlags(state, flags); status != KSV_OK) return status;
        return pinRefusal(flags, false);
    }
    return statusFromCkr(rv);
}

// C_SetPIN changes the officer's PIN only in an officer session. An officer login already in place
// is used and kept; otherwise one is made with the old PIN, replacing a user's login.
uint32_t changeOfficerPin(DeviceState &state, CK_SESSION_HANDLE session, const uint8_t *oldPin, uint32_t oldLen,
                          const uint8_t *newPin, uint32_t newLen) {
    CK_STATE current = 0;
    if (const uint32_t status = sessionState(state, session, current); status != KSV_OK) return status;
    const bool wasOfficer = current == CKS_RW_SO_FUNCTIONS;
    if (!wasOfficer) {
        if (const uint32_t status = loginAs(state, session, CKU_SO, oldPin, oldLen); status != KSV_OK) return status;
    }
    const CK_RV rv = state.p11->C_SetPIN(session, pinBytes(oldPin), oldLen, pinBytes(newPin), newLen);
    uint32_t status = statusFromCkr(rv);
    // Under a standing officer login this is the first test of `oldPin`. If the flags cannot be
    // read, that error takes the refusal's place, but the logout below still runs.
    if (rv == CKR_PIN_INCORRECT) {
        CK_FLAGS flags = 0;
        status = tokenFlags(state, flags);
        if (status == KSV_OK) status = pinRefusal(flags, true);
    }
    // A login made only for the change ends with it.
    if (!wasOfficer) (void)state.p11->C_Logout(session);
    return status;
}

}  // namespace
}  // namespace ksvp11

using namespace ksvp11;

uint32_t P11Device::initialize(uint32_t) {
    return runLocked([](DeviceState &state) {
        state.initialized = true;
        return KSV_OK;
    });
}

uint32_t P11Device::finalize(void) {
    return runLocked([](DeviceState &state) {
        // C_Finalize closes every session and ends the login. The module
        // stays loaded: another thread may still be returning from it.
        if (state.cryptokiUp) (void)state.p11->C_Finalize(nullptr);
        state.connections.clear();
        state.anchor = CK_INVALID_HANDLE;
        forgetPooledSessions(state);
        state.cryptokiUp = false;
        state.moduleReady = false;
        state.moduleStatus = KSV_OK;
        state.formatSoPin.wipe();
        state.carriedContainerNumber = 0;
        state.privateKeys.clear();
        state.initialized = false;
        return KSV_OK;
    });
}

uint32_t P11Device::connect(uint32_t, uint32_t *handle) {
    return runShared([&](DeviceState &state) {
        if (!handle) return KSV_E_BAD_ARGUMENT;
        return ksvp11::connect(state, *handle);
    });
}

uint32_t P11Device::disconnect(uint32_t handle, uint32_t) {
    return runShared([&](DeviceState &state) { return ksvp11::disconnect(state, handle); });
}

uint32_t P11Device::genRandom(uint32_t handle, uint8_t *buf, uint32_t len) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        if (!validBytes(buf, len)) return KSV_E_BAD_ARGUMENT;
        if (len == 0) return KSV_OK;
        return statusFromCkr(state.p11->C_GenerateRandom(findConnection(state, handle)->session, buf, len));
    });
}

uint32_t P11Device::initDev(uint32_t handle, const uint8_t *deviceKey, uint32_t deviceKeyLen, uint32_t,
                            const uint8_t *adminPin, uint32_t adminPinLen, uint32_t,
                            const uint8_t *userPin, uint32_t userPinLen, uint32_t, uint32_t) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        if (!validPin(deviceKey, deviceKeyLen) || !validPin(adminPin, adminPinLen) || !validPin(userPin, userPinLen))
            return KSV_E_BAD_ARGUMENT;
        SecretBytes soPin;
        if (const uint32_t status = securityOfficerPin(deviceKey, deviceKeyLen, soPin); status != KSV_OK)
            return status;
        InitTokenLabel label{};
        if (const uint32_t status = currentLabel(state, label); status != KSV_OK) return status;
        // Numbers issued on the token as it was go on after the format.
        uint32_t issued = 0;
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        if (const uint32_t status = issuedContainerNumber(state, session, issued); status != KSV_OK) return status;

        // C_InitToken refuses while the application has sessions open.
        closeAllSessions(state);
        state.privateKeys.clear();
        const CK_RV rv = state.p11->C_InitToken(state.slot, pinBytes(soPin.data()), soPin.size(), label);
        uint32_t status = statusFromCkr(rv);
        if (rv == CKR_PIN_INCORRECT) {
            CK_FLAGS flags = 0;
            status = tokenFlags(state, flags);
            if (status == KSV_OK) status = pinRefusal(flags, true);
        }
        const uint32_t reopened = reopenSessions(state);
        if (status != KSV_OK) return status;
        if (reopened != KSV_OK) return reopened;
        state.carriedContainerNumber = std::max(state.carriedContainerNumber, issued);
        state.formatSoPin = std::move(soPin);
        return KSV_OK;
    });
}

uint32_t P11Device::createApp(uint32_t handle, const uint8_t *name, uint32_t nameLen,
                              const uint8_t *pin, uint32_t pinLen, KSV_ObjectPath *app, uint32_t) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        if (!name || nameLen == 0 || nameLen > 255 || !validPin(pin, pinLen) || !app) return KSV_E_BAD_ARGUMENT;
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        const KSV_ObjectPath path = applicationPath();
        const uint32_t existing = checkApplication(state, session, &path);
        if (existing == KSV_OK) return KSV_E_EXISTS;
        if (existing != KSV_E_NO_APPLICATION) return existing;

        SecretBytes soPin = state.formatSoPin;
        if (soPin.empty()) {
            if (const uint32_t status = securityOfficerPin(pin, pinLen, soPin); status != KSV_OK) return status;
        }
        if (const uint32_t status = loginAs(state, session, CKU_SO, soPin.data(), static_cast<uint32_t>(soPin.size()));
            status != KSV_OK)
            return status;
        const CK_RV rv = state.p11->C_InitPIN(session, pinBytes(pin), pinLen);
        (void)state.p11->C_Logout(session);
        if (rv != CKR_OK) return statusFromCkr(rv);
        if (const uint32_t status = writeApplication(state, session, name, nameLen, pin, pinLen); status != KSV_OK)
            return status;
        state.formatSoPin.wipe();
        *app = path;
        return KSV_OK;
    });
}

uint32_t P11Device::login(uint32_t handle, const KSV_ObjectPath *app, uint32_t pinType,
                          const uint8_t *pin, uint32_t pinLen) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        if (pinType > KSV_PIN_USER || !validPin(pin, pinLen)) return KSV_E_BAD_ARGUMENT;
        CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        if (const uint32_t status = checkApplication(state, session, app); status != KSV_OK) return status;
        uint32_t status = loginAs(state, session, pinType == KSV_PIN_ADMIN ? CKU_SO : CKU_USER, pin, pinLen);
        if (status == KSV_E_NO_APPLICATION && pinType == KSV_PIN_USER)
            status = loginWithFreshView(state, handle, session, pin, pinLen);
        // A token written before the records had private copies gets them
        // with the user's first login; one that cannot take them now (full,
        // or busy) gets them at the next change, which fails if it cannot.
        if (status == KSV_OK && pinType == KSV_PIN_USER) (void)requireUserChange(state, session);
        return status;
    });
}

uint32_t P11Device::logout(uint32_t handle, const KSV_ObjectPath *app, uint32_t pinType) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        if (pinType > KSV_PIN_USER || !app) return KSV_E_BAD_ARGUMENT;
        if (!isApplicationPath(*app)) return KSV_E_FILE_NOT_FOUND;
        // Whatever PIN is named, the process's whole login ends.
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        const CK_RV rv = state.p11->C_Logout(session);
        if (rv != CKR_OK && rv != CKR_USER_NOT_LOGGED_IN) return statusFromCkr(rv);
        return checkApplication(state, session, app);
    });
}

uint32_t P11Device::changePin(uint32_t handle, const KSV_ObjectPath *app, uint32_t pinType,
                              const uint8_t *oldPin, uint32_t oldLen, const uint8_t *newPin,
                              uint32_t newLen) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        if (pinType > KSV_PIN_USER || !validPin(oldPin, oldLen) || !validPin(newPin, newLen))
            return KSV_E_BAD_ARGUMENT;
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        if (const uint32_t status = checkApplication(state, session, app); status != KSV_OK) return status;
        return pinType == KSV_PIN_USER ? changeUserPin(state, session, oldPin, oldLen, newPin, newLen)
                                       : changeOfficerPin(state, session, oldPin, oldLen, newPin, newLen);
    });
}

uint32_t P11Device::reloadPin(uint32_t handle, const KSV_ObjectPath *app, const uint8_t *adminPin,
                              uint32_t adminLen, const uint8_t *newPin, uint32_t newLen) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        if (!validPin(adminPin, adminLen) || !validPin(newPin, newLen)) return KSV_E_BAD_ARGUMENT;
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        if (const uint32_t status = checkApplication(state, session, app); status != KSV_OK) return status;
        CK_STATE before = 0;
        if (const uint32_t status = sessionState(state, session, before); status != KSV_OK) return status;
        if (const uint32_t status = loginAs(state, session, CKU_SO, adminPin, adminLen); status != KSV_OK)
            return status;
        const CK_RV rv = state.p11->C_InitPIN(session, pinBytes(newPin), newLen);
        (void)state.p11->C_Logout(session);
        if (rv != CKR_OK) return statusFromCkr(rv);
        // The caller's own login goes on: a user login with the PIN it now has,
        // an officer's with the PIN that authorised the reload.
        if (before == CKS_RW_USER_FUNCTIONS) (void)loginAs(state, session, CKU_USER, newPin, newLen);
        if (before == CKS_RW_SO_FUNCTIONS) (void)loginAs(state, session, CKU_SO, adminPin, adminLen);
        return KSV_OK;
    });
}

uint32_t P11Device::getAppParam(uint32_t handle, const KSV_ObjectPath *app, uint32_t id, uint8_t *buf, uint32_t *len) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        if (!len) return KSV_E_BAD_ARGUMENT;
        const CK_SESSION_HANDLE session = findConnection(state, handle)->session;
        if (const uint32_t status = checkApplication(state, session, app); status != KSV_OK) return status;
        if (id != KSV_APP_PARAM_FLAGS && id != KSV_APP_PARAM_USER_TRIES) return KSV_E_UNSUPPORTED;
        CK_FLAGS flags = 0;
        if (const uint32_t status = tokenFlags(state, flags); status != KSV_OK) return status;
        if (id == KSV_APP_PARAM_FLAGS) {
            uint8_t word[4] = {};
            storeU32(word, (flags & CKF_USER_PIN_LOCKED) ? KSV_APP_FLAG_USER_PIN_BLOCKED : 0u);
            return writeResult(word, sizeof word, buf, len);
        }
        const auto tries = static_cast<uint8_t>(triesFromFlags(flags, false));
        return writeResult(&tries, 1, buf, len);
    });
}

uint32_t P11Device::getDevParam(uint32_t handle, uint32_t id, uint8_t *buf, uint32_t *len) {
    return onConnection(runLocked, handle, [&](DeviceState &state) {
        if (!len) return KSV_E_BAD_ARGUMENT;
        if (id != KSV_DEV_PARAM_FREE_SPACE) return KSV_E_UNSUPPORTED;
        CK_TOKEN_INFO info{};
        if (const CK_RV rv = readTokenInfo(state, state.slot, info); rv != CKR_OK) return statusFromCkr(rv);
        // Modules that do not count their room say so; no number is made up.
        if (info.ulFreePublicMemory == CK_UNAVAILABLE_INFORMATION) return KSV_E_UNSUPPORTED;
        uint8_t word[4] = {};
        storeU32(word, static_cast<uint32_t>(std::min<CK_ULONG>(info.ulFreePublicMemory, 0xFFFFFFFFu)));
        return writeResult(word, sizeof word, buf, len);
    });
}
