// The log and the trace write only into a regular file of our own: a FIFO, a
// folder or another account's file at their path is refused at once, and the
// caller goes on as if the file could not be opened.
#include "device/trace.h"
#include "fake_device.h"
#include "platform/log_file.h"
#include "temp_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace {

namespace device = kestrune::device;
namespace platform = kestrune::platform;

enum class Kind { FifoWithoutReader, FifoWithReader, OtherOwnersFile, Folder };

struct Case {
    const char *label;
    const char *name;
    Kind kind;
};

constexpr Case kCases[] = {
    {"FifoWithoutReader", "a FIFO nobody reads", Kind::FifoWithoutReader},
    {"FifoWithReader", "a FIFO with a reader", Kind::FifoWithReader},
    {"OtherOwnersFile", "a file of another account", Kind::OtherOwnersFile},
    {"Folder", "a folder", Kind::Folder},
};

void PrintTo(const Case &planted, std::ostream *out) { *out << planted.label; }

// An account that is not ours; chown to it needs root, which the test runs as
// (or it is skipped, with a reason).
constexpr uid_t kOtherAccount = 54321;

// What sits at `path` for one case. A reader of a FIFO stays open for the
// test's life, so that a write into it would be seen instead of blocking.
class PlantedFile {
public:
    PlantedFile(Kind kind, const std::string &path) : kind_(kind), path_(path) {
        switch (kind) {
        case Kind::FifoWithoutReader:
            ok_ = ::mkfifo(path.c_str(), 0600) == 0;
            break;
        case Kind::FifoWithReader:
            ok_ = ::mkfifo(path.c_str(), 0600) == 0;
            reader_ = ok_ ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
            ok_ = reader_ >= 0;
            break;
        case Kind::OtherOwnersFile: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            ok_ = fd >= 0 && ::fchown(fd, kOtherAccount, kOtherAccount) == 0;
            if (fd >= 0) ::close(fd);
            break;
        }
        case Kind::Folder:
            ok_ = ::mkdir(path.c_str(), 0700) == 0;
            break;
        }
    }
    ~PlantedFile() {
        if (reader_ >= 0) ::close(reader_);
    }
    PlantedFile(const PlantedFile &) = delete;
    PlantedFile &operator=(const PlantedFile &) = delete;

    [[nodiscard]] bool ok() const { return ok_; }

    // Whether anything reached the planted file.
    [[nodiscard]] bool written() const {
        if (reader_ >= 0) {
            char byte = 0;
            return ::read(reader_, &byte, 1) > 0;
        }
        struct stat info {};
        return kind_ == Kind::OtherOwnersFile && ::stat(path_.c_str(), &info) == 0 && info.st_size != 0;
    }

private:
    Kind kind_;
    std::string path_;
    int reader_ = -1;
    bool ok_ = false;
};

// Runs `body` in a child process that a hang cannot keep: the child is
// stopped after five seconds. Returns the child's exit code, or 128 plus the
// signal that ended it.
int runInChild(const std::function<int()> &body) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(5);
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class OwnFiles : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (GetParam().kind == Kind::OtherOwnersFile && ::geteuid() != 0)
            GTEST_SKIP() << "making a file of another account needs root";
        static int counter = 0;
        path_ = kestrune::testing::useFreshStore() + "/planted-" + std::to_string(++counter);
        planted_.emplace(GetParam().kind, path_);
        ASSERT_TRUE(planted_->ok()) << GetParam().name << ": " << std::strerror(errno);
    }
    std::string path_;
    std::optional<PlantedFile> planted_;
};

TEST_P(OwnFiles, TheLogRefusesItAtOnceAndWritesNothing) {
    const std::string path = path_;
    EXPECT_EQ(runInChild([&] {
                  ::setenv("KESTRUNE_LOG_FILE", path.c_str(), 1);
                  if (platform::appendToLogFile("/* a record */\n")) return 1;
                  return errno != 0 ? 0 : 2;
              }),
              0)
        << GetParam().name << " (142: the open hung)";
    EXPECT_FALSE(planted_->written()) << GetParam().name;
}

TEST_P(OwnFiles, TheTraceStaysOffAndTheCallsGoOn) {
    const std::string path = path_;
    EXPECT_EQ(runInChild([&] {
                  kestrune::testing::FakeDevice fake;
                  const device::DeviceTable &lower = device::table();
                  ::setenv("KESTRUNE_TRACE", path.c_str(), 1);
                  if (device::trace::decorate(&lower) != &lower) return 1;
                  uint32_t handle = 0;
                  return lower.connect(KSV_CONNECT_FLAGS, &handle) == KSV_OK ? 0 : 2;
              }),
              0)
        << GetParam().name << " (142: the open hung)";
    EXPECT_FALSE(planted_->written()) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Planted, OwnFiles, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(OwnFiles, AFileOfOurOwnIsAppendedToAndStaysBlocking) {
    const std::string path = kestrune::testing::useFreshStore() + "/own-log";
    const int fd = platform::openOwnFileForAppend(path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ::close(fd);
}

}  // namespace
