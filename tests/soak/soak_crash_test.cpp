// Crash soak: worker processes (soak_worker) change one software token
// through the library and are killed with SIGKILL, one at a time, at random
// moments while they work, most often inside a call: a file write or
// delete, a key generation, a container's destruction, a wrong or right PIN,
// a PIN change (which re-keys every private key). After every kill a checker
// (soak_checker), a process that is never killed, runs beside the workers
// still alive and confirms from the journal they all keep:
//  - the store opens and passes SQLite's integrity check;
//  - every file holds the version last acknowledged or one in flight, whole;
//  - every container holds its acknowledged key pair (or one in flight),
//    both halves, which match and sign; no two containers share a number or
//    a key; none acknowledged is lost;
//  - the user PIN's tries left are within 0..max and where the journal left
//    them, and the user PIN is the acknowledged one (or the one in flight).
// The checker loads and unloads the library, so the store is opened and
// closed beside workers that hold it open.
//
// Phases alternate: two file workers (files, keys, signatures), then one PIN
// worker. KESTRUNE_SOAK_KILLS (default 200) is the number of kills;
// scripts/soak runs a long soak.
#include "soak_journal.h"

#include "child_process.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using namespace kestrune::soak;
using kestrune::testing::ChildProcess;

uint32_t setting(const char *name, uint32_t fallback) {
    const char *value = std::getenv(name);
    return value && *value ? static_cast<uint32_t>(std::strtoul(value, nullptr, 10)) : fallback;
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    Descriptor(Descriptor &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor &operator=(Descriptor &&other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

// A running worker; killed with SIGKILL (and reaped) when it goes.
class Worker {
public:
    Worker(std::vector<std::string> args, const std::string &log, std::string writer) : writer_(std::move(writer)) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        Descriptor writeEnd(ends[1]);
        ready_ = Descriptor(ends[0]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), kReadyDescriptor);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) throw std::runtime_error("cannot start " + args[0]);
    }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;
    ~Worker() {
        if (pid_ > 0) (void)kill();
    }

    // Waits (60 s at most, a guard) until the worker says it is ready.
    bool waitReady() {
        pollfd fd{ready_.get(), POLLIN, 0};
        char byte = 0;
        return poll(&fd, 1, 60000) == 1 && read(ready_.get(), &byte, 1) == 1 && byte == 'r';
    }

    // Kills and reaps; the wait status.
    int kill() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
        return status;
    }

    [[nodiscard]] const std::string &writer() const { return writer_; }

private:
    std::string writer_;
    pid_t pid_ = -1;
    Descriptor ready_;
};

struct Figures {
    uint64_t kills = 0, killsBetweenCalls = 0, checks = 0, checked = 0, losses = 0, deletesFinished = 0;
    std::map<std::string, uint64_t> inFlight;  // kills that landed inside a call, by operation
};

// The figure that a checker's output gives on the line "<name> <n>".
uint64_t figureOf(const std::string &output, const std::string &name) {
    const size_t at = output.find(name + " ");
    return at == std::string::npos ? 0 : std::strtoull(output.c_str() + at + name.size() + 1, nullptr, 10);
}

std::string contentOf(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Soak {
public:
    explicit Soak(const std::string &folder)
        : folder_(folder), journal_(folder + "/journal"), store_(std::getenv("KSV_SOFT_STORE")) {}

    void setUp() {
        ASSERT_EQ(runChecker({"setup", journal_, KESTRUNE_LIBRARY}), 0) << checkerOutput_;
        update();
    }

    // Starts the worker of `slot` in a phase of `kind`, ready to be killed.
    void start(bool pins, size_t slot) {
        const std::string writer = (pins ? "p" : "f" + std::to_string(slot)) + "." + std::to_string(++instances_);
        const std::string code = model_.objects["code user"].acked.value_or("0");
        const std::string seed = std::to_string(random_());
        std::vector<std::string> args =
            pins ? std::vector<std::string>{KESTRUNE_SOAK_WORKER, "pins", journal_, writer, seed, code,
                                            model_.objects["tries user"].acked.value_or("0")}
                 : std::vector<std::string>{KESTRUNE_SOAK_WORKER, "files", journal_, writer, std::to_string(slot),
                                            seed, code};
        workers_[slot] = std::make_unique<Worker>(args, folder_ + "/workers.log", writer);
        ASSERT_TRUE(workers_[slot]->waitReady())
            << writer << " did not get ready (exit 4: an operation the token does not offer; 5: its login failed; "
            << "see " << folder_ << "/workers.log)";
    }

    // Kills the worker of `slot` at a random moment, then checks the token
    // beside the workers still alive. False once a check finds a loss.
    bool killAndCheck(size_t slot) {
        // Most kills land within a few milliseconds of work, some after a
        // longer run, so that the token has grown before they land.
        const unsigned spread[] = {3, 30, 250};
        std::this_thread::sleep_for(std::chrono::microseconds(random_() % (spread[random_() % 3] * 1000u)));
        const std::string writer = workers_[slot]->writer();
        const int status = workers_[slot]->kill();
        workers_[slot].reset();
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
            ADD_FAILURE() << writer << " ended before it was killed: "
                          << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) + " (" +
                                                        strsignal(WTERMSIG(status)) + ")"
                                                  : "exit " + std::to_string(WEXITSTATUS(status)))
                          << " (exit 4: an operation the token does not offer); see " << folder_ << "/workers.log";
            return false;
        }
        ++figures_.kills;
        update();
        const auto last = model_.last.find(writer);
        if (last != model_.last.end() && last->second.what == 'T')
            ++figures_.inFlight[last->second.op];
        else
            ++figures_.killsBetweenCalls;

        std::vector<std::string> args{"check", journal_, KESTRUNE_LIBRARY, store_};
        for (const auto &[other, worker] : workers_)
            if (worker) args.push_back(worker->writer());
        const int verdict = runChecker(args);
        ++figures_.checks;
        figures_.checked += figureOf(checkerOutput_, "checked");
        figures_.deletesFinished += figureOf(checkerOutput_, "finished-deletes");
        update();
        if (verdict == 0) return true;
        size_t losses = 0;
        for (size_t at = checkerOutput_.find("loss: "); at != std::string::npos;
             at = checkerOutput_.find("loss: ", at + 1))
            ++losses;
        figures_.losses += losses;
        ADD_FAILURE() << "after kill " << figures_.kills << " (" << writer << ", "
                      << (last != model_.last.end() ? last->second.what + std::string(" ") + last->second.op : "")
                      << "), the checker answered " << verdict << ":\n"
                      << checkerOutput_ << "journal: " << journal_ << " (set KESTRUNE_KEEP_TEST_STORE to keep it)";
        return false;
    }

    [[nodiscard]] bool alive(size_t slot) const {
        const auto it = workers_.find(slot);
        return it != workers_.end() && it->second;
    }
    [[nodiscard]] const Figures &figures() const { return figures_; }
    [[nodiscard]] uint64_t acknowledged() const { return model_.acknowledged; }
    std::mt19937_64 &random() { return random_; }

private:
    int runChecker(const std::vector<std::string> &args) {
        std::vector<std::string> argv{KESTRUNE_SOAK_CHECKER};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string output = folder_ + "/checker.out";
        std::remove(output.c_str());
        // The library keeps a few objects for the life of the process on
        // purpose (its file store's machine lock among them), which the
        // checker's unload leaves behind: leak detection would report them
        // at every check, so it is off in the checker alone.
        const char *asan = std::getenv("ASAN_OPTIONS");
        const kestrune::testing::Environment environment{
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0"}};
        const int code =
            kestrune::testing::runToEnd(argv, ChildProcess::Options{environment, output}, std::chrono::minutes(2));
        checkerOutput_ = contentOf(output);
        return code;
    }

    void update() {
        std::vector<std::string> bad;
        model_.apply(readLines(journal_, offset_, bad));
        for (const std::string &line : bad) ADD_FAILURE() << "journal line: " << line;
    }

    std::string folder_, journal_, store_;
    std::mt19937_64 random_{std::random_device{}()};
    std::map<size_t, std::unique_ptr<Worker>> workers_;
    Model model_;
    std::streamoff offset_ = 0;
    uint64_t instances_ = 0;
    Figures figures_;
    std::string checkerOutput_;
};

TEST(Soak, KilledWorkersLoseNothingAcknowledged) {
    const std::string folder = kestrune::testing::useFreshStore();
    // Room for every file and key pair of the workers: a full token would
    // turn the writes into refusals.
    setenv("KSV_SOFT_CAPACITY", "1M", 1);
    const uint32_t kills = setting("KESTRUNE_SOAK_KILLS", 200);
    constexpr uint32_t kKillsPerPhase = 10;

    Soak soak(folder);
    ASSERT_NO_FATAL_FAILURE(soak.setUp());
    const auto started = std::chrono::steady_clock::now();
    bool sound = true;
    for (uint32_t phase = 0; sound && soak.figures().kills < kills; ++phase) {
        const bool pins = phase % 3 == 2;
        const size_t workers = pins ? 1 : 2;
        for (size_t slot = 0; slot < workers; ++slot) ASSERT_NO_FATAL_FAILURE(soak.start(pins, slot));
        // Each kill is followed by a check and, but for the last ones of the
        // phase, by a new worker in the killed one's place.
        for (uint32_t k = 0; sound && k < kKillsPerPhase; ++k) {
            const bool last = k + workers >= kKillsPerPhase;
            size_t slot = soak.random()() % workers;
            while (!soak.alive(slot)) slot = (slot + 1) % workers;
            sound = soak.killAndCheck(slot);
            if (sound && !last) {
                ASSERT_NO_FATAL_FAILURE(soak.start(pins, slot));
            }
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    const Figures &figures = soak.figures();
    uint64_t inFlight = 0;
    for (const auto &[op, count] : figures.inFlight) inFlight += count;
    std::printf("soak: %llu kills in %.1f s: %llu inside a call, %llu between calls\n",
                static_cast<unsigned long long>(figures.kills), elapsed, static_cast<unsigned long long>(inFlight),
                static_cast<unsigned long long>(figures.killsBetweenCalls));
    for (const auto &[op, count] : figures.inFlight)
        std::printf("soak:   inside %-6s %llu\n", op.c_str(), static_cast<unsigned long long>(count));
    std::printf("soak: %llu checks confirmed %llu acknowledged values (%llu acknowledged in all), "
                "finished %llu cut-short deletes; %llu losses\n",
                static_cast<unsigned long long>(figures.checks), static_cast<unsigned long long>(figures.checked),
                static_cast<unsigned long long>(soak.acknowledged()),
                static_cast<unsigned long long>(figures.deletesFinished),
                static_cast<unsigned long long>(figures.losses));
    EXPECT_TRUE(sound);
    EXPECT_EQ(figures.losses, 0u);
}

}  // namespace
