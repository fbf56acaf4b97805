// KSV_ListContainers, the optional listing: every container by name, in the
// order made, each name whole (a zero byte inside it included); the output
// convention's refusals; no login needed.
#include "device_interface.h"

#include <algorithm>

namespace device_interface {
namespace {

class ListingTest : public DeviceInterfaceTest {
protected:
    Bytes list() {
        uint32_t size = 0;
        uint32_t rc = KSV_ListContainers(handle_, &app_, nullptr, &size);
        Bytes listing(size, 0xEE);
        if (rc == KSV_OK) rc = KSV_ListContainers(handle_, &app_, listing.data(), &size);
        EXPECT_EQ(rc, KSV_OK);
        listing.resize(size);
        return listing;
    }
};

TEST_F(ListingTest, ListsEveryContainerWholeInTheOrderMadeAndNeedsNoLogin) {
    format();
    EXPECT_EQ(list(), Bytes{});
    ASSERT_EQ(loginUser(), KSV_OK);
    uint32_t number = 0;
    uint32_t gone = 0;
    for (const std::string &name : {std::string("zed"), std::string("x\0y", 3), std::string("gone"), std::string("a")}) {
        ASSERT_EQ(createContainer(name, number), KSV_OK) << name;
        if (name == "gone") gone = number;
    }
    ASSERT_EQ(KSV_DestroyCon(handle_, &app_, gone, 0), KSV_OK);
    ASSERT_EQ(logout(), KSV_OK);
    const Bytes expected{3, 0, 0, 0, 'z', 'e', 'd', 3, 0, 0, 0, 'x', 0, 'y', 1, 0, 0, 0, 'a'};
    EXPECT_EQ(list(), expected);
}

TEST_F(ListingTest, RefusesWhatTheOutputConventionRefuses) {
    format();
    ASSERT_EQ(loginUser(), KSV_OK);
    uint32_t number = 0;
    ASSERT_EQ(createContainer("alice", number), KSV_OK);
    uint8_t buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    uint32_t size = 8;  // one short of the 9 bytes
    EXPECT_EQ(KSV_ListContainers(handle_, &app_, buffer, &size), KSV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::count(std::begin(buffer), std::end(buffer), 0xEE), 16) << "written past a refusal";

    KSV_ObjectPath otherApp = app_;
    otherApp.idBytes[0] ^= 1;
    struct Case {
        const char *what;
        uint32_t handle;
        const KSV_ObjectPath *app;
        uint32_t *len;
        uint32_t expected;
    } cases[] = {
        {"no length", handle_, &app_, nullptr, KSV_E_BAD_ARGUMENT},
        {"no application path", handle_, nullptr, &size, KSV_E_BAD_ARGUMENT},
        {"another application", handle_, &otherApp, &size, KSV_E_FILE_NOT_FOUND},
        {"no such connection", handle_ + 100, &app_, &size, KSV_E_BAD_HANDLE},
    };
    for (const Case &c : cases) {
        size = sizeof buffer;
        EXPECT_EQ(KSV_ListContainers(c.handle, c.app, buffer, c.len), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace device_interface
