// Output for people (aligned tables, plain lines) and for scripts (--json).
#pragma once

#include "common.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>
#include <vector>

namespace kestrune::tool {

using Json = nlohmann::ordered_json;

// A table printed with its columns aligned.
class Table {
public:
    explicit Table(std::vector<std::string> headings) : headings_(std::move(headings)) {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    void print() const;

private:
    std::vector<std::string> headings_;
    std::vector<std::vector<std::string>> rows_;
};

// Prints `result` as JSON on standard output when --json is set; otherwise
// runs `forPeople`.
template <typename Print>
void emit(const Context &context, const Json &result, Print forPeople);

void printJson(const Json &value);

// `text` with control bytes shown as \xNN, so that a label from the token
// cannot move the cursor or recolour a terminal.
std::string printable(const std::string &text);

// `text` line by line through printable(), the lines after the first
// indented: the tool's own messages put a hint on a line of its own. Text
// from the token gets into a message only through printable(), so that a
// label cannot start a line.
std::string printableLines(const std::string &text);

// "0x0000A400".
std::string hex32(uint32_t value);

// The error report on standard error: text, or one JSON object with --json.
void reportError(const Context &context, const std::string &message, int exitStatus, const uint32_t *status);

// While it lives, what the tool prints on std::cout goes to standard error:
// standard output is the command's data.
class MessagesToStderr {
public:
    explicit MessagesToStderr(bool active);
    MessagesToStderr(const MessagesToStderr &) = delete;
    MessagesToStderr &operator=(const MessagesToStderr &) = delete;
    ~MessagesToStderr();

private:
    std::streambuf *saved_ = nullptr;
};

template <typename Print>
void emit(const Context &context, const Json &result, Print forPeople) {
    const MessagesToStderr redirect(context.dataOnStdout);
    if (context.json) {
        printJson(result);
    } else {
        forPeople();
    }
}

}  // namespace kestrune::tool
