// Checks on a software token's store file, made directly with SQLite.
#pragma once

#include <string>

namespace kestrune::testing {

// Runs SQLite's integrity check on the store at `path`, read-only; `answer`
// receives what it said (or why it could not run). True if it said "ok".
bool storePassesIntegrityCheck(const std::string &path, std::string &answer);

}  // namespace kestrune::testing
