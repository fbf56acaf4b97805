// KSV_ListContainers on the PKCS#11 device: the names the container records
// carry, in the order made (by number), each whole; the output convention's
// refusals; no login needed while the records are public.
#include "softhsm_fixture.h"

#include <algorithm>
#include <string>

namespace p11test {
namespace {

// Makes containers through the KSV calls and compares the bytes of the listing with a record
// sequence written out by hand. list() asks for the size first and the bytes second, while
// create() hands back the number a later destroy needs. Both use the fixture's handle_ and app_;
// the tests call format() before either helper and log the user in before the creates.
class ListingTest : public DeviceTest {
protected:
    Bytes list() {
        uint32_t size = 0;
        uint32_t rc = KSV_ListContainers(handle_, &app_, nullptr, &size);
        // The 0xEE fill makes a byte that is counted but never written differ from the zeros in
        // the expected records.
        Bytes listing(size, 0xEE);
        if (rc == KSV_OK) rc = KSV_ListContainers(handle_, &app_, listing.data(), &size);
        EXPECT_EQ(rc, KSV_OK);
        listing.resize(size);
        return listing;
    }
    uint32_t create(const std::string &name) {
        uint32_t number = 0;
        EXPECT_EQ(KSV_CreateCon(handle_, &app_, reinterpret_cast<const uint8_t *>(name.data()),
                                static_cast<uint32_t>(name.size()), &number),
                  KSV_OK)
            << name;
        return number;
    }
};

TEST_F(ListingTest, ListsEveryContainerWholeInTheOrderMade) {
    format();
    EXPECT_EQ(list(), Bytes{});
    ASSERT_EQ(loginUser(), KSV_OK);
    create("zed");
    // The explicit length keeps the zero inside the name; built from a plain literal, the string
    // would end after x.
    create(std::string("x\0y", 3));
    const uint32_t gone = create("gone");
    create("a");
    ASSERT_EQ(KSV_DestroyCon(handle_, &app_, gone, 0), KSV_OK);
    ASSERT_EQ(logout(), KSV_OK);
    // A record is the name's length in four bytes, lowest first, then the name with no terminator:
    // 7 + 7 + 5 = 19 bytes here.
    const Bytes expected{3, 0, 0, 0, 'z', 'e', 'd', 3, 0, 0, 0, 'x', 0, 'y', 1, 0, 0, 0, 'a'};
    EXPECT_EQ(list(), expected);
}

TEST_F(ListingTest, RefusesWhatTheOutputConventionRefuses) {
    format();
    ASSERT_EQ(loginUser(), KSV_OK);
    create("alice");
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
        // Earlier calls may have changed size; with 16 again, lack of room can't be the cause of a
        // refusal.
        size = sizeof buffer;
        EXPECT_EQ(KSV_ListContainers(c.handle, c.app, buffer, c.len), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace p11test
