// Containers and data objects on SoftHSM2.
#include "softhsm_fixture.h"

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <cstring>

namespace p11test {
namespace {

// Takes containers and data objects through their life on a token that SetUp formats and logs into
// anew for each test: made, found, changed, refused, deleted and found again after a restart.
// Tests write through the KSV calls and compare the whole content that read() returns with text(),
// so a stray or missing byte shows. The leftover-copy test also works on the PKCS#11 module
// directly, using objectsLabelled() to count the stored copies that the KSV calls don't reveal.
// Several tests log out midway to separate the calls that need the user's login from those that
// don't.
class ObjectsTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        format();
        // A failed ASSERT in SetUp keeps the test body from running, so no test starts without the
        // login.
        ASSERT_EQ(loginUser(), KSV_OK);
    }

    Bytes read(const KSV_ObjectPath &path) {
        uint32_t len = 0;
        EXPECT_EQ(KSV_ReadData(handle_, &path, nullptr, &len), KSV_OK);
        // For an empty object the vector has no storage, so the second call may pass a null
        // pointer again; the result is still empty while len is 0.
        Bytes data(len);
        EXPECT_EQ(KSV_ReadData(handle_, &path, data.data(), &len), KSV_OK);
        data.resize(len);
        return data;
    }
};

// Leaves out the terminator and stops at the first zero byte, so it can't express content with a
// zero inside.
Bytes text(const char *value) { return Bytes(value, value + std::strlen(value)); }

TEST_F(ObjectsTest, ContainersAreFoundByNameAndNumber) {
    const uint32_t first = createContainer("signing");
    const uint32_t second = createContainer("exchange");
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    uint32_t number = 0;
    // The refused duplicate uses up no number: after 1 and 2, the next successful create below
    // gets 3.
    EXPECT_EQ(KSV_CreateCon(handle_, &app_, bytes("signing"), 7, &number), KSV_E_EXISTS);
    ASSERT_EQ(KSV_GetConNum(handle_, &app_, bytes("exchange"), 8, &number), KSV_OK);
    EXPECT_EQ(number, second);
    EXPECT_EQ(KSV_GetConNum(handle_, &app_, bytes("missing"), 7, &number), KSV_E_NO_CONTAINER);

    const KSV_ObjectPath path = keyPath(first, KSV_KIND_SIGNATURE_PUBLIC);
    EXPECT_EQ(path.idBytes[0], 0x40);
    EXPECT_EQ(path.idBytes[1], 2);
    EXPECT_EQ(path.idBytes[2], 0x12);
    // The fourth id byte holds the container's number, 1 here.
    EXPECT_EQ(path.idBytes[3], first);
    EXPECT_EQ(path.level, 4u);
    KSV_ObjectPath unused{};
    EXPECT_EQ(KSV_GetConObjPath(handle_, &app_, 77, KSV_KIND_SIGNATURE_PUBLIC, &unused), KSV_E_NO_CONTAINER);
    EXPECT_EQ(KSV_GetConObjPath(handle_, &app_, first, 0x30002, &unused), KSV_E_BAD_ARGUMENT);

    ASSERT_EQ(KSV_DestroyCon(handle_, &app_, first, 0), KSV_OK);
    EXPECT_EQ(KSV_GetConNum(handle_, &app_, bytes("signing"), 7, &number), KSV_E_NO_CONTAINER);
    // Destroying twice is an error, not a silent success.
    EXPECT_EQ(KSV_DestroyCon(handle_, &app_, first, 0), KSV_E_NO_CONTAINER);
    // Numbers are never issued twice.
    EXPECT_EQ(createContainer("signing"), 3u);
    // Without a login: found, but not made or destroyed.
    ASSERT_EQ(logout(), KSV_OK);
    // The name now belongs to container 3, the one the destroy below is refused for.
    ASSERT_EQ(KSV_GetConNum(handle_, &app_, bytes("signing"), 7, &number), KSV_OK);
    EXPECT_EQ(KSV_CreateCon(handle_, &app_, bytes("other"), 5, &number), KSV_E_NOT_LOGGED_IN);
    EXPECT_EQ(KSV_DestroyCon(handle_, &app_, 3, 0), KSV_E_NOT_LOGGED_IN);
}

TEST_F(ObjectsTest, DataObjectsAreWrittenReplacedAndDeleted) {
    const KSV_ObjectPath path = dataPath(1);
    uint8_t info[KSV_OBJECT_INFO_SIZE];
    ASSERT_EQ(KSV_GetObjInfo(handle_, &path, info), KSV_OK);
    // An absent object is no error for KSV_GetObjInfo: the call succeeds and a zero first byte
    // tells it. KSV_ReadData reports absence by its status instead.
    EXPECT_EQ(info[0], 0);
    ASSERT_EQ(KSV_WriteData(handle_, &path, bytes("first version"), 13, 0, 1), KSV_OK);
    ASSERT_EQ(KSV_GetObjInfo(handle_, &path, info), KSV_OK);
    EXPECT_NE(info[0], 0);
    EXPECT_EQ(read(path), text("first version"));
    // Six bytes over thirteen: the object shrinks to the new content and keeps no tail of the old
    // one.
    ASSERT_EQ(KSV_WriteData(handle_, &path, bytes("second"), 6, 0, 1), KSV_OK);
    EXPECT_EQ(read(path), text("second"));
    // An empty object, then a longer one again.
    const KSV_ObjectPath empty = dataPath(9);
    // A null pointer is accepted with length 0, and the object then exists, since read() expects
    // KSV_OK.
    ASSERT_EQ(KSV_WriteData(handle_, &empty, nullptr, 0, 0, 1), KSV_OK);
    EXPECT_EQ(read(empty), Bytes{});
    // Offset 0 is also the end of an empty object, so this write extends it from 0 to 5 bytes.
    ASSERT_EQ(KSV_WriteDataEx(handle_, &empty, 0, bytes("grown"), 5), KSV_OK);
    EXPECT_EQ(read(empty), text("grown"));

    // Three bytes of room for the six of "second".
    uint8_t small[3];
    uint32_t len = sizeof small;
    EXPECT_EQ(KSV_ReadData(handle_, &path, small, &len), KSV_E_BUFFER_TOO_SMALL);
    // Reads need no login; writes and deletes do.
    ASSERT_EQ(logout(), KSV_OK);
    EXPECT_EQ(read(path), text("second"));
    EXPECT_EQ(KSV_WriteData(handle_, &path, bytes("x"), 1, 0, 1), KSV_E_NOT_LOGGED_IN);
    EXPECT_EQ(KSV_WriteDataEx(handle_, &path, 0, bytes("x"), 1), KSV_E_NOT_LOGGED_IN);
    EXPECT_EQ(KSV_DelData(handle_, &path, 0), KSV_E_NOT_LOGGED_IN);
    ASSERT_EQ(loginUser(), KSV_OK);
    ASSERT_EQ(KSV_DelData(handle_, &path, 0), KSV_OK);
    // Even a size query fails once the object is gone.
    EXPECT_EQ(KSV_ReadData(handle_, &path, nullptr, &len), KSV_E_FILE_NOT_FOUND);
    EXPECT_EQ(KSV_DelData(handle_, &path, 0), KSV_E_FILE_NOT_FOUND);
    // Key-object paths are not data objects.
    const KSV_ObjectPath keyObject = keyPath(createContainer("c"), KSV_KIND_SIGNATURE_PUBLIC);
    EXPECT_EQ(KSV_WriteData(handle_, &keyObject, bytes("x"), 1, 0, 1), KSV_E_EXISTS);
}

TEST_F(ObjectsTest, PartialWritesChangeOrExtendTheObject) {
    const KSV_ObjectPath path = dataPath(2);
    ASSERT_EQ(KSV_WriteData(handle_, &path, bytes("0123456789"), 10, 0, 1), KSV_OK);
    struct Case {
        uint32_t offset;
        const char *data;
        uint32_t expectedStatus;
        const char *expectedContent;
    };
    // The rows run in order on one object, each starting from the content the row before left.
    // Writing 4 bytes at 8 into 10 replaces two and adds two, giving 12; offset 12 then equals the
    // size and appends, giving 14; offset 15 would leave byte 14 undefined and is refused. The
    // empty write at 0 doesn't truncate.
    const Case cases[] = {
        {2, "ab", KSV_OK, "01ab456789"},          // inside
        {8, "XYZW", KSV_OK, "01ab4567XYZW"},      // across the end
        {12, "++", KSV_OK, "01ab4567XYZW++"},     // from the end
        {15, "!", KSV_E_BAD_ARGUMENT, "01ab4567XYZW++"},  // a gap
        {0, "", KSV_OK, "01ab4567XYZW++"},        // nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(KSV_WriteDataEx(handle_, &path, c.offset, bytes(c.data), length(c.data)), c.expectedStatus);
        // Content is compared after a refusal too, which shows that the gap row changed nothing.
        EXPECT_EQ(read(path), text(c.expectedContent));
    }
    uint8_t slice[4] = {};
    uint32_t len = sizeof slice;
    ASSERT_EQ(KSV_ReadDataEx(handle_, &path, 8, slice, &len), KSV_OK);
    EXPECT_EQ(Bytes(slice, slice + 4), text("XYZW"));
    // With no buffer the call tells how much is left from the offset: 14 - 10 = 4.
    len = 0;
    ASSERT_EQ(KSV_ReadDataEx(handle_, &path, 10, nullptr, &len), KSV_OK);
    EXPECT_EQ(len, 4u);
    // A range past the end is refused rather than shortened: 10 + 8 = 18, but the object has 14
    // bytes.
    len = 8;
    EXPECT_EQ(KSV_ReadDataEx(handle_, &path, 10, slice, &len), KSV_E_BAD_ARGUMENT);
    const KSV_ObjectPath missing = dataPath(3);
    // Unlike KSV_WriteData, the call with an offset doesn't create the object.
    EXPECT_EQ(KSV_WriteDataEx(handle_, &missing, 0, bytes("x"), 1), KSV_E_FILE_NOT_FOUND);
    EXPECT_EQ(KSV_ReadDataEx(handle_, &missing, 0, slice, &len), KSV_E_FILE_NOT_FOUND);
}

// The public objects labelled `label` through this process's own session on
// the module (the copies a session without the user's login reads).
std::vector<CK_OBJECT_HANDLE> objectsLabelled(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session, const std::string &label) {
    CK_BBOOL no = CK_FALSE;
    // The label goes in by its length, without a terminator. The cast is there because the
    // attribute's value pointer isn't const; a search only reads it.
    CK_ATTRIBUTE match[] = {{CKA_LABEL, const_cast<char *>(label.data()), label.size()}, {CKA_PRIVATE, &no, 1}};
    EXPECT_EQ(p11->C_FindObjectsInit(session, match, 2), CKR_OK);
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    EXPECT_EQ(p11->C_FindObjects(session, found, 8, &count), CKR_OK);
    // The search has to be ended before this session can start another, and the test searches
    // three times.
    EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
    return std::vector<CK_OBJECT_HANDLE>(found, found + count);
}

TEST_F(ObjectsTest, ALeftoverCopyIsRemovedByTheNextWriteNeverByAReader) {
    KSV_ObjectPath path = dataPath(5);
    ASSERT_EQ(KSV_WriteData(handle_, &path, bytes("one"), 3, 0, 1), KSV_OK);
    // What a writer that died between its create and its destroy leaves.
    void *module = dlopen(SOFTHSM_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST *p11 = nullptr;
    ASSERT_EQ(getList(&p11), CKR_OK);
    CK_SLOT_ID slots[8];
    // Goes in as the room in slots and comes back as the number of slots found.
    CK_ULONG slotCount = 8;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, slots, &slotCount), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    // The slot is taken to be the first one with a token. The session must be read-write for the
    // create below to store a token object.
    ASSERT_EQ(p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    const std::string label = "kestrune-data:00031505000000000000000000000000/4";
    ASSERT_EQ(objectsLabelled(p11, session, label).size(), 1u);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    char application[] = "kestrune";
    char value[] = "two";
    // CKA_TOKEN makes the copy a stored object like the one a dead writer leaves; a session object
    // would vanish when the session closes. Class, label and the public flag match the first
    // copy's search, so both turn up together.
    CK_ATTRIBUTE copy[] = {{CKA_CLASS, &cls, sizeof cls},          {CKA_TOKEN, &yes, 1},
                           {CKA_PRIVATE, &no, 1},                  {CKA_APPLICATION, application, 8},
                           {CKA_LABEL, const_cast<char *>(label.data()), label.size()}, {CKA_VALUE, value, 3}};
    CK_OBJECT_HANDLE made = 0;
    ASSERT_EQ(p11->C_CreateObject(session, copy, 6, &made), CKR_OK);

    const Bytes seen = read(path);
    EXPECT_TRUE(seen == text("one") || seen == text("two"));
    // Checked between the read and the write, so a copy lost here can only be the reader's doing.
    EXPECT_EQ(objectsLabelled(p11, session, label).size(), 2u) << "a reader destroyed a copy";
    ASSERT_EQ(KSV_WriteData(handle_, &path, bytes("three"), 5, 0, 1), KSV_OK);
    EXPECT_EQ(objectsLabelled(p11, session, label).size(), 1u);
    EXPECT_EQ(read(path), text("three"));
    p11->C_CloseSession(session);
}

TEST_F(ObjectsTest, ObjectsOutliveTheProcess) {
    const KSV_ObjectPath path = dataPath(4);
    ASSERT_EQ(KSV_WriteData(handle_, &path, bytes("kept"), 4, 0, 1), KSV_OK);
    const uint32_t number = createContainer("kept");
    restart();
    EXPECT_EQ(read(path), text("kept"));
    uint32_t found = 0;
    ASSERT_EQ(KSV_GetConNum(handle_, &app_, bytes("kept"), 4, &found), KSV_OK);
    // The name must lead to the same number as before the restart, since paths to the container's
    // objects are built from it.
    EXPECT_EQ(found, number);
}

}  // namespace
}  // namespace p11test
