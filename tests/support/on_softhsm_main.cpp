// on_softhsm PROGRAM [ARGUMENTS...]: runs a test program on a SoftHSM2 token
// of its own, through libksv_pkcs11.so. The library reads its settings and
// loads its device library when the program starts, before any code of the
// test runs, so the token and the settings are made here, before the
// program, and removed after it. The program's exit status is ours.
// Listing a GoogleTest program's cases needs no token.
#include "child_process.h"
#include "softhsm_token.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t gChild = 0;

// CTest ends a test that ran past its time with a signal to us: the program
// gets it too, and the token folder still goes.
void passOn(int signal) {
    if (gChild > 0) ::kill(static_cast<pid_t>(gChild), signal);
}

bool onlyListsCases(const std::vector<std::string> &arguments) {
    for (const std::string &argument : arguments) {
        if (argument == "--gtest_list_tests") return true;
    }
    return false;
}

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::cerr << "usage: on_softhsm PROGRAM [ARGUMENTS...]\n";
        return 2;
    }
    const std::vector<std::string> program(argv + 1, argv + argc);
    try {
        if (onlyListsCases(program)) {
            ::execv(argv[1], argv + 1);
            std::cerr << "on_softhsm: cannot run " << argv[1] << ": " << std::strerror(errno) << '\n';
            return 127;
        }
        const kestrune::testing::SoftHsmToken token;
        kestrune::testing::ChildProcess child(program, {token.librarySettings(), ""});
        gChild = child.pid();
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, passOn);
        // No deadline of our own: the test's timeout (CTest's) is the one, and
        // its signal reaches the program through passOn.
        std::optional<int> status;
        while (!(status = child.waitFor(std::chrono::hours(1)))) {
        }
        return exitCodeOf(*status);
    } catch (const std::exception &error) {
        std::cerr << "on_softhsm: " << error.what() << '\n';
        return 1;
    }
}
