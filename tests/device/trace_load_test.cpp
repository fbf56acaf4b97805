// The trace as an application meets it: libkestrune.so loaded with
// KESTRUNE_TRACE set, calls through its exports, the trace file afterwards.
// The library is opened here at run time, after the setting is made, because
// the trace is chosen when the library loads.
#include "temp_store.h"

#include <kestrune.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

template <typename Fn>
Fn exportOf(void *library, const char *name) {
    void *symbol = ::dlsym(library, name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<Fn>(symbol);
}

TEST(TraceThroughTheLibrary, RecordsEachDeviceCallWithItsExportAndNeverThePin) {
    const std::string folder = kestrune::testing::useFreshStore();
    const std::string file = folder + "/trace.txt";
    ::setenv("KESTRUNE_TRACE", file.c_str(), 1);

    void *library = ::dlopen(KESTRUNE_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const auto genRandom = exportOf<uint32_t (*)(DataBlob *)>(library, "TS_GenRandom");
    const auto format = exportOf<uint32_t (*)(uint32_t, uint32_t)>(library, "TSCA_Format");
    const auto login = exportOf<uint32_t (*)(uint32_t, const char *)>(library, "TSCA_Login");
    uint8_t bytes[8] = {};
    DataBlob random{sizeof bytes, bytes};
    EXPECT_EQ(genRandom(&random), TS_OK);
    // Whatever these answer while the token is fresh, the PINs they pass on
    // must show only as lengths.
    (void)format(1, 1);
    (void)login(KESTRUNE_PIN_USER, "864213");
    (void)login(KESTRUNE_PIN_USER, "123456");

    // The RSA exports name themselves too, whatever the device answers.
    using PrivateOp = uint32_t (*)(const DataBlob *, uint32_t, uint32_t, uint8_t *, uint32_t *, const uint8_t *,
                                   uint32_t, uint32_t);
    const auto encrypt = exportOf<PrivateOp>(library, "TS_AsymmetricEncrypt");
    const auto decrypt = exportOf<PrivateOp>(library, "TS_AsymmetricDecrypt");
    const auto sign = exportOf<uint32_t (*)(const DataBlob *, const uint8_t *, uint32_t, uint8_t *, uint32_t *,
                                            uint32_t)>(library, "TS_AsymmetricSignData");
    KeyRecord record{CALG_RSA_KEYX, 1024, 0, 1, 0x01020304u, 0};
    DataBlob privateKey{sizeof record, reinterpret_cast<uint8_t *>(&record)};
    uint8_t publicStruct[KESTRUNE_RSA_PUBLIC_STRUCT_SIZE] = {0x00, 0x04}; // bits 1024, little-endian
    publicStruct[KESTRUNE_RSA_PUBLIC_STRUCT_SIZE - 1] = 0x01;
    DataBlob publicKey{sizeof publicStruct, publicStruct};
    uint8_t input[KESTRUNE_RSA_BLOCK_SIZE] = {1, 2, 3};
    uint8_t out[KESTRUNE_RSA_BLOCK_SIZE] = {};
    uint32_t outLength = sizeof out;
    (void)encrypt(&publicKey, 0, 0, out, &outLength, input, 3, CALG_RSA_KEYX);
    outLength = sizeof out;
    (void)decrypt(&privateKey, 0, 0, out, &outLength, input, sizeof input, CALG_RSA_KEYX);
    outLength = sizeof out;
    (void)sign(&privateKey, input, 35, out, &outLength, CALG_RSA_SIGN);
    // The library stays loaded: the software token keeps process-long state
    // that unloading would strand.
    ::unsetenv("KESTRUNE_TRACE");

    std::ifstream in(file);
    std::stringstream read;
    read << in.rdbuf();
    const std::string text = read.str();
    EXPECT_NE(text.find(" - | KSV_Initialize(reserved=0) | KSV_OK | "), std::string::npos) << text;
    EXPECT_NE(text.find(" TS_GenRandom | KSV_Connect(flags=0x10000) -> handle="), std::string::npos) << text;
    EXPECT_NE(text.find(" TS_GenRandom | KSV_GenRandom(handle="), std::string::npos) << text;
    EXPECT_NE(text.find(", buf=[8 bytes]) | KSV_OK | "), std::string::npos) << text;
    EXPECT_NE(text.find(" TS_GenRandom | KSV_Disconnect(handle="), std::string::npos) << text;
    EXPECT_NE(text.find(" TS_AsymmetricEncrypt | KSV_PubEnc(handle="), std::string::npos) << text;
    EXPECT_NE(text.find(" TS_AsymmetricDecrypt | KSV_PriDec(handle="), std::string::npos) << text;
    EXPECT_NE(text.find(" TS_AsymmetricSignData | KSV_PriEnc(handle="), std::string::npos) << text;
    EXPECT_EQ(text.find("864213"), std::string::npos) << text;
    EXPECT_EQ(text.find("123456"), std::string::npos) << text;
}

}  // namespace
