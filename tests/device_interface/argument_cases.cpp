// What every device refuses before it touches its token: a null pointer
// where the operation needs one, and a handle that names no connection.
#include "device_interface.h"

namespace device_interface {
namespace {

class ArgumentTest : public DeviceInterfaceTest {
protected:
    void SetUp() override {
        DeviceInterfaceTest::SetUp();
        format();
        ASSERT_EQ(loginUser(), KSV_OK);
    }
};

TEST_F(ArgumentTest, NullPointersAndUnknownHandlesAreRefused) {
    const KSV_ObjectPath path = dataPath(0x01);
    uint32_t len = 4;
    uint8_t buf[4];
    const uint32_t bad = handle_ + 1000;
    const std::pair<const char *, uint32_t> cases[] = {
        {"WriteData null data", KSV_WriteData(handle_, &path, nullptr, 4, 1, 1)},
        {"WriteData null path", KSV_WriteData(handle_, nullptr, buf, 4, 1, 1)},
        {"ReadData null path", KSV_ReadData(handle_, nullptr, buf, &len)},
        {"ReadDataEx null len", KSV_ReadDataEx(handle_, &path, 0, buf, nullptr)},
        {"WriteDataEx null data", KSV_WriteDataEx(handle_, &path, 0, nullptr, 2)},
        {"DelData null path", KSV_DelData(handle_, nullptr, 0)},
        {"CreateCon null number", KSV_CreateCon(handle_, &app_, buf, 1, nullptr)},
        {"GetConNum null name", KSV_GetConNum(handle_, &app_, nullptr, 1, &len)},
        {"GetConObjPath null path", KSV_GetConObjPath(handle_, &app_, 1, KSV_KIND_EXCHANGE_PUBLIC, nullptr)},
        {"GenKeyPair null path", KSV_GenKeyPair(handle_, nullptr, 1024, 0)},
        {"ReadPub null key", KSV_ReadPub(handle_, &path, nullptr)},
        {"PubEnc no key", KSV_PubEnc(handle_, nullptr, nullptr, 0, buf, 1, buf, &len)},
        {"PubEnc null length", KSV_PubEnc(handle_, nullptr, nullptr, 0, buf, 1, buf, nullptr)},
        {"GenSecKey null key", KSV_GenSecKey(handle_, 16, 0, nullptr)},
        {"CipherInit null context", KSV_CipherInit(handle_, KSV_CIPHER_AES, 0, buf, nullptr, 0, 1, nullptr)},
        {"CipherFinal null context", KSV_CipherFinal(handle_, nullptr, buf, 0, buf, &len)},
        {"GetDevParam null len", KSV_GetDevParam(handle_, KSV_DEV_PARAM_FREE_SPACE, buf, nullptr)},
    };
    for (const auto &[name, status] : cases) EXPECT_EQ(status, KSV_E_BAD_ARGUMENT) << name;
    EXPECT_EQ(KSV_ReadData(bad, &path, buf, &len), KSV_E_BAD_HANDLE);
    EXPECT_EQ(KSV_WriteData(bad, &path, buf, 4, 1, 1), KSV_E_BAD_HANDLE);
    EXPECT_EQ(KSV_GetDevParam(bad, KSV_DEV_PARAM_FREE_SPACE, buf, &len), KSV_E_BAD_HANDLE);
}

}  // namespace
}  // namespace device_interface
