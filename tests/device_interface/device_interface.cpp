#include "device_interface.h"

namespace device_interface {
namespace {

const uint8_t *bytes(const char *text) { return reinterpret_cast<const uint8_t *>(text); }
uint32_t length(const char *text) { return static_cast<uint32_t>(std::char_traits<char>::length(text)); }

}  // namespace

void DeviceInterfaceTest::SetUp() {
    token_ = makeDeviceToken();
    ASSERT_NE(token_, nullptr) << "no token for the device";
    ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle_), KSV_OK);
}

void DeviceInterfaceTest::TearDown() {
    if (handle_) (void)KSV_Disconnect(handle_, 0);
    (void)KSV_Finalize();
    token_.reset();
}

void DeviceInterfaceTest::format() {
    ASSERT_EQ(KSV_InitDev(handle_, bytes(kPin), length(kPin), 0, bytes(kPin), length(kPin), 6, bytes(kPin),
                          length(kPin), 6, 0),
              KSV_OK);
    ASSERT_EQ(KSV_CreateApp(handle_, bytes("Tarnsley"), 8, bytes(kPin), length(kPin), &app_, 0), KSV_OK);
}

uint32_t DeviceInterfaceTest::loginUser() {
    return KSV_Login(handle_, &app_, KSV_PIN_USER, bytes(kPin), length(kPin));
}

uint32_t DeviceInterfaceTest::logout() { return KSV_Logout(handle_, &app_, KSV_PIN_USER); }

uint32_t DeviceInterfaceTest::createContainer(const std::string &name, uint32_t &number) {
    return KSV_CreateCon(handle_, &app_, reinterpret_cast<const uint8_t *>(name.data()),
                         static_cast<uint32_t>(name.size()), &number);
}

KSV_ObjectPath dataPath(uint8_t last) {
    KSV_ObjectPath path{};
    path.idBytes[1] = 0x03;
    path.idBytes[2] = 0x15;
    path.idBytes[3] = last;
    path.level = 4;
    return path;
}

}  // namespace device_interface
