/*
 * Turns library statuses and bad values into the tool's exceptions, and translates between
 * command-line words, library numbers and printable text. Nothing here keeps state.
 */
#include "common.h"

#include "output.h"

#include "status/status_names.h"

#include <limits>

namespace kestrune::tool {

// The base class is initialized first, so the message is built from `action` before it is moved
// into action_. The message holds the printable form, action() the original text.
TokenError::TokenError(std::string action, uint32_t status)
    : std::runtime_error(printable(action) + ": " + describeStatus(status)), action_(std::move(action)), status_(status) {}

void check(uint32_t status, const std::string &action) {
    if (status != TS_OK) throw TokenError(action, status);
}

std::string toHex(const uint8_t *bytes, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        // High half first: 0x5A gives '5', then 'a'.
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0xF]);
    }
    return text;
}

uint32_t keySpecFromName(const std::string &name) {
    if (name == "sign") return AT_SIGNATURE;
    if (name == "exchange") return AT_KEYEXCHANGE;
    throw UsageError("key type must be 'sign' or 'exchange', not '" + name + "'");
}

// Any value other than AT_SIGNATURE reads as "exchange".
const char *keySpecName(uint32_t keySpec) { return keySpec == AT_SIGNATURE ? "sign" : "exchange"; }

const char *algorithmName(uint32_t algId) {
    switch (algId) {
    case CALG_RSA_SIGN: return "RSA signature";
    case CALG_RSA_KEYX: return "RSA exchange";
    case CALG_MD5: return "MD5";
    case CALG_SHA1: return "SHA-1";
    case CALG_3DES: return "3DES";
    case CALG_RC4: return "RC4";
    case KESTRUNE_CALG_TOKEN_BLOCK: return "token block cipher";
    case KESTRUNE_CALG_TOKEN_BLOCK2: return "second token block cipher";
    default: return "unknown";
    }
}

uint32_t lengthU32(size_t length, const std::string &what) {
    // 4294967295 still passes; one more would wrap to 0 in the cast below.
    if (length > std::numeric_limits<uint32_t>::max()) throw InputError(what + " is larger than 4 GiB");
    return static_cast<uint32_t>(length);
}

}  // namespace kestrune::tool
