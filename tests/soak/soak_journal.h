// The journal that the soak's workers and its checker keep, one file for
// all of them, and what it allows the token to hold.
//
// Every line is "<what> <writer> <op> <kind> <name> <value> [status]",
// written with one write(2) to a file opened O_APPEND, so that a SIGKILL
// never tears a line and the file's order is the order in which the lines
// were written. Before a call that may change object "<kind> <name>" its
// writer appends "T" (tried) with the value the call would leave; after it
// "A" (acknowledged: the call said done, with the value it left) or "F"
// (failed, with the call's status). One call may name several objects (a
// login moves the tries left twice; a PIN change moves the tries and the
// PIN).
//
// An object may then hold its last acknowledged value, or the value of a
// line tried since, and nothing else: a writer killed between T and A leaves
// the operation in flight.
//
// Kinds and values:
//   file <label>   "<n>": version n of the file (fileContent); "-": no file
//   pair <name>    "<fingerprint>/<container number>": the container holds a
//                  whole signature key pair whose public modulus has that
//                  fingerprint; "-": no container; "?" (tried only): a new
//                  pair of unknown fingerprint; "+": the container without
//                  a signature pair
//   tries user     "<n>": the user PIN's tries left
//   code user      "<i>": the user PIN is kPins[i]
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kestrune::soak {

constexpr std::array<const char *, 2> kPins{"123456", "654321"};
constexpr const char *kWrongPin = "000000";
constexpr uint32_t kCategory = 1;
constexpr uint32_t kPinTries = 6;
constexpr const char *kAbsent = "-";
constexpr const char *kNewPair = "?";
constexpr const char *kEmptyContainer = "+";
// The descriptor on which a worker reports that it is logged in and about
// to change the token.
constexpr int kReadyDescriptor = 3;
// A worker that meets an operation the library or the token does not offer
// ends with this code: the soak then fails instead of leaving its checks out.
constexpr int kExitUnavailable = 4;

constexpr uint32_t kMaxFileSize = 3000;

// The bytes of version n of file `label`: its length and every byte follow
// from the two, so that the checker can rebuild what a journal line names.
inline std::vector<uint8_t> fileContent(const std::string &label, uint64_t n) {
    uint64_t state = n * 0x9E3779B97F4A7C15ull + 1;
    for (char c : label) state = (state ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
    std::vector<uint8_t> out(1 + (n * 7919u) % kMaxFileSize);
    for (uint8_t &b : out) {
        state ^= state >> 29;
        state *= 0xBF58476D1CE4E5B9ull;
        b = static_cast<uint8_t>(state >> 56);
    }
    return out;
}

// The fingerprint of a public key blob's modulus (FNV-1a, 64 bits, hex).
inline std::string modulusFingerprint(const uint8_t *modulus, size_t length) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < length; ++i) hash = (hash ^ modulus[i]) * 0x100000001B3ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

struct Line {
    char what = 0;
    std::string writer, op, kind, name, value, status;
    [[nodiscard]] std::string object() const { return kind + " " + name; }
};

// Appends lines to the journal; the process ends if a line cannot be written
// whole, since a journal with a gap would judge wrongly.
class JournalWriter {
public:
    JournalWriter(const std::string &path, std::string writer)
        : fd_(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)), writer_(std::move(writer)) {
        if (fd_ < 0) _exit(3);
    }
    JournalWriter(const JournalWriter &) = delete;
    JournalWriter &operator=(const JournalWriter &) = delete;
    ~JournalWriter() { close(fd_); }

    void note(char what, const std::string &op, const std::string &object, const std::string &value,
              uint32_t status = 0) const {
        char line[512];
        const int length = what == 'F' ? std::snprintf(line, sizeof line, "F %s %s %s %s %08x\n", writer_.c_str(),
                                                       op.c_str(), object.c_str(), value.c_str(), status)
                                       : std::snprintf(line, sizeof line, "%c %s %s %s %s\n", what, writer_.c_str(),
                                                       op.c_str(), object.c_str(), value.c_str());
        if (length <= 0 || static_cast<size_t>(length) >= sizeof line ||
            write(fd_, line, static_cast<size_t>(length)) != length)
            _exit(3);
    }

private:
    int fd_;
    std::string writer_;
};

// The journal's whole lines from byte `offset` on; `offset` moves past them.
// A last line without its newline is left for the next read.
inline std::vector<Line> readLines(const std::string &path, std::streamoff &offset, std::vector<std::string> &bad) {
    std::vector<Line> lines;
    std::ifstream in(path, std::ios::binary);
    if (!in) return lines;
    in.seekg(offset);
    std::string text;
    while (std::getline(in, text)) {
        if (in.eof()) break;
        offset = in.tellg();
        std::istringstream fields(text);
        Line line;
        fields >> line.what >> line.writer >> line.op >> line.kind >> line.name >> line.value >> line.status;
        if ((line.what != 'T' && line.what != 'A' && line.what != 'F') || line.value.empty())
            bad.push_back(text);
        else
            lines.push_back(std::move(line));
    }
    return lines;
}

// What one object may hold: its last acknowledged value and the values
// tried since then.
struct Allowed {
    std::optional<std::string> acked;
    std::set<std::string> tried;
    [[nodiscard]] bool allows(const std::string &value) const {
        return (acked ? *acked == value : value == kAbsent) || tried.count(value) != 0;
    }
};

class Model {
public:
    void apply(const Line &line) {
        Allowed &object = objects[line.object()];
        switch (line.what) {
        case 'T': object.tried.insert(line.value); break;
        case 'A':
            history[line.object()].insert(line.value);
            object.acked = line.value;
            object.tried.clear();
            ++acknowledged;
            break;
        default: object.tried.erase(line.value); break;  // 'F': that value was not left
        }
        last[line.writer] = line;
        writerOf[line.object()] = line.writer;
    }
    void apply(const std::vector<Line> &lines) {
        for (const Line &line : lines) apply(line);
    }

    std::map<std::string, Allowed> objects;
    // The last line of each writer: a "T" there is an operation in flight.
    std::map<std::string, Line> last;
    // Every value each object was acknowledged with: what a rolled-back
    // store shows again.
    std::map<std::string, std::set<std::string>> history;
    // The writer of each object's last line.
    std::map<std::string, std::string> writerOf;
    uint64_t acknowledged = 0;
};

}  // namespace kestrune::soak
