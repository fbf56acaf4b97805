// kestrune_status.h is a header of its own for callers, with its own copy of
// the names: it must name every status exactly as the library's table does.
#include <kestrune_status.h>

#include "status/status_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every code of the library's range and of the device library's.
template <typename Check>
void forEveryCode(Check check) {
    check(TS_OK);
    for (uint32_t code = 0xE0010900u; code <= 0xE00109CFu; ++code) check(code);
    for (uint32_t code = 0xE0100000u; code <= 0xE0106AFFu; ++code) check(code);
}

TEST(StatusHeader, NamesEveryStatusAsTheLibraryDoes) {
    int named = 0;
    forEveryCode([&](uint32_t code) {
        const kestrune::StatusInfo info = kestrune::statusInfo(code);
        SCOPED_TRACE(code);
        if (info.name) {
            ++named;
            EXPECT_STREQ(kestrune_status_name(code), info.name);
            EXPECT_NE(std::string(kestrune_status_text(code)).find(info.explanation), std::string::npos);
        } else {
            EXPECT_STREQ(kestrune_status_name(code), "unknown status");
        }
    });
    EXPECT_GT(named, 30);
}

TEST(StatusHeader, WrongPinCodesShareOneEntry) {
    EXPECT_STREQ(kestrune_status_name(TS_E_PIN_INCORRECT | 5u), "TS_E_PIN_INCORRECT");
    EXPECT_STREQ(kestrune_status_name(KSV_E_PIN_INCORRECT | 1u), "KSV_E_PIN_INCORRECT");
    EXPECT_STREQ(kestrune_status_name(0x12345678u), "unknown status");
}

}  // namespace
