// Steps that destroy something run only when asked: --force, or the word
// "yes" typed on the terminal. Without either the tool refuses and changes
// nothing.
#pragma once

#include "common.h"

#include <string>

namespace kestrune::tool {

// Returns if `force` is set or the user types "yes" to `question` on the
// terminal; otherwise throws NotConfirmedError naming `what` and --force.
void confirmOrRefuse(bool force, const std::string &what, const std::string &question);

}  // namespace kestrune::tool
