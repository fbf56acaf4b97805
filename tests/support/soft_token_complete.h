// The one check that the device library under test is the complete software
// token: tests on the software token call it first, and fail (never skip)
// when any KSV_* operation is missing, so that a token that lost an
// operation cannot pass by leaving its tests out.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::testing {

// Every KSV_* operation of the device library interface, by name.
const std::vector<std::string> &deviceOperationNames();

// The operations that the library named by KESTRUNE_DEVICE_LIBRARY (on
// Windows, without the setting: KSV_API.dll) does not export. A library that
// is not named or cannot be loaded lacks all of them; `problem` then says
// why.
std::vector<std::string> missingDeviceOperations(std::string &problem);

// Success if the device library under test exports every operation, else a
// failure that names each missing one. Use as
// ASSERT_TRUE(softTokenIsComplete()).
::testing::AssertionResult softTokenIsComplete();

}  // namespace kestrune::testing
