/*
 * Starts programs with posix_spawn and follows them to their end with waitpid. The constructor
 * builds the argument and environment lists and spawns; waitFor polls and stop signals, and both
 * learn the outcome through reap, which keeps it in status_. Once status_ is set, the pid is
 * neither waited for nor signalled again, because the system may give that number to another
 * process. runToEnd chains these steps for a program that should finish by itself.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace kestrune::testing {
namespace {

// posix_spawn's argument lists: pointers into strings that outlive the call.
std::vector<char *> pointersTo(std::vector<std::string> &strings) {
    std::vector<char *> pointers;
    pointers.reserve(strings.size() + 1);
    // These point into the strings' own buffers, so the vector passed in must not change while the
    // pointers are in use.
    for (std::string &text : strings) pointers.push_back(text.data());
    // A null pointer marks the end of the list, since no count is passed along.
    pointers.push_back(nullptr);
    return pointers;
}

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    SpawnActions(const SpawnActions &) = delete;
    SpawnActions &operator=(const SpawnActions &) = delete;
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    // The actions run in the child in the order added: the file must be open as standard output
    // before standard error can be made a duplicate of it.
    void sendOutputTo(const std::string &file) {
        ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, file.c_str(),
                                           O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO);
    }
    posix_spawn_file_actions_t *get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

}  // namespace

std::vector<std::string> mergedEnvironment(const Environment &extra) {
    std::vector<std::string> merged;
    for (char **entry = environ; entry && *entry; ++entry) {
        const char *equals = std::strchr(*entry, '=');
        const std::string name = equals ? std::string(*entry, static_cast<size_t>(equals - *entry)) : std::string(*entry);
        // Overridden names are left out here and added below, so PATH=/bin with an extra PATH=/x
        // yields just PATH=/x.
        if (!extra.count(name)) merged.emplace_back(*entry);
    }
    for (const auto &[name, value] : extra) merged.push_back(name + "=" + value);
    return merged;
}

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const Options &options) {
    if (argv.empty()) throw std::runtime_error("no program to start");
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = mergedEnvironment(options.environment);
    std::vector<char *> argumentPointers = pointersTo(arguments);
    std::vector<char *> environmentPointers = pointersTo(environment);
    SpawnActions actions;
    if (!options.outputFile.empty()) actions.sendOutputTo(options.outputFile);
    const int error = ::posix_spawn(&pid_, arguments[0].c_str(), actions.get(), nullptr, argumentPointers.data(),
                                    environmentPointers.data());
    // posix_spawn returns the error number itself instead of setting errno.
    if (error != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    }
}

ChildProcess::ChildProcess(ChildProcess &&other) noexcept : pid_(other.pid_), status_(other.status_) {
    // Without this, destroying the moved-from object would stop the program its new owner holds.
    other.pid_ = -1;
}

ChildProcess::~ChildProcess() {
    if (running()) (void)stop();
}

std::optional<int> ChildProcess::reap(bool block) {
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    pid_t answer = 0;
    do {
        answer = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (answer < 0 && errno == EINTR);
    // With WNOHANG an answer of 0 means still running, which leaves status_ empty.
    if (answer == pid_) status_ = status;
    if (answer < 0) status_ = -1;  // not our child any more: nothing left to wait for
    return status_;
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The status is checked before the clock, so a deadline of 0 still notices a program that has
    // already ended.
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (!running()) return status_.value_or(-1);
    ::kill(pid_, SIGTERM);
    if (waitFor(grace)) return *status_;
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait may block without a deadline.
    return reap(true).value_or(-1);
}

int runToEnd(const std::vector<std::string> &argv, const ChildProcess::Options &options,
             std::chrono::milliseconds deadline) {
    ChildProcess child(argv, options);
    const std::optional<int> status = child.waitFor(deadline);
    if (!status) {
        (void)child.stop(std::chrono::milliseconds(0));
        return -1;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace kestrune::testing
