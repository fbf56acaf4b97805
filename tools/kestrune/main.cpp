// kestrune: every job of the token library from a shell, through
// libkestrune's exported interface only.
#include "commands.h"
#include "diagnose.h"
#include "output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>
#include <exception>
#include <iostream>

using namespace kestrune::tool;

namespace {

constexpr const char *kDescription =
    "kestrune: work with a cryptographic token through libkestrune.\n"
    "PINs come from --pin-file FILE, the environment variable KESTRUNE_PIN, or a prompt.\n"
    "Exit status: 0 success; 1 the token or the library refused (also: no token store, a key\n"
    "the token cannot take); 2 usage error, or a destructive step not confirmed; 3 a local\n"
    "file could not be read or written; 4 a signature did not match.";

constexpr const char *kGlobalOptions =
    "Global options (before or after the command):\n"
    "  --json             results as JSON (on standard error when the data goes to standard output)\n"
    "  --pin-file FILE    read the PIN from the first line of FILE\n"
    "  --store PATH       the software token's store (sets KSV_SOFT_STORE)\n"
    "  --device-library PATH  the token's device library (sets KESTRUNE_DEVICE_LIBRARY)\n"
    "  --pkcs11-module PATH   the PKCS#11 module, an absolute path (sets KSV_PKCS11_MODULE)\n"
    "  --pkcs11-token LABEL   the label of the PKCS#11 token (sets KSV_PKCS11_TOKEN)\n"
    "  --version, --help";

constexpr const char *kPinEnvironment =
    "  KESTRUNE_PIN             the PIN, for scripts (else --pin-file or a prompt)\n";
constexpr const char *kNewPinEnvironment =
    "  KESTRUNE_NEW_PIN         the new PIN of 'pin change' (else --new-pin-file or a prompt)\n";
constexpr const char *kDefaultPinEnvironment =
    "  KESTRUNE_DEFAULT_PIN     the PIN that 'format' and 'pin unlock' give (default 123456)\n";
constexpr const char *kTokenEnvironment =
    "  KESTRUNE_DEVICE_LIBRARY  the token's device library (also --device-library; default: the software token)\n"
    "  KSV_SOFT_STORE           the software token's store (also --store; default\n"
    "                           $XDG_DATA_HOME/ksv-soft/token.db, else ~/.local/share/ksv-soft/token.db)\n"
    "  KSV_SOFT_CAPACITY        the software token's room, in bytes (K, M suffixes; default 64K)\n"
    "  KSV_PKCS11_MODULE        the PKCS#11 device's module (also --pkcs11-module)\n"
    "  KSV_PKCS11_TOKEN         the PKCS#11 device's token label (also --pkcs11-token)\n"
    "  KESTRUNE_TRACE           a file that gets one line per device call\n"
    "  KESTRUNE_LOG_FILE        the library's diagnostic log\n";

// Which settings a command reads: the environment footer lists only those.
struct CommandSettings {
    bool pin;
    bool token;
};

// `path` is the command's words joined by single spaces, as addFooters builds them, so these
// strings must follow any renaming of a command. A command not named here gets both groups of
// settings, which makes that the default for new ones.
CommandSettings settingsOf(const std::string &path) {
    if (path == "digest") return {false, false};
    if (path == "random" || path == "status" || path == "key gen-secret" || path == "encrypt") return {false, true};
    return {true, true};
}

// The pieces are added in a fixed order. "pin unlock", for example, gets the PIN, the default PIN
// and the token settings, and the group "pin" also lists the new PIN. "digest" gets nothing, so
// its heading is dropped too.
std::string environmentFor(const std::string &path) {
    const CommandSettings settings = settingsOf(path);
    std::string text;
    if (settings.pin) text += kPinEnvironment;
    if (path == "pin change" || path == "pin") text += kNewPinEnvironment;
    if (path == "format" || path == "pin unlock" || path == "demo" || path == "pin") text += kDefaultPinEnvironment;
    if (settings.token) text += kTokenEnvironment;
    return text.empty() ? "" : "Environment:\n" + text;
}

// Every subcommand's help ends with the global options and the settings it
// reads, after any notes of its own.
void addFooters(CLI::App &command, const std::string &path) {
    // An empty filter makes CLI11 return every subcommand defined; the call without an argument
    // would return only those parsed so far, which is none at this point.
    for (CLI::App *sub : command.get_subcommands({})) {
        const std::string subPath = path.empty() ? sub->get_name() : path + " " + sub->get_name();
        std::string footer = sub->get_footer();
        if (!footer.empty()) footer += "\n\n";
        footer += kGlobalOptions;
        if (const std::string environment = environmentFor(subPath); !environment.empty()) {
            footer += "\n\n" + environment;
        }
        // The command's own notes were read first and stand at the front of the new footer.
        // Running this function twice would append the shared text a second time.
        sub->footer(footer);
        addFooters(*sub, subPath);
    }
}

void addGlobalOptions(CLI::App &app, Context &context) {
    app.set_version_flag("--version", "kestrune " KESTRUNE_VERSION);
    app.add_flag("--json", context.json, "Print results (and errors, on standard error) as JSON");
    app.add_option("--pin-file", context.pinFile, "Read the PIN from the first line of FILE")->type_name("FILE");
    app.add_option("--store", context.store, "Software token store to use (sets KSV_SOFT_STORE)")->type_name("PATH");
    app.add_option("--device-library", context.deviceLibrary,
                   "The token's device library (sets KESTRUNE_DEVICE_LIBRARY)")
        ->type_name("PATH");
    app.add_option("--pkcs11-module", context.pkcs11Module,
                   "The PKCS#11 module, an absolute path (sets KSV_PKCS11_MODULE)")
        ->type_name("PATH");
    app.add_option("--pkcs11-token", context.pkcs11Token, "The label of the PKCS#11 token (sets KSV_PKCS11_TOKEN)")
        ->type_name("LABEL");
}

// The library loads its device library, which reads its own settings, as
// the process starts, before any option is read. Options that name the
// token are therefore put into the environment and the tool is started
// again, once, with the same arguments; the marker stops a second restart.
constexpr const char *kRestartMarker = "KESTRUNE_TOOL_RESTARTED";

// -1 to go on in this process; else the exit status (the restart failed).
int restartWithTokenSettings(const Context &context, char **argv) {
    const bool restarted = std::getenv(kRestartMarker) != nullptr;
    ::unsetenv(kRestartMarker);
    if (!context.pkcs11Module.empty() && context.pkcs11Module[0] != '/') {
        reportError(context, "--pkcs11-module must be an absolute path, not '" + context.pkcs11Module + "'",
                    kExitUsage, nullptr);
        return kExitUsage;
    }
    bool differs = false;
    for (const TokenSetting &setting : tokenSettings(context)) {
        if (setting.fromOption && setting.value != environmentValue(setting.variable)) differs = true;
    }
    if (!differs) return -1;
    if (restarted) {
        reportError(context, "the token settings of the options did not reach the restarted tool", kExitToken,
                    nullptr);
        return kExitToken;
    }
    for (const TokenSetting &setting : tokenSettings(context)) {
        if (setting.fromOption) ::setenv(setting.variable, setting.value.c_str(), 1);
    }
    ::setenv(kRestartMarker, "1", 1);
    std::cout.flush();
    ::execv("/proc/self/exe", argv);
    const int error = errno;
    reportError(context, std::string("cannot start the tool again with the token settings: ") + std::strerror(error),
                kExitToken, nullptr);
    return kExitToken;
}

int runAction(Context &context) {
    try {
        if (!context.store.empty()) ::setenv("KSV_SOFT_STORE", context.store.c_str(), 1);
        if (context.usesToken) {
            requireDevice();
            requireStore();
        }
        context.action();
        return kExitOk;
    } catch (const TokenError &error) {
        const uint32_t status = error.status();
        reportError(context, explainFailure(context, error), kExitToken, &status);
        return kExitToken;
    } catch (const TokenRefusal &error) {
        reportError(context, error.what(), kExitToken, nullptr);
        return kExitToken;
    } catch (const NotFoundError &error) {
        reportError(context, error.what(), kExitToken, nullptr);
        return kExitToken;
    } catch (const UsageError &error) {
        reportError(context, error.what(), kExitUsage, nullptr);
        return kExitUsage;
    } catch (const InputError &error) {
        reportError(context, error.what(), kExitInput, nullptr);
        return kExitInput;
    } catch (const MismatchError &error) {
        reportError(context, error.what(), kExitMismatch, nullptr);
        return kExitMismatch;
    } catch (const std::exception &error) {
        reportError(context, std::string("unexpected failure: ") + error.what(), kExitToken, nullptr);
        return kExitToken;
    }
}

// The first word that names no command, where a command was expected: at
// the top, or under a group (key, pin, file, cert) that was given none.
std::string unknownCommand(const CLI::App &app) {
    // Follows the subcommands that were actually parsed down to the deepest one. For `kestrune key
    // foo` that is the group "key", which has subcommands of its own, so "foo" is returned. For
    // `kestrune key gen foo` it is "gen", which has none, and the result is empty.
    const CLI::App *level = &app;
    for (;;) {
        const auto chosen = level->get_subcommands();
        if (chosen.empty()) break;
        level = chosen.front();
    }
    if (level->get_subcommands({}).empty()) return "";  // a command, not a group: extra arguments
    // Extras travel up to the top (fallthrough): gather them from every level.
    const std::vector<std::string> extras = app.remaining(true);
    return extras.empty() ? "" : extras.front();
}

// --json anywhere before a "--": the flag counts even when the rest of the
// command line cannot be read.
bool asksForJson(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "--") return false;
        if (argument == "--json") return true;
    }
    return false;
}

int run(int argc, char **argv) {
    Context context;
    CLI::App app{kDescription, "kestrune"};
    app.fallthrough();
    app.require_subcommand(1);
    addGlobalOptions(app, context);
    addAdminCommands(app, context);
    addKeyCommands(app, context);
    addCryptoCommands(app, context);
    addFileCommands(app, context);
    addCertCommands(app, context);
    addDemoCommand(app, context);
    addFooters(app, "");
    // Set last: a subcommand made after it would start with a copy.
    app.footer(std::string("Environment:\n") + kPinEnvironment + kNewPinEnvironment + kDefaultPinEnvironment +
               kTokenEnvironment);
    // Set before the command line is read, so that its own errors follow it.
    context.json = asksForJson(argc, argv);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        if (const std::string unknown = unknownCommand(app); !unknown.empty()) {
            reportError(context, "unknown command '" + printable(unknown) + "': see 'kestrune --help'", kExitUsage, nullptr);
            return kExitUsage;
        }
        // --help and --version are answers, not errors.
        if (error.get_exit_code() == 0 || !context.json) {
            const int shown = app.exit(error);
            return shown == 0 ? kExitOk : kExitUsage;
        }
        reportError(context, error.what(), kExitUsage, nullptr);
        return kExitUsage;
    }
    if (!context.action) {
        if (context.json) {
            reportError(context, "no command given: see 'kestrune --help'", kExitUsage, nullptr);
        } else {
            std::cerr << app.help() << std::flush;
        }
        return kExitUsage;
    }
    if (const int restartFailed = restartWithTokenSettings(context, argv); restartFailed >= 0) return restartFailed;
    return runAction(context);
}

}  // namespace

// Last resort for exceptions that runAction does not see, such as one thrown while the commands
// are being set up, or one not derived from std::exception.
int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &error) {
        std::cerr << "kestrune: unexpected failure: " << error.what() << std::endl;
    } catch (...) {
        std::cerr << "kestrune: unexpected failure" << std::endl;
    }
    return kExitToken;
}
