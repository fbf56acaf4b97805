// The command table: each group of subcommands registers itself on the
// application. A subcommand's callback only stores its action in the
// context; main runs it after the whole command line has been parsed.
#pragma once

#include "common.h"

#include <CLI/CLI.hpp>

namespace kestrune::tool {

void addAdminCommands(CLI::App &app, Context &context);   // format, pin, status
void addKeyCommands(CLI::App &app, Context &context);     // key gen|show|export|import|destroy
void addCryptoCommands(CLI::App &app, Context &context);  // sign, verify, encrypt, decrypt, digest, random
void addFileCommands(CLI::App &app, Context &context);    // file put|get|rm|ls
void addDemoCommand(CLI::App &app, Context &context);     // demo
void addCertCommands(CLI::App &app, Context &context);    // cert self-sign|req

// A category option (0 to 3) shared by the file commands.
inline CLI::Validator categoryRange() { return CLI::Range(0u, KESTRUNE_CATEGORY_COUNT - 1); }

}  // namespace kestrune::tool
