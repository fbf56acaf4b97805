/*
 * Asks the user before stored files are destroyed. Both label guards return at once when forced,
 * or when the token's list does not hold the label; otherwise they put a question through
 * confirmOrRefuse, which returns on "yes" and throws on any other outcome. The guards change
 * nothing themselves: the caller does the replacing or deleting once the guard has returned.
 */
#include "confirm.h"

#include "files.h"
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestrune::tool {

void confirmOrRefuse(bool force, const std::string &what, const std::string &question) {
    if (force) return;
    // The question goes to the controlling terminal, not to standard input, so data piped into the
    // tool cannot pass for an answer. Without such a terminal the step is refused.
    const FileDescriptor terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (terminal.get() < 0) throw NotConfirmedError(what + ": nothing was changed; add --force to go ahead");
    const std::string line = question + " Type 'yes' to go ahead: ";
    if (::write(terminal.get(), line.data(), line.size()) < 0) {
        throw NotConfirmedError(what + ": cannot ask on the terminal; add --force to go ahead");
    }
    std::string answer;
    char c = 0;
    // Stops at a line end, at end of input, on a read error, or after 17 characters, by when the
    // answer cannot be "yes". The match is exact: "Yes" and "y" are refused.
    for (;;) {
        const ssize_t count = ::read(terminal.get(), &c, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count != 1 || c == '\n' || c == '\r' || answer.size() > 16) break;
        answer.push_back(c);
    }
    if (answer != "yes") throw NotConfirmedError(what + ": not confirmed; nothing was changed");
}

std::vector<std::string> storedLabels(uint32_t category) {
    uint32_t count = 0;
    check(TSCA_ReadLabelList(category, nullptr, &count), "listing category " + std::to_string(category));
    if (count == 0) return {};
    // The first call had no buffer and gave only the count. The extra byte ends the last string
    // read below even if the labels fill their whole space.
    std::vector<uint8_t> buffer(static_cast<size_t>(count) * KESTRUNE_LABEL_LIST_BYTES_PER_LABEL + 1, 0);
    uint32_t listed = count;
    check(TSCA_ReadLabelList(category, buffer.data(), &listed), "listing category " + std::to_string(category));
    // Each label is followed by one zero byte; the buffer's last byte stays 0.
    std::vector<std::string> labels;
    size_t at = 0;
    // With "ab" and "c" stored, `at` goes 0, 3, 5: each round skips a label and its zero byte.
    while (labels.size() < count && at < buffer.size() - 1) {
        std::string label(reinterpret_cast<const char *>(&buffer[at]));
        at += label.size() + 1;
        labels.push_back(std::move(label));
    }
    return labels;
}

namespace {

bool labelStored(const std::string &label, uint32_t category) {
    const std::vector<std::string> labels = storedLabels(category);
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

std::string labelPlace(const std::string &label, uint32_t category) {
    return "'" + printable(label) + "' in category " + std::to_string(category);
}

}  // namespace

void confirmLabelReplace(bool force, const std::string &label, uint32_t category, const std::string &storing) {
    if (force || !labelStored(label, category)) return;
    const std::string place = labelPlace(label, category);
    confirmOrRefuse(false, "a file is already stored as " + place,
                    "Replace the file stored as " + place + " with " + storing + "? The old one is lost.");
}

void confirmLabelDelete(bool force, const std::string &label, uint32_t category) {
    // Nothing to ask about a label that is not there: the delete says so.
    if (force || !labelStored(label, category)) return;
    const std::string place = labelPlace(label, category);
    confirmOrRefuse(false, "deleting the file stored as " + place,
                    "Delete the file stored as " + place + "? This cannot be undone.");
}

}  // namespace kestrune::tool
