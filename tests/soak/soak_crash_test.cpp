// Crash soak: rounds of worker processes (soak_worker) that change one
// software token through the library and are killed with SIGKILL at a random
// moment. After every round the test checks, from this process:
//  - the store opens and passes SQLite's integrity check;
//  - every file label holds the version its journal last acknowledged, or a
//    version that was in flight when the worker died, and a deleted label is
//    gone (or its deletion was in flight);
//  - every acknowledged key pair is found in its container and signs;
//  - after a round of PIN attempts, the user PIN's tries left are the ones
//    last acknowledged (or the in-flight attempt's).
// The software token offers every operation: a token that lacks one fails
// the test before the first round, and a worker that meets a missing one
// ends by itself, which fails the test too.
//
// KESTRUNE_SOAK_ROUNDS (default 40) and KESTRUNE_SOAK_WORKERS (default 2)
// change the bounds.
#include "soak_journal.h"

#include <kestrune.h>

#include "soft_token_complete.h"
#include "store_check.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kestrune::soak;

constexpr uint64_t kAbsent = ~0ull;

uint32_t setting(const char *name, uint32_t fallback) {
    const char *value = std::getenv(name);
    return value && *value ? static_cast<uint32_t>(std::strtoul(value, nullptr, 10)) : fallback;
}


// What the journals allow one object to be: the last acknowledged value (if
// any) and the values of operations that were in flight since.
struct Allowed {
    std::optional<uint64_t> acked;
    std::set<uint64_t> pending;
    [[nodiscard]] bool allows(uint64_t value) const {
        return (acked && *acked == value) || pending.count(value) != 0 || (!acked && value == kAbsent);
    }
};

struct Figures {
    uint64_t kills = 0, exitedEarly = 0, acknowledged = 0, failedCalls = 0, losses = 0, deletesFinished = 0;
    std::map<std::string, uint64_t> failedByStatus;
};

class Journals {
public:
    // Reads the lines of `path` from byte `offset` on; returns the new offset.
    std::streamoff read(const std::string &path, std::streamoff offset, Figures &figures) {
        std::ifstream in(path);
        if (!in) return offset;
        in.seekg(offset);
        std::string line;
        std::streamoff end = offset;
        while (std::getline(in, line)) {
            if (in.eof()) break;  // a line without its newline is not complete
            end = in.tellg();
            apply(line, figures);
        }
        return end;
    }

    // A round of file workers logs in with the right PIN: that may reset the
    // user PIN's tries.
    void allowPinReset() { objects_["pin user"].pending.insert(kPinTries); }

    std::map<std::string, Allowed> objects_;

private:
    void apply(const std::string &line, Figures &figures) {
        std::istringstream fields(line);
        char what = 0;
        std::string kind, name, status;
        uint64_t n = 0;
        fields >> what >> kind >> name >> n >> status;
        uint64_t value = n;
        if (kind == "del") {
            kind = "put";
            value = kAbsent;
        }
        Allowed &object = objects_[kind + " " + name];
        switch (what) {
        case 'T': object.pending.insert(value); break;
        case 'A':
            object.acked = value;
            object.pending.clear();
            ++figures.acknowledged;
            break;
        case 'F':
            object.pending.erase(value);
            ++figures.failedCalls;
            ++figures.failedByStatus[status];
            // A delete of a label that is not there changes nothing either.
            break;
        default: ADD_FAILURE() << "journal line: " << line;
        }
    }
};

pid_t spawn(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The value of a file label as the token shows it: its version number if
// its bytes are a known version of the journal, kAbsent, or nullopt.
std::optional<uint64_t> storedVersion(const std::string &label, const Allowed &allowed, uint32_t &status) {
    uint32_t length = 0;
    status = TSCA_ExportFile(label.c_str(), kCategory, nullptr, &length);
    if (status == TS_E_LABEL_NOT_FOUND) return kAbsent;
    if (status != 0) return std::nullopt;
    std::vector<uint8_t> data(length);
    status = TSCA_ExportFile(label.c_str(), kCategory, data.data(), &length);
    if (status != 0) return std::nullopt;
    data.resize(length);
    std::set<uint64_t> candidates = allowed.pending;
    if (allowed.acked) candidates.insert(*allowed.acked);
    for (uint64_t n : candidates)
        if (n != kAbsent && fileContent(label, n) == data) return n;
    return std::nullopt;
}

bool keyPairSigns(const std::string &container) {
    std::array<std::array<uint8_t, KESTRUNE_KEY_RECORD_SIZE>, 4> records{};
    std::array<DataBlob, 4> blobs{};
    for (size_t i = 0; i < 4; ++i) blobs[i] = DataBlob{KESTRUNE_KEY_RECORD_SIZE, records[i].data()};
    if (TS_FindContainerAndKeypair(container.c_str(), &blobs[0], &blobs[1], &blobs[2], &blobs[3]) != 0) return false;
    if (blobs[1].length != KESTRUNE_KEY_RECORD_SIZE) return false;
    std::array<uint8_t, 35> digestInfo{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03,
                                       0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    std::array<uint8_t, KESTRUNE_RSA_BLOCK_SIZE> signature{};
    uint32_t length = signature.size();
    return TS_AsymmetricSignData(&blobs[1], digestInfo.data(), digestInfo.size(), signature.data(), &length,
                                 CALG_RSA_SIGN) == 0 &&
           length == KESTRUNE_RSA_BLOCK_SIZE;
}

}  // namespace

namespace {

// Checks the token against the journals; returns the number of losses.
uint64_t checkToken(Journals &journals, bool pinRound, Figures &figures, std::string &report) {
    uint64_t losses = 0;
    std::ostringstream out;
    for (auto &[key, allowed] : journals.objects_) {
        const std::string kind = key.substr(0, key.find(' '));
        const std::string name = key.substr(key.find(' ') + 1);
        if (kind == "put") {
            uint32_t status = 0;
            std::optional<uint64_t> version = storedVersion(name, allowed, status);
            // A delete killed between its two steps leaves the label without
            // its file; deleting again must finish it.
            if (!version && status == TS_E_DEVICE_FAILED && allowed.pending.count(kAbsent) != 0 &&
                TSCA_DeleteFile(name.c_str(), kCategory) == TS_OK) {
                ++figures.deletesFinished;
                allowed.acked = kAbsent;
                allowed.pending.clear();
                version = storedVersion(name, allowed, status);
            }
            if (!version || !allowed.allows(*version)) {
                ++losses;
                out << "file " << name << ": status 0x" << std::hex << status << std::dec << ", holds "
                    << (version ? (*version == kAbsent ? std::string("nothing") : std::to_string(*version))
                                : std::string("unknown bytes"))
                    << ", last acknowledged "
                    << (allowed.acked ? (*allowed.acked == kAbsent ? std::string("deleted")
                                                                   : std::to_string(*allowed.acked))
                                      : std::string("none"))
                    << "\n";
            }
        } else if (kind == "gen") {
            if (allowed.acked && !keyPairSigns(name)) {
                ++losses;
                out << "key pair in " << name << " does not sign\n";
            }
        } else if (kind == "pin" && pinRound) {
            uint32_t tries = 0;
            uint32_t status = TSCA_GetDeviceStatus(KESTRUNE_STATUS_PIN_TRIES, &tries);
            // A worker killed inside its own status query leaves the status
            // mutex abandoned, and the next read fails once by design.
            if (status == TS_E_BUFFER_TOO_SMALL) status = TSCA_GetDeviceStatus(KESTRUNE_STATUS_PIN_TRIES, &tries);
            if (status != 0 || !allowed.allows(tries)) {
                ++losses;
                out << "user PIN: status 0x" << std::hex << status << std::dec << ", tries " << tries
                    << ", last acknowledged " << (allowed.acked ? std::to_string(*allowed.acked) : "none") << "\n";
            }
        }
    }
    report += out.str();
    return losses;
}

TEST(Soak, KilledWorkersLoseNothingAcknowledged) {
    const std::string folder = kestrune::testing::useFreshStore();
    const uint32_t rounds = setting("KESTRUNE_SOAK_ROUNDS", 40);
    const uint32_t workers = setting("KESTRUNE_SOAK_WORKERS", 2);
    const char *store = std::getenv("KSV_SOFT_STORE");
    ASSERT_NE(store, nullptr);

    ASSERT_TRUE(kestrune::testing::softTokenIsComplete());
    ASSERT_EQ(TSCA_Format(1, 1), 0u);
    ASSERT_EQ(TSCA_Login(KESTRUNE_PIN_USER, kPin), 0u);

    std::mt19937 random(20261222);
    Journals journals;
    Figures figures;
    std::map<std::string, std::streamoff> offsets;
    std::string report;
    const auto started = std::chrono::steady_clock::now();
    for (uint32_t round = 0; round < rounds; ++round) {
        const bool pinRound = round % 4 == 3;
        std::vector<pid_t> children;
        std::vector<std::string> journalFiles;
        if (pinRound) {
            journalFiles.push_back(folder + "/journal-pins");
            children.push_back(spawn({KESTRUNE_SOAK_WORKER, "pins", journalFiles.back(), std::to_string(round)}));
        } else {
            for (uint32_t slot = 0; slot < workers; ++slot) {
                journalFiles.push_back(folder + "/journal-" + std::to_string(slot));
                children.push_back(spawn({KESTRUNE_SOAK_WORKER, "files", journalFiles.back(), std::to_string(slot),
                                          std::to_string(round)}));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 400));
        for (pid_t child : children) {
            ASSERT_GT(child, 0);
            kill(child, SIGKILL);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                ++figures.kills;
            else {
                ++figures.exitedEarly;
                ADD_FAILURE() << "round " << round << ": a worker ended by itself ("
                              << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                                    : "status " + std::to_string(status))
                              << "; exit 4 means an operation the token does not offer)";
            }
        }
        for (const std::string &file : journalFiles) offsets[file] = journals.read(file, offsets[file], figures);
        if (!pinRound) journals.allowPinReset();

        std::string answer;
        ASSERT_TRUE(kestrune::testing::storePassesIntegrityCheck(store, answer))
            << "after round " << round << ": " << answer;
        figures.losses += checkToken(journals, pinRound, figures, report);
        // A login killed between the count of its guess and the reset leaves
        // the user PIN one try lower, and a right PIN presented at the last
        // try and killed there leaves it blocked. This process is never
        // killed: its own login brings the counter back to full, so that
        // the kills of later rounds never add up to a block.
        if (TSCA_Login(KESTRUNE_PIN_USER, kPin) == 0) journals.allowPinReset();
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::printf("soak: %u rounds in %.1f s: %llu workers killed, %llu exited by themselves\n", rounds, elapsed,
                static_cast<unsigned long long>(figures.kills), static_cast<unsigned long long>(figures.exitedEarly));
    std::printf("soak: %llu operations acknowledged, %llu refused, %llu losses\n",
                static_cast<unsigned long long>(figures.acknowledged),
                static_cast<unsigned long long>(figures.failedCalls), static_cast<unsigned long long>(figures.losses));
    std::printf("soak: %llu deletes cut short by a kill, finished by deleting again\n",
                static_cast<unsigned long long>(figures.deletesFinished));
    for (const auto &[status, count] : figures.failedByStatus)
        std::printf("soak:   refused with 0x%s: %llu\n", status.c_str(), static_cast<unsigned long long>(count));
    EXPECT_EQ(figures.exitedEarly, 0u) << "a worker ended before it was killed";
    EXPECT_EQ(figures.losses, 0u) << report;
}

}  // namespace
