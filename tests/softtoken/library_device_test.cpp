// libksv_soft.so as a host loads it: every operation of the interface by
// name and nothing else, and a clean unload.
#include "token_fixture.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <set>

namespace softtoken_test {
namespace {

const char *const kOperations[] = {
    "KSV_Initialize", "KSV_Finalize",    "KSV_Connect",     "KSV_Disconnect",  "KSV_GenRandom",   "KSV_InitDev",
    "KSV_CreateApp",  "KSV_Login",       "KSV_Logout",      "KSV_ChangePIN",   "KSV_ReloadPIN",   "KSV_GetAppParam",
    "KSV_GetDevParam", "KSV_CreateCon",  "KSV_GetConNum",   "KSV_DestroyCon",  "KSV_GetConObjPath", "KSV_GetObjInfo",
    "KSV_GenKeyPair", "KSV_WritePub",    "KSV_ReadPub",     "KSV_WritePri",    "KSV_DelPubKey",   "KSV_DelPriKey",
    "KSV_PubEnc",     "KSV_PubDec",      "KSV_PriEnc",      "KSV_PriDec",      "KSV_GenSecKey",   "KSV_CipherInit",
    "KSV_CipherUpdate", "KSV_CipherFinal", "KSV_ReadData",  "KSV_WriteData",   "KSV_ReadDataEx",  "KSV_WriteDataEx",
    "KSV_DelData",
};

std::set<std::string> exportedNames() {
    std::set<std::string> names;
    const std::string command = std::string("nm -D --defined-only ") + KSV_SOFT_LIBRARY;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return names;
    char line[512];
    while (fgets(line, sizeof line, pipe)) {
        char type = 0;
        char name[400] = {};
        if (std::sscanf(line, "%*s %c %399s", &type, name) == 2 && (type == 'T' || type == 'D' || type == 'B'))
            names.insert(name);
    }
    pclose(pipe);
    return names;
}

TEST(LibraryTest, ExportsEveryOperationAndNothingElse) {
    std::set<std::string> expected(std::begin(kOperations), std::end(kOperations));
    // And the optional one it offers.
    expected.insert("KSV_ListContainers");
    EXPECT_EQ(exportedNames(), expected);
}

TEST_F(TokenTest, LoadsUsesAndUnloadsCleanly) {
    ASSERT_EQ(KSV_Finalize(), KSV_OK);  // the copy linked into this test stays out of the way
    for (int round = 0; round < 2; ++round) {
        void *library = dlopen(KSV_SOFT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        for (const char *name : kOperations) EXPECT_NE(dlsym(library, name), nullptr) << name;
        const auto initialize = reinterpret_cast<KSV_Initialize_fn>(dlsym(library, "KSV_Initialize"));
        const auto connect = reinterpret_cast<KSV_Connect_fn>(dlsym(library, "KSV_Connect"));
        const auto cipherInit = reinterpret_cast<KSV_CipherInit_fn>(dlsym(library, "KSV_CipherInit"));
        const auto finalize = reinterpret_cast<KSV_Finalize_fn>(dlsym(library, "KSV_Finalize"));
        uint32_t handle = 0;
        ASSERT_EQ(initialize(0), KSV_OK);
        ASSERT_EQ(connect(KSV_CONNECT_FLAGS, &handle), KSV_OK);
        // Leave a cipher context and the store open: unloading releases them.
        uint8_t key[KSV_SECRET_KEY_SIZE] = {};
        key[48] = 16;
        uint8_t memory[KSV_CIPHER_CONTEXT_SIZE] = {};
        void *context = memory;
        EXPECT_EQ(cipherInit(handle, KSV_CIPHER_RC4, 0, key, nullptr, 0, KSV_DIRECTION_ENCRYPT, &context), KSV_OK);
        if (round == 1) {
            EXPECT_EQ(finalize(), KSV_OK);
        }
        EXPECT_EQ(dlclose(library), 0);
    }
}

}  // namespace
}  // namespace softtoken_test
