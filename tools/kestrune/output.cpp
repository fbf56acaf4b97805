#include "output.h"

#include "diagnose.h"

#include "status/status_names.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace kestrune::tool {

void Table::print() const {
    std::vector<size_t> widths(headings_.size(), 0);
    auto widen = [&](const std::vector<std::string> &row) {
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    };
    widen(headings_);
    for (const auto &row : rows_) widen(row);
    auto printRow = [&](const std::vector<std::string> &row) {
        std::string line;
        for (size_t i = 0; i < widths.size(); ++i) {
            const std::string cell = i < row.size() ? row[i] : "";
            line += cell;
            // Every cell was measured by widen, so the subtraction cannot go below zero. In a
            // column 9 wide, a 4-byte cell gets 7 spaces: 5 to fill the column and 2 as the gap.
            if (i + 1 < widths.size()) line += std::string(widths[i] - cell.size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::cout << line << '\n';
    };
    printRow(headings_);
    for (const auto &row : rows_) printRow(row);
    std::cout.flush();
}

MessagesToStderr::MessagesToStderr(bool active) {
    if (!active) return;
    // Flushing before the swap sends text already buffered to standard output, where it belongs;
    // the destructor flushes again before it puts the old buffer back.
    std::cout.flush();
    saved_ = std::cout.rdbuf(std::cerr.rdbuf());
}

MessagesToStderr::~MessagesToStderr() {
    if (!saved_) return;
    std::cout.flush();
    std::cout.rdbuf(saved_);
}

// Bytes that are not UTF-8 (a label is any bytes) become U+FFFD rather
// than an exception.
void printJson(const Json &value) {
    std::cout << value.dump(2, ' ', false, Json::error_handler_t::replace) << std::endl;
}

std::string printable(const std::string &text) {
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Only ASCII control characters are escaped, so a newline shows as \x0a. Bytes from 0x80
        // up pass unchanged, which keeps UTF-8 text readable.
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown.push_back(c);
        }
    }
    return shown;
}

std::string printableLines(const std::string &text) {
    std::string shown;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        shown += printable(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return shown;
        shown += "\n  ";
        start = end + 1;
    }
}

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

void reportError(const Context &context, const std::string &message, int exitStatus, const uint32_t *status) {
    std::cout.flush();
    if (!context.json) {
        std::cerr << "kestrune: " << printableLines(message) << std::endl;
        return;
    }
    Json error{{"error", message}, {"exit", exitStatus}};
    if (status) {
        const StatusInfo info = statusInfo(*status);
        error["status"] = hex32(*status);
        error["name"] = info.name ? info.name : "unknown";
        error["explanation"] = info.explanation;
        if (isWrongPinStatus(*status)) error["triesLeft"] = *status & 0xFu;
    }
    std::cerr << error.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

}  // namespace kestrune::tool
