/*
 * Builds a throwaway SoftHSM2 token and drives the KSV_* operations on it for the tests.
 * makeSoftHsmToken comes before the connect, since the environment it sets picks the
 * configuration, module and token. SetUp then leaves handle_ and app_ for the login, container and
 * path helpers to share. A test that creates containers first calls format, then loginUser.
 * TearDown disconnects and finalizes before it deletes the folder.
 */
#include "softhsm_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace p11test {

std::string makeSoftHsmToken(const std::string &soPin, const std::string &userPin) {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char pattern[] = "/tmp/ksv-pkcs11-test-XXXXXX";
    const char *made = ::mkdtemp(pattern);
    if (!made) return {};
    const std::string folder = made;
    std::filesystem::create_directory(folder + "/tokens");
    const std::string conf = writeFile(folder, "softhsm2.conf",
                                       "directories.tokendir = " + folder + "/tokens\nobjectstore.backend = file\n"
                                       "log.level = ERROR\nslots.removable = false\n",
                                       0600);
    ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    ::setenv("KSV_PKCS11_MODULE", SOFTHSM_MODULE, 1);
    ::setenv("KSV_PKCS11_TOKEN", kTokenLabel, 1);
    ::unsetenv("KSV_PKCS11_SO_PIN_FILE");
    // The tool runs as a child process and inherits SOFTHSM2_CONF, so the variable must be set by
    // now for the token to land in this folder.
    const std::string command = std::string(SOFTHSM2_UTIL) + " --init-token --free --label " + kTokenLabel +
                                " --so-pin " + soPin + " --pin " + userPin + " >/dev/null";
    // An empty string is the sign of failure that the SetUp methods check for.
    if (std::system(command.c_str()) != 0) return {};
    return folder;
}

std::string writeFile(const std::string &folder, const std::string &name, const std::string &text, unsigned mode) {
    const std::string path = folder + "/" + name;
    {
        // The inner block closes the stream, so the text is written out before the mode changes
        // and the path is returned.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(path.c_str(), mode);
    return path;
}

KSV_ObjectPath applicationPath() {
    KSV_ObjectPath path{};
    path.idBytes[1] = 0x03;
    path.level = 2;
    return path;
}

// The application's path with two more bytes: dataPath(0x21) is 00 03 15 21 at level 4.
KSV_ObjectPath dataPath(uint8_t last) {
    KSV_ObjectPath path{};
    path.idBytes[0] = 0x00;
    path.idBytes[1] = 0x03;
    path.idBytes[2] = 0x15;
    path.idBytes[3] = last;
    path.level = 4;
    return path;
}

void DeviceTest::SetUp() {
    folder_ = makeSoftHsmToken();
    ASSERT_FALSE(folder_.empty()) << "no SoftHSM2 token";
    ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle_), KSV_OK);
    app_ = applicationPath();
}

// Also runs after a SetUp that failed halfway, hence the checks for a handle of 0 and an empty
// folder.
void DeviceTest::TearDown() {
    if (handle_) (void)KSV_Disconnect(handle_, 0);
    (void)KSV_Finalize();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
}

// A failed ASSERT leaves only this function, not the calling test. app_ changes only once both
// calls have succeeded.
void DeviceTest::format() {
    ASSERT_EQ(KSV_InitDev(handle_, bytes(kPin), length(kPin), 0, bytes(kPin), length(kPin), 6, bytes(kPin),
                          length(kPin), 6, 0),
              KSV_OK);
    KSV_ObjectPath app{};
    ASSERT_EQ(KSV_CreateApp(handle_, bytes("Tarnsley"), 8, bytes(kPin), length(kPin), &app, 0), KSV_OK);
    app_ = app;
}

uint32_t DeviceTest::loginUser(const char *pin) { return KSV_Login(handle_, &app_, KSV_PIN_USER, bytes(pin), length(pin)); }
uint32_t DeviceTest::loginAdmin(const char *pin) {
    return KSV_Login(handle_, &app_, KSV_PIN_ADMIN, bytes(pin), length(pin));
}
uint32_t DeviceTest::logout() { return KSV_Logout(handle_, &app_, KSV_PIN_USER); }

// A failure is recorded but does not stop the test.
uint32_t DeviceTest::createContainer(const char *name) {
    uint32_t number = 0;
    EXPECT_EQ(KSV_CreateCon(handle_, &app_, bytes(name), length(name), &number), KSV_OK);
    return number;
}

KSV_ObjectPath DeviceTest::keyPath(uint32_t container, uint32_t kind) {
    KSV_ObjectPath path{};
    EXPECT_EQ(KSV_GetConObjPath(handle_, &app_, container, kind, &path), KSV_OK);
    return path;
}

void DeviceTest::restart() {
    ASSERT_EQ(KSV_Disconnect(handle_, 0), KSV_OK);
    ASSERT_EQ(KSV_Finalize(), KSV_OK);
    ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle_), KSV_OK);
}

}  // namespace p11test
