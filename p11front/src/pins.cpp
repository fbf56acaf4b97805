#include "pins.h"

#include "token.h"

#include "common/default_pin.h"
#include "common/secret.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace kestrune::p11::pins {
namespace {

constexpr size_t kMaxPin = KESTRUNE_PIN_CACHE_SIZE;

// What this process learnt of the PINs from the token's answers. The
// library tells the user PIN's tries at any time; of the SO PIN only a
// refusal tells them, so they are remembered from the last one.
struct PinMemory {
    uint32_t mostUserTriesSeen = 0;
    bool userRefusedSinceRight = false;
    std::optional<uint32_t> soTriesLeft;  // from the last refusal; none once a right SO PIN came
    bool soRefusedSinceRight = false;
    // Set when the module itself gave a PIN the token's default PIN (a
    // format, a reload) and cleared when that PIN is changed through it.
    bool userPinIsDefault = false;
    bool soPinIsDefault = false;
    // The SO PIN of the SO's login, the one thing that authorises a reload.
    common::SecretBytes soPin;
};

std::mutex gMutex;

// Lives as long as the process, as the module's own state does.
PinMemory &memory() {
    static PinMemory &instance = *std::make_unique<PinMemory>().release();
    return instance;
}

// Notes what the token said of a PIN of `user`.
void note(CK_USER_TYPE user, const PinAnswer &answer) {
    const bool refused = answer.rv == CKR_PIN_INCORRECT || answer.rv == CKR_PIN_LOCKED;
    if (answer.rv != CKR_OK && !refused) return;
    std::lock_guard lock(gMutex);
    PinMemory &m = memory();
    if (user == CKU_SO) {
        m.soRefusedSinceRight = refused;
        m.soTriesLeft = refused ? answer.triesLeft : std::nullopt;
    } else {
        m.userRefusedSinceRight = refused;
    }
}

// A refused PIN of the SO whose tries ran out earlier: the library answers a
// blocked PIN as a failed device, and only the remembered count tells them
// apart.
PinAnswer withKnownBlock(CK_USER_TYPE user, PinAnswer answer) {
    if (user != CKU_SO || answer.rv != CKR_DEVICE_ERROR) return answer;
    std::lock_guard lock(gMutex);
    if (memory().soTriesLeft == 0u) answer = {CKR_PIN_LOCKED, 0u};
    return answer;
}

// A token that was never formatted has no user PIN; the library answers a
// login to it as a failed device.
PinAnswer withoutUserPin(CK_USER_TYPE user, PinAnswer answer) {
    if (user == CKU_USER && answer.rv == CKR_DEVICE_ERROR && tokenFormatting() == Formatting::notFormatted)
        answer.rv = CKR_USER_PIN_NOT_INITIALIZED;
    return answer;
}

PinAnswer present(CK_USER_TYPE user, const CK_UTF8CHAR *pin, CK_ULONG length) {
    const PinAnswer answer = withoutUserPin(user, withKnownBlock(user, presentPin(user, pin, length)));
    note(user, answer);
    return answer;
}

void keepSoPin(const CK_UTF8CHAR *pin, CK_ULONG length) {
    std::lock_guard lock(gMutex);
    memory().soPin.assign(pin, length);
}

CK_RV userPinBlocked() { return readUserPinState().locked ? CKR_PIN_LOCKED : CKR_OK; }

// Gives `user` the caller's `pin` in place of the default PIN that a format
// or a reload has just given it: a login with the default PIN (the kit's one
// rule, which the library applies too), then the change. The token keeps no
// other way to choose a PIN at a format or a reload.
CK_RV giveChosenPin(CK_USER_TYPE user, const CK_UTF8CHAR *pin, CK_ULONG length) {
    const std::optional<std::string_view> given = common::defaultPinUnder(secure_getenv(common::kDefaultPinSetting));
    if (!given) return CKR_DEVICE_ERROR;
    const PinAnswer checked = presentPin(user, reinterpret_cast<const uint8_t *>(given->data()), given->size());
    if (checked.rv != CKR_OK) return CKR_DEVICE_ERROR;
    return changePinOfLastLogin(user, pin, length).rv;
}

}  // namespace

CK_RV checkPinText(const CK_UTF8CHAR *pin, CK_ULONG length) {
    if (pin == nullptr) return CKR_ARGUMENTS_BAD;
    if (length == 0 || length > kMaxPin) return CKR_PIN_LEN_RANGE;
    if (std::memchr(pin, 0, length) != nullptr) return CKR_PIN_INVALID;
    return CKR_OK;
}

CK_RV logIn(CK_USER_TYPE user, const CK_UTF8CHAR *pin, CK_ULONG length) {
    if (user == CKU_USER) {
        if (const CK_RV rv = userPinBlocked(); rv != CKR_OK) return rv;
    }
    const PinAnswer answer = present(user, pin, length);
    if (answer.rv == CKR_OK && user == CKU_SO) keepSoPin(pin, length);
    return answer.rv;
}

void loggedOut() {
    std::lock_guard lock(gMutex);
    memory().soPin.wipe();
}

CK_FLAGS tokenFlags() {
    const PinState user = readUserPinState();
    if (!user.formatted) return 0;
    std::lock_guard lock(gMutex);
    PinMemory &m = memory();
    CK_FLAGS flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    const uint32_t tries = *user.triesLeft;
    m.mostUserTriesSeen = std::max(m.mostUserTriesSeen, tries);
    if (user.locked || tries == 0) {
        flags |= CKF_USER_PIN_LOCKED;
    } else {
        if (tries == 1) flags |= CKF_USER_PIN_FINAL_TRY;
        if (tries < m.mostUserTriesSeen || m.userRefusedSinceRight) flags |= CKF_USER_PIN_COUNT_LOW;
    }
    if (m.soTriesLeft == 0u) {
        flags |= CKF_SO_PIN_LOCKED;
    } else {
        if (m.soTriesLeft == 1u) flags |= CKF_SO_PIN_FINAL_TRY;
        if (m.soRefusedSinceRight) flags |= CKF_SO_PIN_COUNT_LOW;
    }
    if (m.userPinIsDefault) flags |= CKF_USER_PIN_TO_BE_CHANGED;
    if (m.soPinIsDefault) flags |= CKF_SO_PIN_TO_BE_CHANGED;
    return flags;
}

CK_RV initToken(const CK_UTF8CHAR *pin, CK_ULONG length, const CK_UTF8CHAR *label) {
    if (label == nullptr) return CKR_ARGUMENTS_BAD;
    if (const CK_RV rv = checkPinText(pin, length); rv != CKR_OK) return rv;
    // The label is not kept: the token has no place for one.
    switch (tokenFormatting()) {
    case Formatting::formatted: {
        // The SO PIN authorises wiping a formatted token; the login that
        // checked it ends before the format.
        const PinAnswer answer = present(CKU_SO, pin, length);
        if (answer.rv != CKR_OK) return answer.rv;
        logout();
        break;
    }
    case Formatting::notFormatted: break;  // nothing to check the PIN against
    case Formatting::unknown: return CKR_DEVICE_ERROR;
    }
    if (const CK_RV rv = formatToken(); rv != CKR_OK) return rv;
    // The SO PIN stays the one given (or becomes it, on a token never
    // formatted); the user PIN is the default until C_InitPIN or C_SetPIN.
    const CK_RV chosen = giveChosenPin(CKU_SO, pin, length);
    logout();
    std::lock_guard lock(gMutex);
    PinMemory &m = memory();
    m = {};
    m.userPinIsDefault = true;
    m.soPinIsDefault = chosen != CKR_OK;
    return chosen;
}

CK_RV initPin(Holder holder, const CK_UTF8CHAR *pin, CK_ULONG length) {
    if (holder != Holder::so) return CKR_USER_NOT_LOGGED_IN;
    if (const CK_RV rv = checkPinText(pin, length); rv != CKR_OK) return rv;
    common::SecretBytes soPin;
    {
        std::lock_guard lock(gMutex);
        soPin = memory().soPin;
    }
    if (soPin.size() == 0) return CKR_USER_NOT_LOGGED_IN;
    const PinAnswer answer = reloadUserPin(soPin.data(), soPin.size());
    note(CKU_SO, answer);
    if (answer.rv != CKR_OK) return answer.rv;
    const CK_RV chosen = giveChosenPin(CKU_USER, pin, length);
    // The SO's login goes on: the token's last login is the SO's again.
    const PinAnswer back = presentPin(CKU_SO, soPin.data(), soPin.size());
    std::lock_guard lock(gMutex);
    PinMemory &m = memory();
    m.userRefusedSinceRight = false;
    m.userPinIsDefault = chosen != CKR_OK;
    return chosen != CKR_OK ? chosen : back.rv;
}

CK_RV setPin(Holder holder, const CK_UTF8CHAR *oldPin, CK_ULONG oldLength, const CK_UTF8CHAR *newPin,
             CK_ULONG newLength) {
    if (const CK_RV rv = checkPinText(oldPin, oldLength); rv != CKR_OK) return rv;
    if (const CK_RV rv = checkPinText(newPin, newLength); rv != CKR_OK) return rv;
    const CK_USER_TYPE user = holder == Holder::so ? CKU_SO : CKU_USER;
    if (holder == Holder::nobody) {
        if (const CK_RV rv = userPinBlocked(); rv != CKR_OK) return rv;
    }
    // The token checks the old PIN by a login with it; the change then
    // presents the PIN of that login.
    const PinAnswer checked = present(user, oldPin, oldLength);
    if (checked.rv != CKR_OK) return checked.rv;
    const PinAnswer changed = changePinOfLastLogin(user, newPin, newLength);
    // Nobody was logged in: the login that checked the old PIN ends here.
    if (holder == Holder::nobody) logout();
    if (changed.rv != CKR_OK) return changed.rv;
    std::lock_guard lock(gMutex);
    PinMemory &m = memory();
    if (user == CKU_SO) {
        m.soPin.assign(newPin, newLength);
        m.soPinIsDefault = false;
    } else {
        m.userPinIsDefault = false;
    }
    return CKR_OK;
}

}  // namespace kestrune::p11::pins
