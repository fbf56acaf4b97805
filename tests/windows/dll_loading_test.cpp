// Kestrune.dll as applications use it: loaded at run time, its exports
// found by name and by ordinal, called through stdcall pointers, unloaded
// and loaded again (a second attach after the detach that finalised the
// device library).
#include "kestrune.h"
#include "temp_store.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using GenRandom = uint32_t(KESTRUNE_CALL *)(DataBlob *);
using Logout = uint32_t(KESTRUNE_CALL *)();

// "ordinal name" lines of the expected export table.
std::vector<std::pair<int, std::string>> expectedExports() {
    std::ifstream in(KESTRUNE_EXPORTS_FILE);
    std::vector<std::pair<int, std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.find(' ');
        rows.emplace_back(std::stoi(line.substr(0, space)), line.substr(space + 1));
    }
    return rows;
}

class LoadedLibrary {
public:
    LoadedLibrary() : module_(::LoadLibraryA("Kestrune.dll")) {}
    ~LoadedLibrary() {
        if (module_) ::FreeLibrary(module_);
    }
    LoadedLibrary(const LoadedLibrary &) = delete;
    LoadedLibrary &operator=(const LoadedLibrary &) = delete;

    [[nodiscard]] HMODULE get() const { return module_; }
    template <typename Fn>
    Fn byName(const char *name) const {
        return reinterpret_cast<Fn>(reinterpret_cast<void *>(::GetProcAddress(module_, name)));
    }
    template <typename Fn>
    Fn byOrdinal(int ordinal) const {
        return reinterpret_cast<Fn>(reinterpret_cast<void *>(
            ::GetProcAddress(module_, MAKEINTRESOURCEA(static_cast<WORD>(ordinal)))));
    }

private:
    HMODULE module_;
};

class DllLoading : public ::testing::Test {
protected:
    static void SetUpTestSuite() { (void)kestrune::testing::useFreshStore(); }
};

TEST_F(DllLoading, EveryNameAndItsOrdinalReachTheSameFunction) {
    const LoadedLibrary library;
    ASSERT_NE(library.get(), nullptr);
    const auto rows = expectedExports();
    ASSERT_EQ(rows.size(), 39u);
    for (const auto &[ordinal, name] : rows) {
        SCOPED_TRACE(name);
        void *named = library.byName<void *>(name.c_str());
        EXPECT_NE(named, nullptr);
        EXPECT_EQ(named, library.byOrdinal<void *>(ordinal));
    }
    // Decorated names are not exported.
    EXPECT_EQ(library.byName<void *>("TS_GenRandom@4"), nullptr);
    EXPECT_EQ(library.byName<void *>("_TS_GenRandom@4"), nullptr);
}

TEST_F(DllLoading, CallsByOrdinalWorkAcrossAnUnloadAndASecondLoad) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const LoadedLibrary library;
        ASSERT_NE(library.get(), nullptr);
        const auto genRandom = library.byOrdinal<GenRandom>(28);
        ASSERT_NE(genRandom, nullptr);
        std::array<uint8_t, 16> bytes{};
        DataBlob blob{16, bytes.data()};
        // Called through the stdcall pointer many times: a callee that left
        // its argument on the stack would have moved the stack by now.
        for (int i = 0; i < 100; ++i) ASSERT_EQ(genRandom(&blob), TS_OK);
        EXPECT_EQ(blob.length, 16u);
        EXPECT_NE(bytes, (std::array<uint8_t, 16>{}));
        blob.length = 17;
        EXPECT_EQ(genRandom(&blob), TS_E_BAD_LENGTH);
        const auto logout = library.byOrdinal<Logout>(8);
        ASSERT_NE(logout, nullptr);
        (void)logout();
    }
}

}  // namespace
