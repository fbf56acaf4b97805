#include "pin.h"

#include "diagnose.h"
#include "files.h"
#include "output.h"

#include <ksv_api.h>

#include <openssl/crypto.h>

#include <csignal>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace kestrune::tool {
namespace {

std::string lowercaseFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// Room that a PIN string gets up front, so that it is never reallocated and
// leaves no unwiped copy behind on the heap.
constexpr size_t kPinRoom = 256;

// A PIN file that other accounts can read gives the PIN away: said on
// standard error, as one JSON object with --json. The command still runs.
void warnIfOthersRead(const Context &context, const std::string &path, const struct stat &file) {
    if (!S_ISREG(file.st_mode) || (file.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file.st_mode & 07777));
    const std::string message = "the PIN file '" + printable(path) + "' is readable by " +
                                ((file.st_mode & S_IROTH) != 0 ? "every account" : "its group") + " (mode " + mode +
                                "): make it private with chmod 600";
    std::cout.flush();
    if (context.json) {
        std::cerr << Json{{"warning", message}}.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
    } else {
        std::cerr << "kestrune: warning: " << message << std::endl;
    }
}

// The first line of a PIN file, without its line ending.
Secret pinFromFile(const Context &context, const std::string &path) {
    struct stat file {};
    const common::SecretBytes bytes = common::SecretBytes::takeFrom(readFile(path, file));
    warnIfOthersRead(context, path, file);
    size_t end = 0;
    while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') ++end;
    std::string text;
    text.reserve(kPinRoom > end ? kPinRoom : end + 1);
    text.assign(bytes.begin(), bytes.begin() + end);
    if (text.empty()) {
        Secret discard(std::move(text));
        throw InputError("the PIN file '" + path + "' holds no PIN on its first line");
    }
    return Secret(std::move(text));
}

Secret pinFromEnvironment(const char *value) {
    std::string text;
    text.reserve(kPinRoom);
    text.assign(value);
    return Secret(std::move(text));
}

// The terminal's settings while a prompt has echo off, for the signal
// handler: Ctrl-C (or a kill) at the prompt must not leave the terminal
// without echo. Only async-signal-safe calls run in the handler.
struct PromptTerminal {
    volatile sig_atomic_t active = 0;
    int fd = -1;
    termios saved{};
};
PromptTerminal promptTerminal;

constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
struct sigaction previousActions[std::size(kPromptSignals)];

// Puts echo back, reinstates the action that the signal had before the prompt and raises it again.
// The signal is blocked while its own handler runs, so the raise takes effect on return, under the
// earlier action.
void restoreEchoAndRaise(int signal) {
    if (promptTerminal.active) ::tcsetattr(promptTerminal.fd, TCSANOW, &promptTerminal.saved);
    for (size_t i = 0; i < std::size(kPromptSignals); ++i) {
        if (kPromptSignals[i] == signal) ::sigaction(signal, &previousActions[i], nullptr);
    }
    ::raise(signal);
}

// Restores the terminal's echo on every path, signals included.
class EchoOff {
public:
    // The saved settings and the handlers are in place before echo goes off, so that no signal
    // finds the terminal silent with nothing to restore it. If the settings cannot be read or
    // changed, active_ stays false and the destructor has nothing to undo.
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) return;
        promptTerminal.fd = fd_;
        promptTerminal.saved = saved_;
        struct sigaction action {};
        action.sa_handler = restoreEchoAndRaise;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kPromptSignals); ++i) {
            ::sigaction(kPromptSignals[i], &action, &previousActions[i]);
        }
        promptTerminal.active = 1;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still shows the newline of the Enter key, so later output starts on a fresh line.
        quiet.c_lflag |= ECHONL;
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
        if (!active_) restoreSignals();
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;
    ~EchoOff() {
        if (!active_) return;
        ::tcsetattr(fd_, TCSAFLUSH, &saved_);
        restoreSignals();
    }

private:
    static void restoreSignals() {
        promptTerminal.active = 0;
        for (size_t i = 0; i < std::size(kPromptSignals); ++i) {
            ::sigaction(kPromptSignals[i], &previousActions[i], nullptr);
        }
    }

    int fd_;
    termios saved_{};
    bool active_ = false;
};

// Talks to /dev/tty, so the prompt works while standard input and output carry data.
Secret pinFromTerminal(const std::string &prompt) {
    const FileDescriptor terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    const int fd = terminal.get();
    if (fd < 0) {
        throw UsageError("no PIN given: use --pin-file FILE or set KESTRUNE_PIN when there is no terminal");
    }
    std::string text;
    text.reserve(kPinRoom);
    {
        EchoOff quiet(fd);
        const std::string line = prompt + ": ";
        if (::write(fd, line.data(), line.size()) < 0) {
            // Nothing to do: the answer is still read.
        }
        char c = 0;
        // Stopping at 255 characters keeps the string inside its 256 reserved bytes.
        while (text.size() < kPinRoom - 1) {
            const ssize_t count = ::read(fd, &c, 1);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0 || c == '\n' || c == '\r') break;
            text.push_back(c);
        }
        OPENSSL_cleanse(&c, 1);
    }
    return Secret(std::move(text));
}

}  // namespace

Secret::Secret(std::string text) {
    try {
        bytes_.resize(text.size() + 1);  // the zero stays at the end
        if (!text.empty()) std::memcpy(bytes_.data(), text.data(), text.size());
    } catch (...) {
        // The string's own destructor does not wipe, so a failed allocation has to clean up here.
        if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
        throw;
    }
    if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
}

Secret readPin(const Context &context, const std::string &what) {
    Secret pin = [&] {
        if (!context.pinFile.empty()) return pinFromFile(context, context.pinFile);
        if (const char *value = std::getenv("KESTRUNE_PIN"); value && *value) return pinFromEnvironment(value);
        return pinFromTerminal(what);
    }();
    if (pin.size() == 0) throw UsageError("no PIN given: the " + lowercaseFirst(what) + " was empty");
    return pin;
}

Secret readNewPin(const Context &context, const std::string &what) {
    Secret pin = [&] {
        if (!context.newPinFile.empty()) return pinFromFile(context, context.newPinFile);
        if (const char *value = std::getenv("KESTRUNE_NEW_PIN"); value && *value) return pinFromEnvironment(value);
        Secret first = pinFromTerminal("New " + what);
        Secret second = pinFromTerminal("New " + what + " again");
        if (!(first == second)) throw UsageError("the two new PINs differ");
        return first;
    }();
    if (pin.size() == 0) throw UsageError("the new " + lowercaseFirst(what) + " is empty");
    requirePinLength(pin, "the new " + lowercaseFirst(what));
    return pin;
}

void requirePinLength(const Secret &pin, const std::string &what) {
    if (pin.size() <= kMaxPinBytes) return;
    throw UsageError(what + " is " + std::to_string(pin.size()) + " bytes long: the token takes PINs of at most " +
                     std::to_string(kMaxPinBytes) + " bytes");
}

bool needsLogin(uint32_t status) { return status == TS_E_NOT_LOGGED_IN || status == KSV_E_NOT_LOGGED_IN; }

TokenLogin::TokenLogin(uint32_t pinType, const Secret &pin) {
    const std::string what = pinType == KESTRUNE_PIN_ADMIN ? "administrator PIN" : "user PIN";
    requirePinLength(pin, "the " + what);
    const uint32_t status = TSCA_Login(pinType, pin.c_str());
    if (status != TS_E_DEVICE_FAILED) {
        check(status, what);
        return;
    }
    // The library folds a blocked PIN and a storage fault into one status:
    // the device tells them apart.
    const uint32_t cause = deviceLoginStatus(pinType, reinterpret_cast<const uint8_t *>(pin.c_str()),
                                             static_cast<uint32_t>(pin.size()));
    const bool told = cause == KSV_E_PIN_BLOCKED || cause == KSV_E_NO_APPLICATION || cause == KSV_E_DISK_FULL ||
                      cause == KSV_E_READ_ONLY || cause == KSV_E_IO_ERROR || isWrongPinStatus(cause);
    check(told ? cause : status, what);
}

TokenLogin::~TokenLogin() { TSCA_Logout(); }

}  // namespace kestrune::tool
