// Data objects, containers, object information and the capacity of the
// software token.
#include "token_fixture.h"
#include "common/endian.h"

#include <cstdlib>
#include <cstring>

namespace softtoken_test {
namespace {

class ObjectTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        format();
        ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    }
};

TEST_F(ObjectTest, DataSurvivesARestart) {
    const Bytes content = bytesOf("kept across restarts");
    ASSERT_EQ(writeData(dataPath(0x05), content), KSV_OK);
    restart();
    EXPECT_EQ(readData(dataPath(0x05)), content);
}

TEST_F(ObjectTest, ChangesNeedALoginAndReadsDoNot) {
    const KSV_ObjectPath path = dataPath(0x01);
    ASSERT_EQ(writeData(path, bytesOf("public")), KSV_OK);
    uint32_t number = 0;
    ASSERT_EQ(createContainer("keys", number), KSV_OK);
    KSV_ObjectPath priv{};
    ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, number, KSV_KIND_EXCHANGE_PRIVATE, &priv), KSV_OK);
    ASSERT_EQ(KSV_GenKeyPair(handle_, &priv, 1024, 0), KSV_OK);
    uint8_t publicKey[KSV_RSA_PUBLIC_KEY_SIZE];
    ASSERT_EQ(KSV_ReadPub(handle_, &priv, publicKey), KSV_OK);
    ASSERT_EQ(KSV_Logout(handle_, &app_, KSV_PIN_USER), KSV_OK);

    const uint8_t byte = 1;
    uint8_t out[128];
    uint32_t outLen = sizeof out;
    uint8_t privateKey[KSV_RSA_PRIVATE_KEY_SIZE] = {};
    const uint8_t block[128] = {};
    const std::pair<const char *, uint32_t> refused[] = {
        {"WriteData", KSV_WriteData(handle_, &path, &byte, 1, 1, 1)},
        {"WriteDataEx", KSV_WriteDataEx(handle_, &path, 0, &byte, 1)},
        {"DelData", KSV_DelData(handle_, &path, 0)},
        {"CreateCon", createContainer("other", number)},
        {"DestroyCon", KSV_DestroyCon(handle_, &app_, 1, 0)},
        {"GenKeyPair", KSV_GenKeyPair(handle_, &priv, 1024, 0)},
        {"WritePub", KSV_WritePub(handle_, &priv, publicKey)},
        {"WritePri", KSV_WritePri(handle_, &priv, privateKey)},
        {"DelPubKey", KSV_DelPubKey(handle_, &priv)},
        {"DelPriKey", KSV_DelPriKey(handle_, &priv)},
        {"PriEnc", KSV_PriEnc(handle_, &priv, nullptr, 0, &byte, 1, out, &outLen)},
        {"PriDec", KSV_PriDec(handle_, &priv, nullptr, 0, block, sizeof block, out, &outLen)},
    };
    for (const auto &[name, status] : refused) EXPECT_EQ(status, KSV_E_NOT_LOGGED_IN) << name;

    EXPECT_EQ(readData(path), bytesOf("public"));
    EXPECT_EQ(KSV_ReadPub(handle_, &priv, publicKey), KSV_OK);
    outLen = sizeof out;
    EXPECT_EQ(KSV_PubEnc(handle_, &priv, nullptr, 0, &byte, 1, out, &outLen), KSV_OK);
    uint32_t found = 0;
    EXPECT_EQ(KSV_GetConNum(handle_, &app_, reinterpret_cast<const uint8_t *>("keys"), 4, &found), KSV_OK);
    EXPECT_EQ(found, number);
}

TEST_F(ObjectTest, ContainersHaveUniqueNamesAndDestroyTakesTheirKeys) {
    uint32_t first = 0;
    uint32_t second = 0;
    ASSERT_EQ(createContainer("alpha", first), KSV_OK);
    ASSERT_EQ(createContainer("beta", second), KSV_OK);
    EXPECT_NE(first, second);
    uint32_t again = 0;
    EXPECT_EQ(createContainer("alpha", again), KSV_E_EXISTS);
    EXPECT_EQ(KSV_GetConNum(handle_, &app_, reinterpret_cast<const uint8_t *>("gamma"), 5, &again),
              KSV_E_NO_CONTAINER);
    EXPECT_EQ(createContainer("", again), KSV_E_BAD_ARGUMENT);

    KSV_ObjectPath priv{};
    ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, first, KSV_KIND_SIGNATURE_PRIVATE, &priv), KSV_OK);
    ASSERT_EQ(KSV_GenKeyPair(handle_, &priv, 1024, 0), KSV_OK);
    uint8_t info[KSV_OBJECT_INFO_SIZE];
    ASSERT_EQ(KSV_GetObjInfo(handle_, &priv, info), KSV_OK);
    EXPECT_NE(info[0], 0);

    ASSERT_EQ(KSV_DestroyCon(handle_, &app_, first, 0), KSV_OK);
    EXPECT_EQ(KSV_DestroyCon(handle_, &app_, first, 0), KSV_E_NO_CONTAINER);
    ASSERT_EQ(KSV_GetObjInfo(handle_, &priv, info), KSV_OK);
    EXPECT_EQ(info[0], 0);
    EXPECT_EQ(KSV_GetConNum(handle_, &app_, reinterpret_cast<const uint8_t *>("alpha"), 5, &again),
              KSV_E_NO_CONTAINER);
    EXPECT_EQ(KSV_GetConNum(handle_, &app_, reinterpret_cast<const uint8_t *>("beta"), 4, &again), KSV_OK);
    EXPECT_EQ(again, second);
    // The name is free again.
    EXPECT_EQ(createContainer("alpha", again), KSV_OK);
}

TEST_F(ObjectTest, KeyObjectPathsKeepTheLayoutTheLibraryRelyOn) {
    uint32_t number = 0;
    ASSERT_EQ(createContainer("paths", number), KSV_OK);
    const uint32_t kinds[] = {KSV_KIND_EXCHANGE_PUBLIC, KSV_KIND_EXCHANGE_PRIVATE, KSV_KIND_SIGNATURE_PUBLIC,
                              KSV_KIND_SIGNATURE_PRIVATE};
    KSV_ObjectPath paths[4]{};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, number, kinds[i], &paths[i]), KSV_OK);
        EXPECT_EQ(paths[i].level, 4u);
        for (int b = 4; b < 16; ++b) EXPECT_EQ(paths[i].idBytes[b], 0) << i;
        // Never among the file store's 00 03 15 xx paths.
        EXPECT_FALSE(paths[i].idBytes[0] == 0 && paths[i].idBytes[1] == 3 && paths[i].idBytes[2] == 0x15);
        for (int j = 0; j < i; ++j) EXPECT_NE(std::memcmp(paths[i].idBytes, paths[j].idBytes, 4), 0);
    }
    // Public path = private path with third byte 0x12.
    for (size_t pair = 0; pair < 2; ++pair) {
        KSV_ObjectPath derived = paths[2 * pair + 1];
        derived.idBytes[2] = 0x12;
        EXPECT_EQ(std::memcmp(&derived, &paths[2 * pair], sizeof derived), 0);
    }
    KSV_ObjectPath path{};
    EXPECT_EQ(KSV_GetConObjPath(handle_, &app_, number, 0x30003, &path), KSV_E_BAD_ARGUMENT);
    EXPECT_EQ(KSV_GetConObjPath(handle_, &app_, number + 7, KSV_KIND_EXCHANGE_PUBLIC, &path), KSV_E_NO_CONTAINER);
    // Containers of other numbers get other paths.
    uint32_t other = 0;
    ASSERT_EQ(createContainer("paths2", other), KSV_OK);
    ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, other, KSV_KIND_EXCHANGE_PUBLIC, &path), KSV_OK);
    EXPECT_NE(std::memcmp(path.idBytes, paths[0].idBytes, 4), 0);
}

TEST_F(ObjectTest, KeyPathsCannotBeWrittenAsDataAndDataIsNoKey) {
    uint32_t number = 0;
    ASSERT_EQ(createContainer("c", number), KSV_OK);
    KSV_ObjectPath pub{};
    ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, number, KSV_KIND_EXCHANGE_PUBLIC, &pub), KSV_OK);
    EXPECT_EQ(writeData(pub, bytesOf("data")), KSV_E_EXISTS);
    const KSV_ObjectPath data = dataPath(0x02);
    ASSERT_EQ(writeData(data, Bytes(KSV_RSA_PUBLIC_KEY_SIZE, 1)), KSV_OK);
    uint8_t publicKey[KSV_RSA_PUBLIC_KEY_SIZE];
    EXPECT_EQ(KSV_ReadPub(handle_, &data, publicKey), KSV_E_FILE_NOT_FOUND);
    EXPECT_EQ(KSV_ReadPub(handle_, &pub, publicKey), KSV_E_FILE_NOT_FOUND);
}

TEST_F(ObjectTest, ObjectInfoTellsWhetherAnObjectExists) {
    uint8_t info[KSV_OBJECT_INFO_SIZE];
    std::memset(info, 0xEE, sizeof info);
    const KSV_ObjectPath path = dataPath(0x11);
    ASSERT_EQ(KSV_GetObjInfo(handle_, &path, info), KSV_OK);
    EXPECT_EQ(info[0], 0);
    ASSERT_EQ(writeData(path, Bytes(300, 7)), KSV_OK);
    ASSERT_EQ(KSV_GetObjInfo(handle_, &path, info), KSV_OK);
    EXPECT_NE(info[0], 0);
    EXPECT_EQ(kestrune::common::loadU16(info + 4), 300);
    EXPECT_EQ(KSV_GetObjInfo(handle_, nullptr, info), KSV_E_BAD_ARGUMENT);
    EXPECT_EQ(KSV_GetObjInfo(handle_, &path, nullptr), KSV_E_BAD_ARGUMENT);
}

class CapacityTest : public ObjectTest {
protected:
    void SetUp() override {
        setenv("KSV_SOFT_CAPACITY", "8K", 1);
        ObjectTest::SetUp();
    }
    void TearDown() override {
        ObjectTest::TearDown();
        unsetenv("KSV_SOFT_CAPACITY");
    }
};

TEST_F(CapacityTest, FreeBytesFollowWritesAndAFullTokenRefusesMore) {
    EXPECT_EQ(freeBytes(), 8192u);
    ASSERT_EQ(writeData(dataPath(1), Bytes(3000, 1)), KSV_OK);
    EXPECT_EQ(freeBytes(), 8192u - 3000);
    ASSERT_EQ(writeData(dataPath(2), Bytes(5192, 2)), KSV_OK);
    EXPECT_EQ(freeBytes(), 0u);
    EXPECT_EQ(writeData(dataPath(3), Bytes(1, 3)), KSV_E_NO_ROOM);
    const KSV_ObjectPath second = dataPath(2);
    EXPECT_EQ(KSV_WriteDataEx(handle_, &second, 5192, reinterpret_cast<const uint8_t *>("z"), 1), KSV_E_NO_ROOM);
    // A refused write changes nothing; replacing with a smaller object frees room.
    EXPECT_EQ(readData(dataPath(2)), Bytes(5192, 2));
    ASSERT_EQ(writeData(dataPath(2), Bytes(192, 2)), KSV_OK);
    EXPECT_EQ(freeBytes(), 5000u);
    ASSERT_EQ(KSV_DelData(handle_, &second, 0), KSV_OK);
    EXPECT_EQ(freeBytes(), 5192u);
    EXPECT_EQ(writeData(dataPath(4), Bytes(9000, 4)), KSV_E_NO_ROOM);
}

TEST_F(CapacityTest, KeyPairsCountAgainstTheCapacity) {
    uint32_t number = 0;
    ASSERT_EQ(createContainer("k", number), KSV_OK);
    KSV_ObjectPath priv{};
    ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, number, KSV_KIND_EXCHANGE_PRIVATE, &priv), KSV_OK);
    ASSERT_EQ(writeData(dataPath(1), Bytes(8192 - 1000, 1)), KSV_OK);
    EXPECT_EQ(KSV_GenKeyPair(handle_, &priv, 1024, 0), KSV_E_NO_ROOM);
    ASSERT_EQ(writeData(dataPath(1), Bytes(10, 1)), KSV_OK);
    ASSERT_EQ(KSV_GenKeyPair(handle_, &priv, 1024, 0), KSV_OK);
    EXPECT_EQ(freeBytes(), 8192u - 10 - KSV_RSA_PUBLIC_KEY_SIZE - KSV_RSA_PRIVATE_KEY_SIZE);
    // Generating again in the same place replaces the pair.
    ASSERT_EQ(KSV_GenKeyPair(handle_, &priv, 1024, 0), KSV_OK);
    EXPECT_EQ(freeBytes(), 8192u - 10 - KSV_RSA_PUBLIC_KEY_SIZE - KSV_RSA_PRIVATE_KEY_SIZE);
}

TEST(CapacitySettingTest, AMalformedSettingIsRefusedAtConnect) {
    setenv("KSV_SOFT_CAPACITY", "lots", 1);
    ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    uint32_t handle = 0;
    EXPECT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle), KSV_E_BAD_ARGUMENT);
    (void)KSV_Finalize();
    unsetenv("KSV_SOFT_CAPACITY");
}

}  // namespace
}  // namespace softtoken_test
