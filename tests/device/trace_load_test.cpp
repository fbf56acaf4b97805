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
    ::dlclose(library);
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
    EXPECT_NE(text.find(" - | KSV_Finalize() | "), std::string::npos) << text;
    EXPECT_EQ(text.find("864213"), std::string::npos) << text;
    EXPECT_EQ(text.find("123456"), std::string::npos) << text;
}

}  // namespace
