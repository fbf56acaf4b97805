// PINs: where the tool takes them from, how it keeps them, and the login
// that a command holds while it works.
//
// A PIN never comes from the command line, where other users and the shell
// history would see it. It comes from --pin-file FILE, else the environment
// variable KESTRUNE_PIN, else a prompt without echo on the terminal.
#pragma once

#include "common.h"

#include "common/secret.h"

#include <string>

namespace kestrune::tool {

// A PIN's text, wiped when it goes away, with the terminating zero that the
// library's login takes.
class Secret {
public:
    Secret() : bytes_(1) {}
    // Takes the text and wipes it where it was.
    explicit Secret(std::string text);
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    Secret(Secret &&other) noexcept = default;
    Secret &operator=(Secret &&other) noexcept = default;

    const char *c_str() const { return bytes_.empty() ? "" : reinterpret_cast<const char *>(bytes_.data()); }
    size_t size() const { return bytes_.empty() ? 0 : bytes_.size() - 1; }
    bool operator==(const Secret &other) const { return bytes_.sameAs(other.bytes_.span()); }

private:
    common::SecretBytes bytes_;
};

// The longest PIN that the library's login and PIN change take.
constexpr size_t kMaxPinBytes = 16;

// Refuses (UsageError) a PIN longer than kMaxPinBytes before the token sees
// it. `what` names it ("the user PIN").
void requirePinLength(const Secret &pin, const std::string &what);

// The PIN that a command asks for; an empty one is refused. `what` names it in a prompt ("User PIN").
Secret readPin(const Context &context, const std::string &what);

// The new PIN of a change: --new-pin-file, else KESTRUNE_NEW_PIN, else a
// prompt asked twice, whose answers must agree.
Secret readNewPin(const Context &context, const std::string &what);

// A token login held for the life of the object: the tool logs in with the
// PIN at construction and logs out at destruction, on every path.
class TokenLogin {
public:
    TokenLogin(uint32_t pinType, const Secret &pin);
    TokenLogin(const TokenLogin &) = delete;
    TokenLogin &operator=(const TokenLogin &) = delete;
    ~TokenLogin();
};

// Reads the user PIN and logs in with it.
class UserLogin {
public:
    explicit UserLogin(const Context &context) : pin_(readPin(context, "User PIN")), login_(KESTRUNE_PIN_USER, pin_) {}

private:
    Secret pin_;
    TokenLogin login_;
};

// True for the statuses by which the library or the token asks for a login.
bool needsLogin(uint32_t status);

// Runs `body`, a read that some tokens allow without a login. If the token
// answers that it needs one, logs in with the user PIN and runs `body` once
// more; so a PIN is asked for only where the token wants it.
template <typename Body>
auto withLoginIfNeeded(const Context &context, Body body) -> decltype(body()) {
    try {
        return body();
    } catch (const TokenError &error) {
        if (!needsLogin(error.status())) throw;
    }
    const UserLogin login(context);
    return body();
}

}  // namespace kestrune::tool
