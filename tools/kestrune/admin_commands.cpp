// format, pin login-test|change|unlock, status.
#include "commands.h"
#include "confirm.h"
#include "diagnose.h"
#include "files.h"
#include "output.h"
#include "pin.h"
#include "token.h"

#include "common/default_pin.h"
#include "common/home.h"
#include "status/status_names.h"

#include <ksv_api.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <iostream>
#include <unistd.h>

namespace kestrune::tool {
namespace {

// A token that answers for its user PIN's tries has been formatted. On the
// software token a store that is not there is not formatted either (and is
// not made by asking).
bool tokenIsFormatted() {
    if (softwareTokenIsDevice()) {
        struct stat existing {};
        // lstat does not follow a symbolic link, so a link at the store path counts as existing
        // even when its target is gone, and the device is then asked.
        if (::lstat(softStorePath().c_str(), &existing) != 0) return false;
    }
    // The count is dropped and the status alone decides: a TS_OK answer with 0 tries left still
    // means formatted.
    uint32_t tries = 0;
    return readDeviceStatus(KESTRUNE_STATUS_PIN_TRIES, tries) == TS_OK;
}

// Which PIN a format or an unlock that succeeded has given: the setting's
// name when it is set (its value is not shown), else the built-in PIN.
std::string defaultPinText() {
    return common::setting(common::kDefaultPinSetting) ? common::kDefaultPinSetting : common::kBuiltInDefaultPin;
}

// Parsing fills the two flags and stores the action; the action runs later, after this function
// has returned. The flags therefore live in shared pointers that both lambdas copy, since
// references to locals would dangle by then.
void addFormat(CLI::App &app, Context &context) {
    auto *command = app.add_subcommand(
        "format", "Erase the token and set both PINs to the default PIN (makes a software token's store; on a PKCS#11 "
        "token only the user PIN)");
    auto yes = std::make_shared<bool>(false);
    auto force = std::make_shared<bool>(false);
    command->add_flag("--yes", *yes, "Do not ask for confirmation (a formatted token still needs its administrator PIN)");
    command->add_flag("--force", *force,
                      "Format without confirmation and without the administrator PIN (the way out of a blocked one)");
    command->callback([&context, yes, force] {
        // Set while parsing, not inside the action, so that it already holds before the action
        // starts.
        context.usesToken = false;
        context.action = [&context, yes, force] {
            // Either flag skips the question, but only --force also skips the PIN below: `format
            // --yes` on a formatted token still reads the administrator PIN.
            confirmOrRefuse(*yes || *force, "format erases every key and file on the token",
                            "Erase every key and file on the token?");
            // Asked before TSCA_Format, because wasFormatted in the report has to describe the
            // token as it was found.
            const bool formatted = tokenIsFormatted();
            if (formatted && !*force) {
                // The login only proves the PIN. Its object ends with this block, before
                // TSCA_Format runs, and an exception from it leaves the action with nothing
                // erased.
                const Secret adminPin = readPin(context, "Administrator PIN");
                const TokenLogin check(KESTRUNE_PIN_ADMIN, adminPin);
            }
            kestrune::tool::check(TSCA_Format(1, 1), "formatting the token");
            // A PKCS#11 format (C_InitToken) keeps the security officer's PIN,
            // which is the administrator PIN there: only the user PIN is new.
            const bool adminPinIsDefault = !pkcs11DeviceIsDevice();
            emit(context, Json{{"formatted", true}, {"wasFormatted", formatted}, {"adminPinIsDefault", adminPinIsDefault}},
                 [adminPinIsDefault] {
                     if (adminPinIsDefault) {
                         std::cout << "token formatted: both PINs are now the default PIN (" << defaultPinText()
                                   << ").\nChange them: `kestrune pin change` for the user PIN, `kestrune pin change "
                                      "--admin` for the administrator PIN.\n";
                     } else {
                         std::cout << "token formatted: the user PIN is now the default PIN (" << defaultPinText()
                                   << "); the administrator PIN is still the token's security officer PIN.\n"
                                      "Change the user PIN: `kestrune pin change`.\n";
                     }
                 });
        };
    });
}

// The PIN type and the prompt text both come from the same --admin flag through these two helpers,
// so a prompt cannot name one PIN while the login uses the other.
uint32_t pinTypeOf(bool admin) { return admin ? KESTRUNE_PIN_ADMIN : KESTRUNE_PIN_USER; }
const char *pinNameOf(bool admin) { return admin ? "Administrator PIN" : "User PIN"; }

void addPin(CLI::App &app, Context &context) {
    auto *group = app.add_subcommand("pin", "Check, change or unblock PINs");
    group->require_subcommand(1);
    // Options that `pin` does not know are passed up to the parent application. CLI11 copies this
    // setting into a subcommand when it is created, so it has to come before the add_subcommand
    // calls below.
    group->fallthrough();

    auto *loginTest = group->add_subcommand("login-test", "Log in with a PIN and log out again");
    auto loginAdmin = std::make_shared<bool>(false);
    loginTest->add_flag("--admin", *loginAdmin, "Test the administrator PIN instead of the user PIN");
    loginTest->callback([&context, loginAdmin] {
        context.action = [&context, loginAdmin] {
            // The login below has braces of its own, so it is over before the result is reported.
            // "accepted" is always true in the report because a refusal throws and never gets that
            // far.
            const Secret pin = readPin(context, pinNameOf(*loginAdmin));
            { const TokenLogin login(pinTypeOf(*loginAdmin), pin); }
            emit(context, Json{{"pin", *loginAdmin ? "admin" : "user"}, {"accepted", true}},
                 [&] { std::cout << pinNameOf(*loginAdmin) << " accepted\n"; });
        };
    });

    auto *change = group->add_subcommand("change", "Change a PIN (current PIN, then the new one)");
    auto changeAdmin = std::make_shared<bool>(false);
    change->add_flag("--admin", *changeAdmin, "Change the administrator PIN instead of the user PIN");
    // Bound to the context and not to a shared pointer, since the context is what readNewPin
    // receives.
    change
        ->add_option("--new-pin-file", context.newPinFile,
                     "Read the new PIN from FILE (else KESTRUNE_NEW_PIN, else a prompt)")
        ->type_name("FILE");
    change->callback([&context, changeAdmin] {
        context.action = [&context, changeAdmin] {
            const uint32_t type = pinTypeOf(*changeAdmin);
            // Both PINs are collected before the login, so a failure to read either one leaves the
            // token untouched and no login waits on a prompt.
            const Secret current = readPin(context, std::string("Current ") + pinNameOf(*changeAdmin));
            const Secret next = readNewPin(context, pinNameOf(*changeAdmin));
            // Stays in scope to the end of the action: TSCA_SetPin has to run while this login,
            // made with the same PIN type, is in force.
            const TokenLogin login(type, current);
            check(TSCA_SetPin(type, next.c_str()), "changing the PIN");
            emit(context, Json{{"pin", *changeAdmin ? "admin" : "user"}, {"changed", true}},
                 [&] { std::cout << pinNameOf(*changeAdmin) << " changed\n"; });
        };
    });

    auto *unlock = group->add_subcommand(
        "unlock", "Unblock the user PIN and reset it to the default PIN; asks for the administrator PIN");
    unlock->callback([&context] {
        context.unlocksUserPin = true;
        context.action = [&context] {
            // There is no TokenLogin here: TSCA_UnLock takes the administrator PIN itself, so its
            // one status answers both for that PIN and for the unblocking.
            const Secret adminPin = readPin(context, "Administrator PIN");
            const uint32_t status = TSCA_UnLock(adminPin.c_str(), static_cast<uint32_t>(adminPin.size()));
            // A refused or blocked PIN here is the administrator's (the
            // device's own status comes back): say so as a login would.
            const bool adminPinRefused = isWrongPinStatus(status) || status == KSV_E_PIN_BLOCKED;
            check(status, adminPinRefused ? "administrator PIN" : "unblocking the user PIN");
            emit(context, Json{{"unlocked", true}},
                 [] { std::cout << "user PIN unblocked and reset to the default PIN\n"; });
        };
    });
}

// One row of `status`: the kind to ask the device for, its key in the JSON result and its label in
// the printed table.
struct StatusKind {
    uint32_t kind;
    const char *key;
    const char *label;
};

// The first two kinds are flags where nonzero is the good state; tries are a bare number. Any
// other kind is taken for a byte count, so 4096 of free space gives "4096 bytes". A new kind that
// is not a size needs a case of its own.
std::string statusInWords(uint32_t kind, uint32_t value) {
    switch (kind) {
    case KESTRUNE_STATUS_MEMORY: return value ? "clear (nothing reported)" : "set by the token service";
    case KESTRUNE_STATUS_USER_PIN: return value ? "usable" : "blocked";
    case KESTRUNE_STATUS_PIN_TRIES: return std::to_string(value);
    default: return std::to_string(value) + " bytes";
    }
}

// Each kind is read by itself, so one that fails becomes a row with its error while the others
// still show their values. The failure is raised only after everything has been printed.
void addStatus(CLI::App &app, Context &context) {
    auto *command = app.add_subcommand("status", "Show the token's status: status memory, user PIN, tries, free space");
    command->callback([&context] {
        context.action = [&context] {
            static constexpr StatusKind kKinds[] = {
                {KESTRUNE_STATUS_MEMORY, "statusMemory", "status memory"},
                {KESTRUNE_STATUS_USER_PIN, "userPin", "user PIN"},
                {KESTRUNE_STATUS_PIN_TRIES, "userPinTriesLeft", "user PIN tries left"},
                {KESTRUNE_STATUS_FREE_SPACE, "freeSpace", "free space"},
            };
            Json result = Json::object();
            Table table({"STATUS", "VALUE"});
            uint32_t firstFailure = TS_OK;
            for (const StatusKind &kind : kKinds) {
                uint32_t value = 0;
                const uint32_t status = readDeviceStatus(kind.kind, value);
                if (status == TS_OK) {
                    result[kind.key] = {{"value", value}, {"text", statusInWords(kind.kind, value)}};
                    table.add({kind.label, statusInWords(kind.kind, value)});
                } else if (status == KSV_E_UNSUPPORTED) {
                    // A value this token does not keep (a PKCS#11 module may
                    // not say its free room): not a fault of the token.
                    result[kind.key] = {{"reported", false}, {"text", "not reported by this token"}};
                    table.add({kind.label, "not reported by this token"});
                } else {
                    // Only the first failure is kept for the exit; later ones appear just in their
                    // rows. A kind the token does not support never reaches this branch and so
                    // does not make the command fail.
                    if (firstFailure == TS_OK) firstFailure = status;
                    const StatusInfo info = statusInfo(status);
                    result[kind.key] = {{"error", describeStatus(status)}};
                    // A status without a known name is shown as its hex number.
                    table.add({kind.label, std::string("unavailable: ") + (info.name ? info.name : hex32(status))});
                }
            }
            // Which token: the device library and, for a PKCS#11 token, its
            // module and label, each with where its setting came from.
            for (const TokenSetting &setting : tokenSettings(context)) {
                // The library row is shown for every device, and its value comes from
                // deviceLibraryName(), so it is filled even when the setting is empty. The other
                // settings are shown only for a PKCS#11 device.
                const bool isLibrary = std::string(setting.variable) == "KESTRUNE_DEVICE_LIBRARY";
                if (!isLibrary && !pkcs11DeviceIsDevice()) continue;
                if (!isLibrary && setting.value.empty()) {
                    // JSON null keeps the key present for scripts; an unset setting gets no "From"
                    // key.
                    result[setting.jsonKey] = nullptr;
                    table.add({setting.label, "not set"});
                    continue;
                }
                const std::string value = isLibrary ? deviceLibraryName() : setting.value;
                result[setting.jsonKey] = value;
                result[std::string(setting.jsonKey) + "From"] = sourceOf(setting);
                // The table passes the value through printable(), while the JSON result above
                // takes it unchanged.
                table.add({setting.label, printable(value) + " (" + sourceOf(setting) + ")"});
            }
            if (softwareTokenIsDevice()) {
                result["store"] = softStorePath();
                table.add({"store", softStorePath()});
            }
            emit(context, result, [&] { table.print(); });
            // Has to follow emit: throwing earlier would lose the rows that were read. With no
            // failure this is still TS_OK and check does nothing.
            check(firstFailure, "reading the device status");
        };
    });
}

}  // namespace

void addAdminCommands(CLI::App &app, Context &context) {
    addFormat(app, context);
    addPin(app, context);
    addStatus(app, context);
}

}  // namespace kestrune::tool
