// Data objects at caller-named paths: written, replaced and read under the
// output convention, changed or extended in place, deleted once; reads need
// no login, changes the user's.
#include "device_interface.h"

#include <cstring>

namespace device_interface {
namespace {

Bytes text(const char *value) { return Bytes(value, value + std::strlen(value)); }
const uint8_t *bytes(const char *value) { return reinterpret_cast<const uint8_t *>(value); }
uint32_t length(const char *value) { return static_cast<uint32_t>(std::strlen(value)); }

class DataObjectTest : public DeviceInterfaceTest {
protected:
    void SetUp() override {
        DeviceInterfaceTest::SetUp();
        format();
        ASSERT_EQ(loginUser(), KSV_OK);
    }

    uint32_t write(const KSV_ObjectPath &path, const char *value) {
        return KSV_WriteData(handle_, &path, bytes(value), length(value), 1, 1);
    }
    // The whole object, asked for its length first; `status` the answer.
    Bytes read(const KSV_ObjectPath &path, uint32_t *status = nullptr) {
        uint32_t len = 0;
        uint32_t rc = KSV_ReadData(handle_, &path, nullptr, &len);
        Bytes data;
        if (rc == KSV_OK) {
            data.resize(len);
            rc = KSV_ReadData(handle_, &path, data.data(), &len);
            data.resize(len);
        }
        if (status) {
            *status = rc;
        } else {
            EXPECT_EQ(rc, KSV_OK);
        }
        return data;
    }
    Bytes readEx(const KSV_ObjectPath &path, uint32_t offset, uint32_t len, uint32_t &status) {
        Bytes data(len);
        status = KSV_ReadDataEx(handle_, &path, offset, data.data(), &len);
        return data;
    }
};

TEST_F(DataObjectTest, WriteDataCreatesAndReplacesAndReadDataFollowsTheOutputConvention) {
    const KSV_ObjectPath path = dataPath(0x21);
    uint8_t info[KSV_OBJECT_INFO_SIZE];
    ASSERT_EQ(KSV_GetObjInfo(handle_, &path, info), KSV_OK);
    EXPECT_EQ(info[0], 0);
    uint32_t status = 0;
    read(path, &status);
    EXPECT_EQ(status, KSV_E_FILE_NOT_FOUND);
    ASSERT_EQ(write(path, "first version, longer"), KSV_OK);
    ASSERT_EQ(KSV_GetObjInfo(handle_, &path, info), KSV_OK);
    EXPECT_NE(info[0], 0);
    EXPECT_EQ(read(path), text("first version, longer"));
    ASSERT_EQ(write(path, "second"), KSV_OK);
    EXPECT_EQ(read(path), text("second"));

    uint32_t len = 0;
    ASSERT_EQ(KSV_ReadData(handle_, &path, nullptr, &len), KSV_OK);
    EXPECT_EQ(len, 6u);
    uint8_t small[5];
    std::memset(small, 0xEE, sizeof small);
    len = sizeof small;
    EXPECT_EQ(KSV_ReadData(handle_, &path, small, &len), KSV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(small[0], 0xEE);
    EXPECT_EQ(KSV_ReadData(handle_, &path, small, nullptr), KSV_E_BAD_ARGUMENT);

    // An empty object is an object, replacing one or made anew, and grows
    // like any other.
    ASSERT_EQ(KSV_WriteData(handle_, &path, nullptr, 0, 1, 1), KSV_OK);
    EXPECT_EQ(read(path, &status), Bytes{});
    EXPECT_EQ(status, KSV_OK);
    const KSV_ObjectPath empty = dataPath(0x29);
    ASSERT_EQ(KSV_WriteData(handle_, &empty, nullptr, 0, 1, 1), KSV_OK);
    EXPECT_EQ(read(empty, &status), Bytes{});
    EXPECT_EQ(status, KSV_OK);
    ASSERT_EQ(KSV_WriteDataEx(handle_, &empty, 0, bytes("grown"), 5), KSV_OK);
    EXPECT_EQ(read(empty), text("grown"));

    // A key object's path is no data object's.
    uint32_t number = 0;
    ASSERT_EQ(createContainer("c", number), KSV_OK);
    KSV_ObjectPath keyObject{};
    ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, number, KSV_KIND_SIGNATURE_PUBLIC, &keyObject), KSV_OK);
    EXPECT_EQ(write(keyObject, "x"), KSV_E_EXISTS);
}

TEST_F(DataObjectTest, ReadsNeedNoLoginChangesDoAndADeleteHappensOnce) {
    const KSV_ObjectPath path = dataPath(0x30);
    ASSERT_EQ(write(path, "kept"), KSV_OK);
    ASSERT_EQ(logout(), KSV_OK);
    EXPECT_EQ(read(path), text("kept"));
    EXPECT_EQ(write(path, "x"), KSV_E_NOT_LOGGED_IN);
    EXPECT_EQ(KSV_WriteDataEx(handle_, &path, 0, bytes("x"), 1), KSV_E_NOT_LOGGED_IN);
    EXPECT_EQ(KSV_DelData(handle_, &path, 0), KSV_E_NOT_LOGGED_IN);
    EXPECT_EQ(read(path), text("kept"));
    ASSERT_EQ(loginUser(), KSV_OK);
    EXPECT_EQ(KSV_DelData(handle_, &path, 0), KSV_OK);
    EXPECT_EQ(KSV_DelData(handle_, &path, 0), KSV_E_FILE_NOT_FOUND);
    uint32_t status = 0;
    read(path, &status);
    EXPECT_EQ(status, KSV_E_FILE_NOT_FOUND);
}

TEST_F(DataObjectTest, PartialWritesChangeOrExtendTheObjectAndReadsStayInsideIt) {
    const KSV_ObjectPath path = dataPath(0x40);
    ASSERT_EQ(write(path, "0123456789"), KSV_OK);
    struct Case {
        uint32_t offset;
        const char *data;
        uint32_t expectedStatus;
        const char *expectedContent;
    };
    const Case cases[] = {
        {2, "ab", KSV_OK, "01ab456789"},                  // inside
        {8, "XYZW", KSV_OK, "01ab4567XYZW"},              // across the end
        {12, "++", KSV_OK, "01ab4567XYZW++"},             // from the end
        {15, "!", KSV_E_BAD_ARGUMENT, "01ab4567XYZW++"},  // a gap
        {0, "", KSV_OK, "01ab4567XYZW++"},                // nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(KSV_WriteDataEx(handle_, &path, c.offset, bytes(c.data), length(c.data)), c.expectedStatus);
        EXPECT_EQ(read(path), text(c.expectedContent));
    }
    uint32_t status = 0;
    EXPECT_EQ(readEx(path, 8, 4, status), text("XYZW"));
    EXPECT_EQ(status, KSV_OK);
    uint32_t len = 0;
    ASSERT_EQ(KSV_ReadDataEx(handle_, &path, 10, nullptr, &len), KSV_OK);
    EXPECT_EQ(len, 4u);
    // Ending exactly at the last byte is allowed; one past is not, nor an
    // offset and length whose sum wraps.
    readEx(path, 10, 4, status);
    EXPECT_EQ(status, KSV_OK);
    readEx(path, 10, 5, status);
    EXPECT_EQ(status, KSV_E_BAD_ARGUMENT);
    readEx(path, 0xFFFFFFF0u, 0x20, status);
    EXPECT_EQ(status, KSV_E_BAD_ARGUMENT);
    const KSV_ObjectPath missing = dataPath(0x41);
    EXPECT_EQ(KSV_WriteDataEx(handle_, &missing, 0, bytes("z"), 1), KSV_E_FILE_NOT_FOUND);
    readEx(missing, 0, 1, status);
    EXPECT_EQ(status, KSV_E_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace device_interface
