// The behaviour every device library shows through its KSV_* operations,
// whatever holds its token: one table of cases, built once for each device
// library against its core (soft_device.cpp: the software token on a store
// of its own; pkcs11_device.cpp: the PKCS#11 device on a SoftHSM2 token of
// its own). What only one device has stays in its own tests.
#pragma once

#include <ksv_api.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace device_interface {

using Bytes = std::vector<uint8_t>;

inline constexpr char kPin[] = "123456";

// The token a device library works on, for one test: made before the
// library is initialised, removed after it is finalised.
class DeviceToken {
public:
    virtual ~DeviceToken() = default;
};
// Made by the device's own source.
std::unique_ptr<DeviceToken> makeDeviceToken();

// A fresh token with one connection open.
class DeviceInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // KSV_InitDev and KSV_CreateApp as the library formats: every PIN kPin.
    void format();
    uint32_t loginUser();
    uint32_t logout();
    uint32_t createContainer(const std::string &name, uint32_t &number);

    std::unique_ptr<DeviceToken> token_;
    uint32_t handle_ = 0;
    KSV_ObjectPath app_{};
};

KSV_ObjectPath dataPath(uint8_t last);

}  // namespace device_interface
