// Programs that tests start beside themselves (softhsm2-util, a p11-kit
// server, a test program on a prepared token): started with a given
// environment, waited for with a deadline, and never left running, since a
// ChildProcess that goes out of scope stops its program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::testing {

// Settings added to (or replacing those of) this process's environment.
using Environment = std::map<std::string, std::string>;

class ChildProcess {
public:
    struct Options {
        Environment environment;
        // Where standard output and error go; empty: this process's own.
        std::string outputFile;
    };

    // Starts `argv[0]` (a path, not searched for) with those arguments.
    // Throws std::runtime_error if the program cannot be started.
    ChildProcess(const std::vector<std::string> &argv, const Options &options);
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ChildProcess(ChildProcess &&other) noexcept;
    ChildProcess &operator=(ChildProcess &&) = delete;
    // Stops the program (stop()) if it is still running.
    ~ChildProcess();

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Waits until the program ends or the deadline passes. The wait status
    // (as waitpid gives it) once it has ended, nothing at the deadline.
    std::optional<int> waitFor(std::chrono::milliseconds deadline);

    // SIGTERM, then SIGKILL if it has not ended within `grace`; returns the
    // wait status.
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

    [[nodiscard]] bool running() const { return pid_ > 0 && !status_; }

private:
    std::optional<int> reap(bool block);

    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a program to its end within `deadline` (killed past it). The exit code
// (0 to 255), or -1 if it was killed or ended by a signal.
int runToEnd(const std::vector<std::string> &argv, const ChildProcess::Options &options,
             std::chrono::milliseconds deadline);

// The environment of this process with `extra` laid over it, as execve takes it.
std::vector<std::string> mergedEnvironment(const Environment &extra);

}  // namespace kestrune::testing
