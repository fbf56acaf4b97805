// A cipher context belongs to the connection that set it up: another
// connection cannot use it, and it ends with its connection.
#include "device_interface.h"

#include <cstring>

namespace device_interface {
namespace {

class CipherTest : public DeviceInterfaceTest {};

TEST_F(CipherTest, ContextsBelongToTheirConnectionAndEndWithIt) {
    format();
    uint8_t record[KSV_SECRET_KEY_SIZE] = {};
    std::memset(record, 7, 16);
    record[KSV_SECRET_KEY_LENGTH_OFFSET] = 16;
    alignas(8) uint8_t memory[KSV_CIPHER_CONTEXT_SIZE] = {};
    void *context = memory;
    ASSERT_EQ(KSV_CipherInit(handle_, KSV_CIPHER_AES, 0, record, nullptr, 0, KSV_DIRECTION_ENCRYPT, &context), KSV_OK);
    uint32_t other = 0;
    ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &other), KSV_OK);
    uint8_t in[16] = {};
    uint8_t out[16];
    uint32_t len = sizeof out;
    EXPECT_EQ(KSV_CipherUpdate(other, context, in, 16, out, &len), KSV_E_BAD_HANDLE) << "another connection's";
    ASSERT_EQ(KSV_Disconnect(handle_, 0), KSV_OK);
    handle_ = other;
    len = sizeof out;
    EXPECT_EQ(KSV_CipherUpdate(handle_, context, in, 16, out, &len), KSV_E_BAD_HANDLE) << "after its connection";
    ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &other), KSV_OK);
    len = sizeof out;
    EXPECT_EQ(KSV_CipherUpdate(other, context, in, 16, out, &len), KSV_E_BAD_HANDLE) << "on a new connection";
    (void)KSV_Disconnect(other, 0);
}

}  // namespace
}  // namespace device_interface
