// A SoftHSM2 token of its own for each test process, made by the tests'
// token maker, and a connection to it through the PKCS#11 device's KSV_*
// operations.
#pragma once

#include <ksv_api.h>

#include "softhsm_token.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace p11test {

using kestrune::testing::SoftHsmToken;

// Both PINs of a fresh token.
inline constexpr const char *kPin = SoftHsmToken::kUserPin;
static_assert(std::char_traits<char>::compare(SoftHsmToken::kUserPin, SoftHsmToken::kSoPin, 7) == 0);
inline constexpr const char *kTokenLabel = SoftHsmToken::kLabel;

using Bytes = std::vector<uint8_t>;

// A token labelled kTokenLabel whose security officer's PIN is `soPin`, with
// the device's settings pointed at it in this process and no SO PIN file
// named (a format presents the device key). Null, with the failure
// reported, when no token can be made.
std::unique_ptr<SoftHsmToken> makeToken(const std::string &soPin = kPin);
// Writes `text` into folder/name with `mode`; returns the path.
std::string writeFile(const std::string &folder, const std::string &name, const std::string &text, unsigned mode);

inline const uint8_t *bytes(const char *text) { return reinterpret_cast<const uint8_t *>(text); }
inline uint32_t length(const char *text) { return static_cast<uint32_t>(std::char_traits<char>::length(text)); }

// A test on a fresh token with one connection open.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // KSV_InitDev and KSV_CreateApp as the library formats: every text kPin.
    void format();
    uint32_t loginUser(const char *pin = kPin);
    uint32_t loginAdmin(const char *pin = kPin);
    uint32_t logout();
    // A container, created under the user's login.
    uint32_t createContainer(const char *name);
    KSV_ObjectPath keyPath(uint32_t container, uint32_t kind);
    // Ends the connection and the library, and starts both again: what a
    // new process sees of the token (a PKCS#11 login ends with C_Finalize).
    void restart();

    std::unique_ptr<SoftHsmToken> token_;
    std::string folder_;
    uint32_t handle_ = 0;
    KSV_ObjectPath app_{};
};

KSV_ObjectPath applicationPath();
KSV_ObjectPath dataPath(uint8_t last);

}  // namespace p11test
