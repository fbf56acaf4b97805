// The access list of the status memory, its mutex and the machine locks:
// full rights for the creating account, administrators and the system;
// open, read and wait for everyone; never a null list that lets anyone write.
#include "platform/win32/shared_object_security.h"

#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <string>

namespace {

using kestrune::platform::kSharedReadRights;
using kestrune::platform::SharedObjectSecurity;

std::string sidText(PSID sid) {
    LPSTR text = nullptr;
    if (!::ConvertSidToStringSidA(sid, &text)) return {};
    std::string result(text);
    ::LocalFree(text);
    return result;
}

TEST(SharedObjectSecurity, EveryoneMayReadAndWaitButNotWrite) {
    SharedObjectSecurity security;
    SECURITY_ATTRIBUTES *attributes = security.attributes();
    ASSERT_NE(attributes, nullptr);
    BOOL present = FALSE;
    BOOL defaulted = TRUE;
    PACL acl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(attributes->lpSecurityDescriptor, &present, &acl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(acl, nullptr) << "a null access list lets every account write";
    EXPECT_FALSE(defaulted);

    bool everyoneSeen = false;
    int fullRights = 0;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void *raw = nullptr;
        ASSERT_TRUE(::GetAce(acl, i, &raw));
        const auto *ace = static_cast<const ACCESS_ALLOWED_ACE *>(raw);
        ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        const std::string sid = sidText(const_cast<DWORD *>(&ace->SidStart));
        if (sid == "S-1-1-0") {
            everyoneSeen = true;
            EXPECT_EQ(ace->Mask, kSharedReadRights);
            EXPECT_EQ(ace->Mask & (FILE_MAP_WRITE | WRITE_DAC | WRITE_OWNER | DELETE), 0u);
        } else {
            EXPECT_EQ(ace->Mask, static_cast<DWORD>(GENERIC_ALL)) << sid;
            ++fullRights;
        }
    }
    EXPECT_TRUE(everyoneSeen);
    EXPECT_GE(fullRights, 2);  // administrators and the system, and the creator where it can be named
}

TEST(SharedObjectSecurity, AMappingMadeWithItCanBeOpenedForReading) {
    SharedObjectSecurity security;
    const std::string name = "kestrune-test-acl-" + std::to_string(::GetCurrentProcessId());
    HANDLE mapping =
        ::CreateFileMappingA(INVALID_HANDLE_VALUE, security.attributes(), PAGE_READWRITE, 0, 1024, name.c_str());
    ASSERT_NE(mapping, nullptr);
    HANDLE reader = ::OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    EXPECT_NE(reader, nullptr);
    if (reader) ::CloseHandle(reader);
    ::CloseHandle(mapping);
}

}  // namespace
