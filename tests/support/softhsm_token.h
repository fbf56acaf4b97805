// A SoftHSM2 token of its own for a test process, a benchmark or the demo:
// a fresh temporary folder with SoftHSM2's configuration (SOFTHSM2_CONF),
// its token files and a file with the security officer's PIN, one token
// initialised there with a known label, and the settings that make the
// library drive it through libksv_pkcs11.so. The folder is removed with
// everything in it when the object goes (KESTRUNE_KEEP_TEST_STORE keeps it).
#pragma once

#include "child_process.h"

#include <string>

namespace kestrune::testing {

// Where SoftHSM2 and our PKCS#11 device library are: set by the build.
struct SoftHsmPaths {
    std::string module;       // libsofthsm2.so
    std::string util;         // softhsm2-util
    std::string deviceLibrary;  // libksv_pkcs11.so
};
SoftHsmPaths softHsmPaths();

class SoftHsmToken {
public:
    static constexpr const char *kLabel = "kestrune-test";
    // The security officer's PIN: the text a format passes as the device key
    // by default, so that a format on this token is authorised as on the
    // software token, and the administrator PIN after a format is the same.
    static constexpr const char *kSoPin = "123456";
    static constexpr const char *kUserPin = "123456";

    // Makes the folder and initialises the token (softhsm2-util, within a
    // deadline), its security officer's PIN `soPin` (the SO PIN file holds
    // it). Throws std::runtime_error, with softhsm2-util's own words, on any
    // failure.
    explicit SoftHsmToken(const std::string &label = kLabel, const std::string &soPin = kSoPin);
    SoftHsmToken(const SoftHsmToken &) = delete;
    SoftHsmToken &operator=(const SoftHsmToken &) = delete;
    ~SoftHsmToken();

    [[nodiscard]] const std::string &folder() const { return folder_; }
    [[nodiscard]] const std::string &label() const { return label_; }
    [[nodiscard]] std::string configFile() const { return folder_ + "/softhsm2.conf"; }

    // SOFTHSM2_CONF alone: what SoftHSM2 itself (or a p11-kit server in
    // front of it) needs.
    [[nodiscard]] Environment moduleSettings() const;
    // What the PKCS#11 device library itself needs to reach this token: its
    // module and token label, and SOFTHSM2_CONF. No SO PIN file: a format
    // then presents the text it is given as the SO PIN.
    [[nodiscard]] Environment deviceSettings() const;
    // Everything that makes libkestrune.so use this token: the device
    // settings, the device library and the SO PIN file.
    [[nodiscard]] Environment librarySettings() const;

    // Initialises one more token, labelled `label`, beside the first (same
    // configuration, next free slot).
    void addToken(const std::string &label);

    // Sets librarySettings() in this process's environment (before the
    // device library is loaded and initialised).
    void exportLibrarySettings() const;
    // Sets deviceSettings() in this process's environment and removes an SO
    // PIN file setting it may have had: for a program on the device's own
    // KSV_* operations.
    void exportDeviceSettings() const;

private:
    std::string folder_;
    std::string label_;
    std::string soPin_;
};

}  // namespace kestrune::testing
