// What the token holds, where its device library can say: the interface's
// 39 exports find a container only by its name, so the listing comes from
// the optional device operation KSV_ListContainers of the device library
// that the library loaded (common/loaded_device.h).
#pragma once

#include "common.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrune::tool {

// The container names in the order the token made them, or nullopt if the
// device library offers no listing. Throws TokenError if the listing fails.
std::optional<std::vector<std::string>> listContainers();

}  // namespace kestrune::tool
