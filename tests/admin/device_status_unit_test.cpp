// TSCA_GetDeviceStatus on FakeDevice, over a status memory of the test's own.
#include <kestrune.h>

#include "fake_device.h"
#include "platform/status_memory.h"
#include "status_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kestrune::testing::Call;
using kestrune::testing::FakeDevice;
using kestrune::testing::StatusWriter;
using Ops = std::vector<std::string>;

// Marks an answer that was not written: failing queries are expected to leave it in place.
constexpr uint32_t kUntouched = 0xDEADBEEFu;

// Each test gets its own status memory and fake device. Kind 1 is answered from the memory alone,
// while kinds 2 to 4 also ask the device, so tests check both the answer and the calls logged.
class DeviceStatus : public ::testing::Test {
protected:
    void SetUp() override {}
    void TearDown() override { EXPECT_EQ(device.openConnections(), 0) << "every connection is closed again"; }

    // Queries `kind`, returns the status and leaves the answer in `value`.
    uint32_t query(uint32_t kind) {
        // Reset for each query, so an answer left by an earlier one cannot pass for a new one.
        value = kUntouched;
        return TSCA_GetDeviceStatus(kind, &value);
    }

    // Sets one byte as the memory's writer would, creating the memory first.
    void write(uint32_t offset, uint8_t byte) const { StatusWriter(memory.names()).write(offset, byte); }

    kestrune::testing::PrivateStatusMemory memory{"device-status"};
    FakeDevice device;
    uint32_t value = kUntouched;
};

TEST_F(DeviceStatus, ANullValueIsRefusedWithoutTouchingAnything) {
    EXPECT_EQ(TSCA_GetDeviceStatus(1, nullptr), TS_E_INVALID_PARAM);
    EXPECT_EQ(TSCA_GetDeviceStatus(5, nullptr), TS_E_INVALID_PARAM);
    EXPECT_TRUE(device.calls.empty());
    EXPECT_FALSE(kestrune::testing::statusObjectExists(memory.names()));
}

TEST_F(DeviceStatus, KindOneAnswersFromByteZeroWithoutTheDevice) {
    // No memory has been created yet, and its absence reads like a zero byte 0: the answer is 1.
    ASSERT_EQ(query(1), TS_OK);
    EXPECT_EQ(value, 1u);
    // Values with different bits set show that the whole byte is compared with zero, not a single
    // bit.
    for (uint8_t byte : {1, 0x80, 0xFF}) {
        write(0, byte);
        ASSERT_EQ(query(1), TS_OK);
        EXPECT_EQ(value, 0u) << int{byte};
    }
    write(1, 0xFF);  // only byte 0 counts
    write(0, 0);
    ASSERT_EQ(query(1), TS_OK);
    EXPECT_EQ(value, 1u);
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(DeviceStatus, KindsOutsideOneToFourAreRefusedAfterTheMemoryWasRead) {
    // With a readable memory in place, the refusal can only come from the kind. The next test gets
    // a different status for kinds 0 and 5, which shows that the memory is read first.
    write(0, 1);
    for (uint32_t kind : {0u, 5u, 0xFFFFFFFFu}) {
        EXPECT_EQ(query(kind), TS_E_INVALID_PARAM) << kind;
        EXPECT_EQ(value, kUntouched);
    }
    EXPECT_TRUE(device.calls.empty());
}

// A memory that cannot be read is the answer to every kind, a bad one too,
// before the device is asked anything; it is looked at again by each query.
TEST_F(DeviceStatus, AnUnreadableMemoryFailsEveryKindBeforeTheDevice) {
    // Linux shows shared memory objects as files under /dev/shm. The name brings its own leading
    // slash.
    const std::string path = "/dev/shm" + memory.names().memory;
    // Each case builds one bad object at the path it is given. The lambdas capture nothing, so
    // they convert to plain function pointers.
    const struct Case {
        const char *what;
        void (*make)(const std::string &path);
    } cases[] = {
        {"writable by others",
         [](const std::string &path) {
             const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
             ASSERT_GE(fd, 0);
             // The umask can strip bits from the mode given to open, so the wide mode is set
             // explicitly afterwards.
             ASSERT_EQ(::fchmod(fd, 0666), 0);
             // The full size leaves the mode as the only thing wrong with this object.
             ASSERT_EQ(::ftruncate(fd, 1024), 0);
             ::close(fd);
         }},
        {"too small",
         [](const std::string &path) {
             // The mode is the one the real writer uses, so here only the size can be the reason
             // for refusal.
             const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::ftruncate(fd, 195), 0);
             ::close(fd);
         }},
        {"a FIFO", [](const std::string &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.make(path);
        for (uint32_t kind : {0u, 1u, 2u, 3u, 4u, 5u}) {
            EXPECT_EQ(query(kind), TS_E_BUFFER_TOO_SMALL) << kind;
            EXPECT_EQ(value, kUntouched);
        }
        // Removes the object so that the query below finds none and answers 1, and so that the
        // next case can create its own with O_EXCL.
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(query(1), TS_OK) << "the next query looks again";
        EXPECT_EQ(value, 1u);
    }
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(DeviceStatus, AMalformedMemoryNameIsRefusedRatherThanReplaced) {
    for (const char *name : {"", "QORT KSV SHARE MEMORY", "/a/b"}) {
        SCOPED_TRACE(name);
        ::setenv(kestrune::platform::kStatusMemorySetting, name, 1);
        // Kind 5 gets the memory's status too, because the name is refused before the kind is
        // looked at.
        for (uint32_t kind : {1u, 2u, 5u}) EXPECT_EQ(query(kind), TS_E_BUFFER_TOO_SMALL) << kind;
    }
    ::setenv(kestrune::platform::kStatusMemorySetting, memory.names().memory.c_str(), 1);
    // Succeeds as soon as the setting is restored, so a refused name is not remembered between
    // queries.
    EXPECT_EQ(query(1), TS_OK);
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(DeviceStatus, KindTwoIsOneUnlessTheBlockedBitIsSet) {
    ASSERT_EQ(query(2), TS_OK);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_GetAppParam", "KSV_Disconnect"}));
    const Call param = device.callsOf("KSV_GetAppParam")[0];
    EXPECT_EQ(param.args[2], 2u);
    EXPECT_EQ(param.args[5], 4u) << "asks for a 32-bit word";

    // Every bit except the blocked one is set and the answer is still 1, so other flags have no
    // influence.
    device.appFlags = 0xFFFFFFFFu & ~KSV_APP_FLAG_USER_PIN_BLOCKED;
    ASSERT_EQ(query(2), TS_OK);
    EXPECT_EQ(value, 1u);
    device.appFlags = KSV_APP_FLAG_USER_PIN_BLOCKED;
    ASSERT_EQ(query(2), TS_OK);
    EXPECT_EQ(value, 0u);

    // An unreadable word says nothing about the PIN: the failure is the
    // answer, whichever state the PIN is in.
    for (const uint32_t flags : {0u, KSV_APP_FLAG_USER_PIN_BLOCKED}) {
        SCOPED_TRACE(flags);
        device.appFlags = flags;
        // Empties the call log, so the sequence compared below belongs to this query alone.
        device.clearLog();
        device.failOn("KSV_GetAppParam", KSV_E_BAD_ARGUMENT, 1);
        value = kUntouched;
        EXPECT_EQ(query(2), KSV_E_BAD_ARGUMENT);
        EXPECT_EQ(value, kUntouched);
        // The connection is closed even though the read failed.
        EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_GetAppParam", "KSV_Disconnect"}));
    }
}

TEST_F(DeviceStatus, KindThreeAnswersTheTriesByte) {
    // 255 checks that the byte is widened without a sign: the answer is 255, not 0xFFFFFFFF.
    for (uint8_t tries : {0, 5, 255}) {
        device.getAppParam = [&](uint32_t, const KSV_ObjectPath *, uint32_t id, uint8_t *buf, uint32_t *len) {
            EXPECT_EQ(id, KSV_APP_PARAM_USER_TRIES);
            EXPECT_EQ(*len, 1u);
            *buf = tries;
            return KSV_OK;
        };
        ASSERT_EQ(query(3), TS_OK);
        EXPECT_EQ(value, tries);
    }
    // The hook refers to the loop's variable, which is gone by now, so it must be removed before
    // the next query.
    device.getAppParam = nullptr;
    device.failOn("KSV_GetAppParam", KSV_E_BAD_ARGUMENT, 1);
    // Kind 3 replaces the device's code with the library's own, whereas kinds 2 and 4 pass it
    // back.
    EXPECT_EQ(query(3), TS_E_DEVICE_FAILED);
    EXPECT_EQ(value, kUntouched);
}

TEST_F(DeviceStatus, KindFourAsksTheLengthThenReadsTheFirstFourBytes) {
    // Four different bytes, so a wrong byte order would change the answer.
    device.freeSpace = 0x12345678u;
    ASSERT_EQ(query(4), TS_OK);
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_GetDevParam", "KSV_GetDevParam", "KSV_Disconnect"}));
    const auto reads = device.callsOf("KSV_GetDevParam");
    EXPECT_EQ(reads[0].args[1], 6u);
    EXPECT_EQ(reads[0].args[2], 0u) << "no buffer: a length query";
    EXPECT_EQ(reads[0].args[4], 0u);
    EXPECT_NE(reads[1].args[2], 0u);
    EXPECT_EQ(reads[1].args[4], 4u) << "the length just reported";
}

TEST_F(DeviceStatus, KindFourPassesEitherReadsFailureBackUnchanged) {
    for (int nth : {1, 2}) {
        SCOPED_TRACE(nth);
        device.clearLog();
        device.failOn("KSV_GetDevParam", 0xE0100042u, nth);
        EXPECT_EQ(query(4), 0xE0100042u);
        EXPECT_EQ(value, kUntouched);
        // A failed length query ends the work after one call; a failure of the read itself comes
        // after two.
        EXPECT_EQ(device.count("KSV_GetDevParam"), static_cast<size_t>(nth));
        EXPECT_EQ(device.ops().back(), "KSV_Disconnect");
    }
}

// The first case reports 200 bytes, but the read may ask for at most 100, and its first four make
// 0x11111111. The second gives only 34 12, which read as little-endian with two zero bytes behind
// them make 0x1234. The third gives nothing and answers 0.
TEST_F(DeviceStatus, KindFourNeverAsksForMoreThanItsBufferAndZeroFillsShortAnswers) {
    struct Case {
        uint32_t reported;  // the length the device reports for the parameter
        std::vector<uint8_t> given;
        uint32_t expected;
    } cases[] = {
        {200, std::vector<uint8_t>(100, 0x11), 0x11111111u},
        {2, {0x34, 0x12}, 0x1234u},
        {0, {}, 0u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reported);
        device.getDevParam = [&](uint32_t, uint32_t, uint8_t *buf, uint32_t *len) {
            // A null buffer marks the length query, which reports the case's length without giving
            // data.
            if (buf == nullptr) {
                *len = c.reported;
                return KSV_OK;
            }
            EXPECT_LE(*len, 100u) << "the read asks for no more than the buffer holds";
            const auto n = std::min<uint32_t>(*len, static_cast<uint32_t>(c.given.size()));
            // An empty vector may return a null data pointer, which memcpy must not be given even
            // for zero bytes.
            if (n != 0) std::memcpy(buf, c.given.data(), n);
            *len = n;
            return KSV_OK;
        };
        ASSERT_EQ(query(4), TS_OK);
        EXPECT_EQ(value, c.expected);
    }
}

TEST_F(DeviceStatus, AFailedConnectIsPassedBackForEveryKindThatConnects) {
    // Without a call number the failure applies to each connect, so all three kinds below meet it.
    device.failOn("KSV_Connect", 0xE0100077u);
    for (uint32_t kind : {2u, 3u, 4u}) {
        EXPECT_EQ(query(kind), 0xE0100077u) << kind;
        EXPECT_EQ(value, kUntouched);
    }
    // Three connects and nothing else: a failed connect is neither retried nor followed by a
    // disconnect.
    EXPECT_EQ(device.ops(), Ops(3, "KSV_Connect"));
    EXPECT_EQ(query(1), TS_OK) << "kind 1 needs no connection";
}

}  // namespace
