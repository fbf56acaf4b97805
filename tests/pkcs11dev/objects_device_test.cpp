// Containers and data objects on SoftHSM2.
#include "softhsm_fixture.h"

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <cstring>

namespace p11test {
namespace {

// Runs container and data-object calls against a token that SetUp formats and logs into for each
// test, so container numbers start at 1 and writes are allowed from the outset. One test goes
// around the device: it opens its own session on the module already loaded, plants a second copy
// of a data object and counts the copies after a read and after a write. Another restarts and
// looks up what was stored before. read() fetches a whole object in two calls and checks both.
class ObjectsTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        format();
        ASSERT_EQ(loginUser(), KSV_OK);
    }

    Bytes read(const KSV_ObjectPath &path) {
        uint32_t len = 0;
        EXPECT_EQ(KSV_ReadData(handle_, &path, nullptr, &len), KSV_OK);
        // The call without a buffer only set len, which now goes back in as the room available.
        Bytes data(len);
        EXPECT_EQ(KSV_ReadData(handle_, &path, data.data(), &len), KSV_OK);
        data.resize(len);
        return data;
    }
};

Bytes text(const char *value) { return Bytes(value, value + std::strlen(value)); }

TEST_F(ObjectsTest, ContainersAreFoundByNameAndNumber) {
    const uint32_t first = createContainer("signing");
    const uint32_t second = createContainer("exchange");
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    uint32_t number = 0;
    EXPECT_EQ(KSV_CreateCon(handle_, &app_, bytes("signing"), 7, &number), KSV_E_EXISTS);
    ASSERT_EQ(KSV_GetConNum(handle_, &app_, bytes("exchange"), 8, &number), KSV_OK);
    EXPECT_EQ(number, second);
    EXPECT_EQ(KSV_GetConNum(handle_, &app_, bytes("missing"), 7, &number), KSV_E_NO_CONTAINER);

    const KSV_ObjectPath path = keyPath(first, KSV_KIND_SIGNATURE_PUBLIC);
    EXPECT_EQ(path.idBytes[0], 0x40);
    EXPECT_EQ(path.idBytes[1], 2);
    EXPECT_EQ(path.idBytes[2], 0x12);
    EXPECT_EQ(path.idBytes[3], first);
    EXPECT_EQ(path.level, 4u);
    KSV_ObjectPath unused{};
    // 77 was never issued. The next call names a container that exists, so there it is the kind
    // that gets refused.
    EXPECT_EQ(KSV_GetConObjPath(handle_, &app_, 77, KSV_KIND_SIGNATURE_PUBLIC, &unused), KSV_E_NO_CONTAINER);
    EXPECT_EQ(KSV_GetConObjPath(handle_, &app_, first, 0x30002, &unused), KSV_E_BAD_ARGUMENT);

    // With 1 and 2 issued, destroying 1 frees its name but not its number: the next container
    // called signing gets 3.
    ASSERT_EQ(KSV_DestroyCon(handle_, &app_, first, 0), KSV_OK);
    EXPECT_EQ(KSV_GetConNum(handle_, &app_, bytes("signing"), 7, &number), KSV_E_NO_CONTAINER);
    EXPECT_EQ(KSV_DestroyCon(handle_, &app_, first, 0), KSV_E_NO_CONTAINER);
    // Numbers are never issued twice.
    EXPECT_EQ(createContainer("signing"), 3u);
    // Without a login: found, but not made or destroyed.
    ASSERT_EQ(logout(), KSV_OK);
    ASSERT_EQ(KSV_GetConNum(handle_, &app_, bytes("signing"), 7, &number), KSV_OK);
    EXPECT_EQ(KSV_CreateCon(handle_, &app_, bytes("other"), 5, &number), KSV_E_NOT_LOGGED_IN);
    // Container 3 exists, so the missing login is what refuses this.
    EXPECT_EQ(KSV_DestroyCon(handle_, &app_, 3, 0), KSV_E_NOT_LOGGED_IN);
}

// The public objects labelled `label` through this process's own session on
// the module (the copies a session without the user's login reads).
std::vector<CK_OBJECT_HANDLE> objectsLabelled(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session, const std::string &label) {
    CK_BBOOL no = CK_FALSE;
    // CKA_PRIVATE is part of the match because the sessions of one process share the login state,
    // so private objects would be found too.
    CK_ATTRIBUTE match[] = {{CKA_LABEL, const_cast<char *>(label.data()), label.size()}, {CKA_PRIVATE, &no, 1}};
    EXPECT_EQ(p11->C_FindObjectsInit(session, match, 2), CKR_OK);
    // The single find call returns eight handles at most; more copies than that would still be
    // reported as 8.
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    EXPECT_EQ(p11->C_FindObjects(session, found, 8, &count), CKR_OK);
    EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
    return std::vector<CK_OBJECT_HANDLE>(found, found + count);
}

TEST_F(ObjectsTest, ALeftoverCopyIsRemovedByTheNextWriteNeverByAReader) {
    KSV_ObjectPath path = dataPath(5);
    ASSERT_EQ(KSV_WriteData(handle_, &path, bytes("one"), 3, 0, 1), KSV_OK);
    // What a writer that died between its create and its destroy leaves.
    void *module = dlopen(SOFTHSM_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    // RTLD_NOLOAD gives a handle only if the module is already in the process, so this is the
    // instance the device initialised, and the test makes no C_Initialize call of its own.
    ASSERT_NE(module, nullptr);
    auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST *p11 = nullptr;
    ASSERT_EQ(getList(&p11), CKR_OK);
    CK_SLOT_ID slots[8];
    CK_ULONG slotCount = 8;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, slots, &slotCount), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    const std::string label = "kestrune-data:00031505000000000000000000000000/4";
    // Exactly one match proves that the label is the one the device gave the object, before the
    // copy is made under it.
    ASSERT_EQ(objectsLabelled(p11, session, label).size(), 1u);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    char application[] = "kestrune";
    char value[] = "two";
    CK_ATTRIBUTE copy[] = {{CKA_CLASS, &cls, sizeof cls},          {CKA_TOKEN, &yes, 1},
                           {CKA_PRIVATE, &no, 1},                  {CKA_APPLICATION, application, 8},
                           {CKA_LABEL, const_cast<char *>(label.data()), label.size()}, {CKA_VALUE, value, 3}};
    CK_OBJECT_HANDLE made = 0;
    ASSERT_EQ(p11->C_CreateObject(session, copy, 6, &made), CKR_OK);

    // Two objects now share the label and either may be found first, so both contents count as
    // right.
    const Bytes seen = read(path);
    EXPECT_TRUE(seen == text("one") || seen == text("two"));
    EXPECT_EQ(objectsLabelled(p11, session, label).size(), 2u) << "a reader destroyed a copy";
    ASSERT_EQ(KSV_WriteData(handle_, &path, bytes("three"), 5, 0, 1), KSV_OK);
    // One copy left, and it reads three: the write removed both older ones.
    EXPECT_EQ(objectsLabelled(p11, session, label).size(), 1u);
    EXPECT_EQ(read(path), text("three"));
    p11->C_CloseSession(session);
}

TEST_F(ObjectsTest, ObjectsOutliveTheProcess) {
    const KSV_ObjectPath path = dataPath(4);
    ASSERT_EQ(KSV_WriteData(handle_, &path, bytes("kept"), 4, 0, 1), KSV_OK);
    const uint32_t number = createContainer("kept");
    // No login follows the restart, as neither reading nor looking up a name needs one.
    restart();
    EXPECT_EQ(read(path), text("kept"));
    uint32_t found = 0;
    ASSERT_EQ(KSV_GetConNum(handle_, &app_, bytes("kept"), 4, &found), KSV_OK);
    EXPECT_EQ(found, number);
}

}  // namespace
}  // namespace p11test
