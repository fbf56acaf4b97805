// The device-call trace over a FakeDevice: what a line shows, what it must
// never show, and that an untraced table is the loaded one itself.
#include "device/trace.h"

#include "fake_device.h"
#include "exports/exports.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kestrune::device {
namespace {

using testing::FakeDevice;
using testing::makePath;

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A FakeDevice with the tracing table installed over it for the test's life.
class TraceTest : public ::testing::Test {
protected:
    // fake_ is already built here, so table() is the fake's table. The trace wraps it and is then
    // installed in its place, and the table() a test asks for afterwards is the tracing one.
    void SetUp() override {
        file_ = testing::useFreshStore() + "/trace-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const DeviceTable *tracing = trace::start(table(), file_);
        ASSERT_NE(tracing, nullptr);
        installTable(tracing);
    }
    // The tracing table is taken out of use before the trace behind it stops. fake_ is a member,
    // so it outlives both steps.
    void TearDown() override {
        installTable(nullptr);
        trace::stop();
    }
    // Read while the trace is still running, so a call's line has to be in the file by the time
    // the call returns.
    [[nodiscard]] std::string traced() const { return readFile(file_); }

    FakeDevice fake_;
    std::string file_;
};

// Sends recognisable secrets through the operations that take them, then searches the trace for
// them. The lengths are passed as literals and must match the strings: 6, 10 and 8 digits for the
// PINs, 17 bytes for the device key.
TEST_F(TraceTest, PinsAndKeyMaterialAppearOnlyAsTheirLengths) {
    const std::string userPin = "918273";
    const std::string adminPin = "5647382910";
    const std::string newPin = "31415926";
    const auto *user = reinterpret_cast<const uint8_t *>(userPin.data());
    const auto *admin = reinterpret_cast<const uint8_t *>(adminPin.data());
    const auto *fresh = reinterpret_cast<const uint8_t *>(newPin.data());
    const DeviceTable &dev = table();
    uint32_t handle = 0;
    ASSERT_EQ(dev.connect(KSV_CONNECT_FLAGS, &handle), KSV_OK);
    const std::string deviceKey = "DEVKEY-7766554433";
    const auto *key = reinterpret_cast<const uint8_t *>(deviceKey.data());
    EXPECT_EQ(dev.initDev(handle, key, 17, 0, admin, 10, 6, user, 6, 6, 0), KSV_OK);
    KSV_ObjectPath app{};
    EXPECT_EQ(dev.createApp(handle, reinterpret_cast<const uint8_t *>("Tarnsley"), 8, user, 6, &app, 0), KSV_OK);
    EXPECT_EQ(dev.login(handle, &app, KSV_PIN_USER, user, 6), KSV_OK);
    (void)dev.login(handle, &app, KSV_PIN_ADMIN, admin, 10);
    (void)dev.changePin(handle, &app, KSV_PIN_USER, user, 6, fresh, 8);
    (void)dev.reloadPin(handle, &app, admin, 10, user, 6);

    // Key material and data: a private key and a secret key full of one
    // recognisable byte, and a data object of another.
    std::vector<uint8_t> privateKey(KSV_RSA_PRIVATE_KEY_SIZE, 0x5A);
    const KSV_ObjectPath keyPath = makePath({0x01, 0x01, 0x11, 0x02});
    (void)dev.writePri(handle, &keyPath, privateKey.data());
    std::vector<uint8_t> secretKey(KSV_SECRET_KEY_SIZE, 0x5A);
    void *context = nullptr;
    (void)dev.cipherInit(handle, KSV_CIPHER_AES, 0, secretKey.data(), nullptr, 0, KSV_DIRECTION_ENCRYPT, &context);
    const std::string secretText = "my secret plaintext";
    const KSV_ObjectPath dataPath = makePath({0x00, 0x03, 0x15, 0x01});
    (void)dev.writeData(handle, &dataPath, reinterpret_cast<const uint8_t *>(secretText.data()), 19, 0, 1);
    (void)dev.disconnect(handle, 0);

    const std::string text = traced();
    for (const std::string &secret : {userPin, adminPin, newPin, deviceKey, secretText}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " reached the trace:\n" << text;
    }
    // A dump of the 0x5A-filled keys in hex would hold these pairs, whichever case the digits were
    // in.
    EXPECT_EQ(text.find("5a5a"), std::string::npos);
    EXPECT_EQ(text.find("5A5A"), std::string::npos);
    EXPECT_EQ(text.find("ZZZZ"), std::string::npos); // 0x5A as text
    // The calls must have been traced at all: without these checks, an empty file would pass the
    // searches above.
    EXPECT_NE(text.find("pin=[6 bytes]"), std::string::npos);
    EXPECT_NE(text.find("adminPin=[10 bytes], adminMaxTries=6, userPin=[6 bytes]"), std::string::npos);
    EXPECT_NE(text.find("oldPin=[6 bytes], newPin=[8 bytes]"), std::string::npos);
    // writePri is given no length, so this count cannot come from an argument; it is the size of
    // the key buffer, KSV_RSA_PRIVATE_KEY_SIZE.
    EXPECT_NE(text.find("privateKey=[1160 bytes]"), std::string::npos);
    EXPECT_NE(text.find("data=[19 bytes]"), std::string::npos);
}

TEST_F(TraceTest, OneLineNamesTheExportTheOperationItsStatusAndTime) {
    const DeviceTable &dev = table();
    uint32_t handle = 0;
    {
        // The export's name holds only inside this block; the two calls after it must show a dash
        // instead.
        const exports::ExportScope scope("TS_GenRandom");
        ASSERT_EQ(dev.connect(KSV_CONNECT_FLAGS, &handle), KSV_OK);
        uint8_t random[8] = {};
        ASSERT_EQ(dev.genRandom(handle, random, sizeof random), KSV_OK);
    }
    // The 2 is carried in the status itself. The line must still find the name KSV_E_PIN_INCORRECT
    // and print the full code, 2 included.
    fake_.failOn("KSV_Login", KSV_E_PIN_INCORRECT | 2u);
    const KSV_ObjectPath app = makePath({0x00, 0x03}, 2);
    EXPECT_EQ(dev.login(handle, &app, KSV_PIN_USER, reinterpret_cast<const uint8_t *>("000000"), 6),
              KSV_E_PIN_INCORRECT | 2u);
    uint32_t number = 0;
    // Four bytes: a, a quote, b and a line break. The fake has no such container, hence the
    // status.
    EXPECT_EQ(dev.getConNum(handle, &app, reinterpret_cast<const uint8_t *>("a\"b\n"), 4, &number),
              KSV_E_NO_CONTAINER);

    const std::vector<std::string> lines = linesOf(traced());
    ASSERT_EQ(lines.size(), 4u) << traced();
    // 2026-12-22T05:40:01.123456Z P:812 T:812 TS_GenRandom | KSV_Connect(flags=0x10000) -> handle=1 | KSV_OK | 3 us
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(
        "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z P:[0-9]+ T:[0-9]+ TS_GenRandom \\| "
        "KSV_Connect\\(flags=0x10000\\) -> handle=[0-9]+ \\| KSV_OK \\| [0-9]+ us$")))
        << lines[0];
    EXPECT_NE(lines[1].find(" TS_GenRandom | KSV_GenRandom(handle="), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("buf=[8 bytes]) | KSV_OK |"), std::string::npos) << lines[1];
    // Outside an export the line says so; a refused PIN is named with its code.
    EXPECT_NE(lines[2].find(" - | KSV_Login(handle="), std::string::npos) << lines[2];
    // A path is shown as its bytes in hex, padded with zeros to 16, then a colon and the number
    // given to makePath: {0x00, 0x03} with 2 starts with 0003 and ends in :2.
    EXPECT_NE(lines[2].find("app=00030000000000000000000000000000:2, pinType=1, pin=[6 bytes])"), std::string::npos)
        << lines[2];
    EXPECT_NE(lines[2].find("| KSV_E_PIN_INCORRECT (0xE01063C2) |"), std::string::npos) << lines[2];
    // A name's quote and line break are escaped: one call stays one line.
    EXPECT_NE(lines[3].find("name=\"a\\x22b\\x0a\") | KSV_E_NO_CONTAINER (0xE0100202) |"), std::string::npos)
        << lines[3];
}

// The failure set on the fake has to come back through the trace as it is, and the fake's log has
// to show the handle the caller passed.
TEST_F(TraceTest, StatusesAndArgumentsPassThroughUnchanged) {
    const DeviceTable &dev = table();
    uint32_t handle = 0;
    ASSERT_EQ(dev.connect(KSV_CONNECT_FLAGS, &handle), KSV_OK);
    fake_.failOn("KSV_ReadData", KSV_E_FILE_NOT_FOUND);
    const KSV_ObjectPath path = makePath({0x00, 0x03, 0x15, 0x00});
    // No buffer goes with it, and the line must show the value passed in, len=99, beside buf=null.
    uint32_t length = 99;
    EXPECT_EQ(dev.readData(handle, &path, nullptr, &length), KSV_E_FILE_NOT_FOUND);
    const std::vector<testing::Call> calls = fake_.callsOf("KSV_ReadData");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], handle);
    EXPECT_NE(traced().find("KSV_ReadData(handle=1, path=00031500000000000000000000000000:4, buf=null, len=99) | "
                            "KSV_E_FILE_NOT_FOUND"),
              std::string::npos)
        << traced();
}

TEST_F(TraceTest, ALongNameIsCutAndTheLineStaysOneLine) {
    const DeviceTable &dev = table();
    uint32_t handle = 0;
    ASSERT_EQ(dev.connect(KSV_CONNECT_FLAGS, &handle), KSV_OK);
    const KSV_ObjectPath app = makePath({0x00, 0x03}, 2);
    // Each line break takes four characters once escaped, so the 64 bytes shown fill 256
    // characters, and the dots after the closing quote mark the cut from 5000.
    const std::string name(5000, '\n');
    uint32_t number = 0;
    (void)dev.getConNum(handle, &app, reinterpret_cast<const uint8_t *>(name.data()), 5000, &number);
    const std::vector<std::string> lines = linesOf(traced());
    // These are connect and getConNum; a single raw line break from the name would make a third.
    ASSERT_EQ(lines.size(), 2u);
    std::string shown;
    for (int i = 0; i < 64; ++i) shown += "\\x0a";
    EXPECT_NE(lines[1].find("name=\"" + shown + "\"...) | KSV_E_NO_CONTAINER"), std::string::npos) << lines[1];
}

// decorate() reads KESTRUNE_TRACE when it is called, so one test can go through the settings in
// turn. Getting the same pointer back means that no tracing layer was added.
TEST(TraceSetting, OffOrUnopenableLeavesTheLoadedTableInPlace) {
    const std::string folder = testing::useFreshStore();
    const DeviceTable &loaded = unloadedTable();
    ::unsetenv("KESTRUNE_TRACE");
    EXPECT_EQ(trace::decorate(&loaded), &loaded);
    ::setenv("KESTRUNE_TRACE", "", 1);
    EXPECT_EQ(trace::decorate(&loaded), &loaded);

    // A symbolic link is never followed: the trace would land elsewhere.
    const std::string target = folder + "/elsewhere";
    const std::string link = folder + "/trace-link";
    // The target does not exist, so opening through the link with creation would make it; the
    // failing stat below shows that nothing did.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ::setenv("KESTRUNE_TRACE", link.c_str(), 1);
    EXPECT_EQ(trace::decorate(&loaded), &loaded);
    struct stat info {};
    EXPECT_NE(::stat(target.c_str(), &info), 0);

    const std::string file = folder + "/trace-on";
    ::setenv("KESTRUNE_TRACE", file.c_str(), 1);
    const DeviceTable *tracing = trace::decorate(&loaded);
    EXPECT_NE(tracing, &loaded);
    // The null handle goes through to the unloaded table, and the line then has no "-> handle="
    // part.
    EXPECT_EQ(tracing->connect(KSV_CONNECT_FLAGS, nullptr), KSV_E_NOT_LOADED);
    trace::stop();
    ::unsetenv("KESTRUNE_TRACE");
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(readFile(file).find("KSV_Connect(flags=0x10000) | KSV_E_NOT_LOADED (0xE0100001)"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::device
