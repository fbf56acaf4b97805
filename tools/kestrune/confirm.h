// Steps that destroy something run only when asked: --force, or the word
// "yes" typed on the terminal. Without either the tool refuses and changes
// nothing.
#pragma once

#include "common.h"

#include <string>
#include <vector>

namespace kestrune::tool {

// Returns if `force` is set or the user types "yes" to `question` on the
// terminal; otherwise throws NotConfirmedError naming `what` and --force.
void confirmOrRefuse(bool force, const std::string &what, const std::string &question);

// The labels of one category of the token's file store, in slot order.
std::vector<std::string> storedLabels(uint32_t category);

// A file stored under `label` in `category` is replaced only when asked; a
// free label needs no question. `storing` names what would go there.
void confirmLabelReplace(bool force, const std::string &label, uint32_t category, const std::string &storing);

// Deleting the file under `label` is always asked; for a label that is not
// there nothing is asked, and the delete reports it.
void confirmLabelDelete(bool force, const std::string &label, uint32_t category);

}  // namespace kestrune::tool
