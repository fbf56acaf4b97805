// kestrune_status.h is a header of its own for callers, with its own lookup
// over the status list that the library's table is also made from: it must
// name every status exactly as the library's table does, and its text must
// begin with the library's meaning.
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
    for (const uint32_t family : {KSV_E_PKCS11, KSV_E_PKCS11_VENDOR}) {
        for (const uint32_t value : {0x0u, 0x5u, 0xA0u, 0xFFFFu}) check(family | value);
    }
}

TEST(StatusHeader, NamesEveryStatusAsTheLibraryDoes) {
    int named = 0;
    forEveryCode([&](uint32_t code) {
        const kestrune::StatusInfo info = kestrune::statusInfo(code);
        SCOPED_TRACE(code);
        if (info.name) {
            ++named;
            EXPECT_STREQ(kestrune_status_name(code), info.name);
            EXPECT_EQ(std::string(kestrune_status_text(code)).rfind(info.explanation, 0), 0u);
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

TEST(StatusHeader, ModuleValuesKeepTheirFamilyAndShowTheValue) {
    EXPECT_STREQ(kestrune_status_name(KSV_E_PKCS11 | 0xA0u), "KSV_E_PKCS11");
    EXPECT_STREQ(kestrune_status_name(KSV_E_PKCS11_VENDOR | 0x12u), "KSV_E_PKCS11_VENDOR");
    EXPECT_NE(kestrune::describeStatus(KSV_E_PKCS11 | 0xA0u).find("0xA0"), std::string::npos);
}

}  // namespace
