/*
 * Gives each device test a fresh token with an open connection, and wraps the calls that tests
 * repeat. SetUp makes the token, initialises the library and connects; TearDown goes the opposite
 * way. The login, container and key helpers share the fixture's handle and application path, which
 * format() replaces with the path of the application it creates.
 */
#include "softhsm_fixture.h"

#include <sys/stat.h>

#include <exception>
#include <fstream>

namespace p11test {

std::unique_ptr<SoftHsmToken> makeToken(const std::string &soPin) {
    try {
        auto token = std::make_unique<SoftHsmToken>(kTokenLabel, soPin);
        token->exportDeviceSettings();
        return token;
    } catch (const std::exception &problem) {
        ADD_FAILURE() << problem.what();
        return nullptr;
    }
}

std::string writeFile(const std::string &folder, const std::string &name, const std::string &text, unsigned mode) {
    const std::string path = folder + "/" + name;
    {
        // The inner block closes the stream, so the text is written out before the mode changes.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(path.c_str(), mode);
    return path;
}

KSV_ObjectPath applicationPath() {
    // The braces zero the rest, so this is the two-byte path 00 03.
    KSV_ObjectPath path{};
    path.idBytes[1] = 0x03;
    path.level = 2;
    return path;
}

// Four bytes, beginning with the application's two: dataPath(0x01) is 00 03 15 01.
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
    token_ = makeToken();
    ASSERT_NE(token_, nullptr);
    folder_ = token_->folder();
    ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle_), KSV_OK);
    app_ = applicationPath();
}

void DeviceTest::TearDown() {
    // TearDown also runs after a SetUp that failed before connecting, when the handle is still 0.
    if (handle_) (void)KSV_Disconnect(handle_, 0);
    (void)KSV_Finalize();
    token_.reset();
}

// A failed assertion here ends only this helper, not the calling test.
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

// The handle is replaced, while the token and app_ stay; logins have to be made again.
void DeviceTest::restart() {
    ASSERT_EQ(KSV_Disconnect(handle_, 0), KSV_OK);
    ASSERT_EQ(KSV_Finalize(), KSV_OK);
    ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle_), KSV_OK);
}

}  // namespace p11test
