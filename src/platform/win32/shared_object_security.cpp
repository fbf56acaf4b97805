/*
 * Builds the access list that named mutexes and mappings are created with. The constructor looks
 * up the process's account, writes the list as SDDL text and has Windows turn it into a
 * descriptor, which the destructor frees. A failed account lookup only drops that account's entry;
 * a failed conversion leaves no descriptor.
 */
#include "platform/win32/shared_object_security.h"

#include <sddl.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kestrune::platform {
namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using ScopedHandle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
    void operator()(void *memory) const { ::LocalFree(memory); }
};

// The account that this process runs as, in SDDL form; empty if unknown.
std::string processAccountSid() {
    HANDLE rawToken = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return {};
    const ScopedHandle token(rawToken);
    // The first call has no buffer and only reports the size needed, which varies with the SID's
    // length.
    DWORD size = 0;
    (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    // The SID lies inside `buffer`, which must outlive the conversion below.
    const auto *user = reinterpret_cast<const TOKEN_USER *>(buffer.data());
    LPSTR text = nullptr;
    if (!::ConvertSidToStringSidA(user->User.Sid, &text)) return {};
    const std::unique_ptr<char, LocalFreer> owned(text);
    return std::string(owned.get());
}

}  // namespace

SharedObjectSecurity::SharedObjectSecurity() {
    // Full rights for the creating account (if it can be named) and for the
    // administrators; read and wait rights for everyone.
    const std::string creator = processAccountSid();
    // The entry takes 20 characters and a terminator: rights 0x00120005 give
    // "(A;;0x00120005;;;WD)".
    char everyone[32];
    std::snprintf(everyone, sizeof everyone, "(A;;0x%08lX;;;WD)", static_cast<unsigned long>(kSharedReadRights));
    // P keeps inherited entries out of the list.
    std::string sddl = "D:P";
    if (!creator.empty()) sddl += "(A;;GA;;;" + creator + ")";
    sddl += "(A;;GA;;;BA)(A;;GA;;;SY)";
    sddl += everyone;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                nullptr))
        descriptor_ = nullptr;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = TRUE;
}

// Pointers from attributes() dangle after this.
SharedObjectSecurity::~SharedObjectSecurity() {
    if (descriptor_) ::LocalFree(descriptor_);
}

}  // namespace kestrune::platform
