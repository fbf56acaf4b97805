/*
 * Asks on the controlling terminal rather than on standard input, so that data piped into a
 * command is never taken for the answer. With no terminal to open it refuses, unless `force` is
 * set.
 */
#include "confirm.h"

#include "files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestrune::tool {

void confirmOrRefuse(bool force, const std::string &what, const std::string &question) {
    if (force) return;
    const FileDescriptor terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (terminal.get() < 0) throw NotConfirmedError(what + ": nothing was changed; add --force to go ahead");
    const std::string line = question + " Type 'yes' to go ahead: ";
    if (::write(terminal.get(), line.data(), line.size()) < 0) {
        throw NotConfirmedError(what + ": cannot ask on the terminal; add --force to go ahead");
    }
    std::string answer;
    char c = 0;
    for (;;) {
        const ssize_t count = ::read(terminal.get(), &c, 1);
        if (count < 0 && errno == EINTR) continue;
        // End of input or a read error also ends the answer, and so does an eighteenth character.
        // Only an exact, lowercase "yes" passes.
        if (count != 1 || c == '\n' || c == '\r' || answer.size() > 16) break;
        answer.push_back(c);
    }
    if (answer != "yes") throw NotConfirmedError(what + ": not confirmed; nothing was changed");
}

}  // namespace kestrune::tool
