// A software token store of its own for each test process: a fresh
// temporary folder that KSV_SOFT_STORE points into, removed at exit. Call
// useFreshStore() before the first device connection of the process (the
// store is opened once per process).
#pragma once

#include <string>

namespace kestrune::testing {

// Creates the folder, sets KSV_SOFT_STORE (and KESTRUNE_LOG_FILE) into it and
// returns the folder. Later calls return the same folder.
std::string useFreshStore();

// The folder made by useFreshStore (empty before).
std::string storeFolder();

}  // namespace kestrune::testing
