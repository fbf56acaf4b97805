// Runs the software token's tool, `ksv-soft`, as the writer of the status
// memory: `status set|clear` to completion, `status hold` in the background
// until it says it holds the mutex. The tool is the one built beside the test,
// or the one KSV_SOFT_TOOL names.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace kestrune::testing {

inline std::string ksvSoftTool() {
    if (const char *path = std::getenv("KSV_SOFT_TOOL"); path != nullptr && *path != '\0') return path;
#ifdef KSV_SOFT_TOOL_PATH
    return KSV_SOFT_TOOL_PATH;
#else
    throw std::runtime_error("KSV_SOFT_TOOL is not set");
#endif
}

// A running `ksv-soft` with its standard output on a pipe.
class KsvSoft {
public:
    explicit KsvSoft(const std::vector<std::string> &args) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("ksv-soft: no pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        const std::string tool = ksvSoftTool();
        std::vector<std::string> argv = {tool};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> pointers;
        for (std::string &arg : argv) pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, tool.c_str(), &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output_ = out[0];
        if (spawned != 0) {
            ::close(output_);
            pid_ = -1;
            throw std::runtime_error("ksv-soft: cannot start " + tool);
        }
    }
    ~KsvSoft() {
        if (pid_ > 0) kill();
        if (output_ >= 0) ::close(output_);
    }
    KsvSoft(const KsvSoft &) = delete;
    KsvSoft &operator=(const KsvSoft &) = delete;

    // Reads the tool's output up to the end of its next line.
    std::string readLine() {
        std::string line;
        char c = 0;
        while (::read(output_, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }
    // Waits for the tool to end; its exit code, or -1 if it did not exit.
    int wait() {
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Ends the tool at once, whatever it holds.
    void kill() {
        ::kill(pid_, SIGKILL);
        (void)wait();
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

// Runs `ksv-soft args...` to its end and returns its exit code.
inline int runKsvSoft(const std::vector<std::string> &args) { return KsvSoft(args).wait(); }

// Starts `ksv-soft status hold MS` and returns once the tool holds the mutex.
inline void startHolding(KsvSoft &tool) {
    if (tool.readLine() != "held") throw std::runtime_error("ksv-soft did not take the status mutex");
}

}  // namespace kestrune::testing
