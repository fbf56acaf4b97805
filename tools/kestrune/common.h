// Shared pieces of the kestrune tool: exit codes, the errors that commands
// throw, the run context, and small helpers over the library's interface.
#pragma once

#include <kestrune.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrune::tool {

using Bytes = std::vector<uint8_t>;

// Exit statuses. Scripts tell a mistake in the command line from a refusal
// by the token from a problem with local files.
constexpr int kExitOk = 0;
constexpr int kExitToken = 1;     // the library or the token returned a status
constexpr int kExitUsage = 2;     // the command line is wrong or incomplete
constexpr int kExitInput = 3;     // a local file could not be read, written or parsed
constexpr int kExitMismatch = 4;  // a signature did not match

// The token or the library refused: carries the status and what was being done.
class TokenError : public std::runtime_error {
public:
    TokenError(std::string action, uint32_t status);
    uint32_t status() const { return status_; }
    const std::string &action() const { return action_; }

private:
    std::string action_;
    uint32_t status_;
};

// The command line asks for something impossible or leaves out what is needed.
class UsageError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A local file cannot be read, written or understood.
class InputError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A signature was checked and did not match.
class MismatchError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Something the command names is not on the token (a key pair in a container).
class NotFoundError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The token cannot take what the command gives it (a 2048-bit key, another
// exponent), or there is no token to ask: the token's side, not a file's.
class TokenRefusal : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A step that would destroy something was not confirmed; nothing changed.
class NotConfirmedError : public UsageError {
    using UsageError::UsageError;
};

// Options every command sees.
struct Context {
    bool json = false;
    std::string pinFile;
    std::string newPinFile;
    std::string store;
    // The token on the command line; each, when given, stands for its
    // setting in the environment (see tokenSettings()).
    std::string deviceLibrary;
    std::string pkcs11Module;
    std::string pkcs11Token;
    // The command writes its data to standard output: every message then
    // goes to standard error, so that a pipe carries the data alone.
    bool dataOnStdout = false;
    // The command talks to the token; false for the ones that work on local
    // files only (digest, verify with a key file) and for the ones that make
    // their own store (format, demo).
    bool usesToken = true;
    // Bytes the command asks the token to store, for the "token full" hint.
    uint64_t bytesToStore = 0;
    // The command makes a key pair on the token, for the same hint.
    bool storesKeyPair = false;
    // The command is `pin unlock`: a blocked user PIN is what it is for.
    bool unlocksUserPin = false;
    // Set by the chosen subcommand while the command line is parsed, run after.
    std::function<void()> action;
};

// Room below which a token cannot take another 1024-bit key pair: the
// software token gives a pair with its records about 1.4 KiB.
constexpr uint32_t kKeyPairRoom = 2048;

// Throws TokenError unless `status` is TS_OK.
void check(uint32_t status, const std::string &action);

// Lowercase hex of `bytes`, no separators.
std::string toHex(const uint8_t *bytes, size_t length);
inline std::string toHex(const Bytes &bytes) { return toHex(bytes.data(), bytes.size()); }

// Key spec from its name on the command line ("sign" or "exchange").
uint32_t keySpecFromName(const std::string &name);
const char *keySpecName(uint32_t keySpec);
const char *algorithmName(uint32_t algId);

// A byte count as the u32 the interface takes; refuses bigger inputs.
uint32_t lengthU32(size_t length, const std::string &what);

}  // namespace kestrune::tool
