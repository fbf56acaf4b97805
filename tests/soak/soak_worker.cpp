// A soak worker: changes the token through the library until it is killed,
// keeping a journal of every change it tries (soak_journal.h).
//
//   soak_worker files <journal> <slot> <round>   import and delete files of
//                                                its slot, now and then
//                                                generate a key pair
//   soak_worker pins <journal> <round>           present wrong and right
//                                                user PINs
#include "soak_journal.h"

#include <kestrune.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

using namespace kestrune::soak;

int gJournal = -1;

void note(char what, const char *kind, const std::string &name, uint64_t n, uint32_t status = 0) {
    char line[256];
    const int length = what == 'F' ? std::snprintf(line, sizeof line, "F %s %s %llu %08x\n", kind, name.c_str(),
                                                   static_cast<unsigned long long>(n), status)
                                   : std::snprintf(line, sizeof line, "%c %s %s %llu\n", what, kind, name.c_str(),
                                                   static_cast<unsigned long long>(n));
    if (write(gJournal, line, static_cast<size_t>(length)) != length) std::_Exit(3);
}

void finish(const char *kind, const std::string &name, uint64_t n, uint32_t status) {
    if (status == 0)
        note('A', kind, name, n);
    else
        note('F', kind, name, n, status);
}

// An operation the library or the token does not offer. The worker then
// ends by itself, which the test reports as a worker that was not killed:
// a missing operation fails the soak instead of leaving its checks out.
bool unavailable(uint32_t status) { return status == TS_E_NOT_SUPPORTED || status == 0xE0100001u; }
constexpr int kExitUnavailable = 4;

void endIfUnavailable(uint32_t status) {
    if (unavailable(status)) std::_Exit(kExitUnavailable);
}

[[noreturn]] void files(int slot, uint64_t round) {
    std::mt19937_64 random(round * 1000003u + static_cast<uint64_t>(slot));
    for (uint32_t status = TSCA_Login(KESTRUNE_PIN_USER, kPin); status != 0;
         status = TSCA_Login(KESTRUNE_PIN_USER, kPin)) {
        endIfUnavailable(status);
        usleep(1000);
    }
    bool generated = false;
    for (uint64_t i = 0;; ++i) {
        const uint64_t n = round * 1000000u + i;
        const unsigned choice = static_cast<unsigned>(random() % 100);
        const std::string label = "w" + std::to_string(slot) + "-" + std::to_string(random() % 4);
        uint32_t status;
        if (choice < 6 && !generated) {
            generated = true;
            const std::string container = "w" + std::to_string(slot) + "-key-" + std::to_string(n);
            std::array<uint8_t, KESTRUNE_KEY_RECORD_SIZE> pub{}, pri{};
            DataBlob pubBlob{KESTRUNE_KEY_RECORD_SIZE, pub.data()}, priBlob{KESTRUNE_KEY_RECORD_SIZE, pri.data()};
            note('T', "gen", container, n);
            status = TS_GenAsymmetricKey(container.c_str(), &pubBlob, &priBlob, 1024, 0, AT_SIGNATURE);
            finish("gen", container, n, status);
        } else if (choice < 20) {
            note('T', "del", label, n);
            status = TSCA_DeleteFile(label.c_str(), kCategory);
            finish("del", label, n, status);
        } else {
            const std::vector<uint8_t> data = fileContent(label, n);
            note('T', "put", label, n);
            status = TSCA_ImportFile(label.c_str(), kCategory, data.data(), static_cast<uint32_t>(data.size()));
            finish("put", label, n, status);
        }
        endIfUnavailable(status);
    }
}

[[noreturn]] void pins(uint64_t round) {
    std::mt19937_64 random(round);
    uint32_t tries = 0;
    // A status memory that another process holds answers "busy" for a
    // moment; any other failure ends the worker, which fails the round.
    uint32_t status = TSCA_GetDeviceStatus(KESTRUNE_STATUS_PIN_TRIES, &tries);
    for (int attempt = 0; status == TS_E_BUFFER_TOO_SMALL && attempt < 20; ++attempt) {
        usleep(10000);
        status = TSCA_GetDeviceStatus(KESTRUNE_STATUS_PIN_TRIES, &tries);
    }
    if (status != 0) std::_Exit(kExitUnavailable);
    note('A', "pin", "user", tries);
    for (;;) {
        if (tries > 2 && random() % 2 == 0) {
            note('T', "pin", "user", tries - 1);
            const uint32_t status = TSCA_Login(KESTRUNE_PIN_USER, kWrongPin);
            if (TS_IS_PIN_INCORRECT(status)) {
                tries = TS_PIN_TRIES_LEFT(status);
                note('A', "pin", "user", tries);
            } else {
                note('F', "pin", "user", tries - 1, status);
                endIfUnavailable(status);
            }
        } else {
            // A right PIN costs a try until its login commits: killed in
            // between, it leaves the counter one lower.
            if (tries > 0) note('T', "pin", "user", tries - 1);
            note('T', "pin", "user", kPinTries);
            const uint32_t status = TSCA_Login(KESTRUNE_PIN_USER, kPin);
            finish("pin", "user", kPinTries, status);
            if (status == 0) tries = kPinTries;
            endIfUnavailable(status);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: soak_worker files JOURNAL SLOT ROUND | pins JOURNAL ROUND\n");
        return 2;
    }
    const std::string mode = argv[1];
    gJournal = open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (gJournal < 0) return 3;
    if (mode == "files" && argc == 5) files(std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10));
    if (mode == "pins") pins(std::strtoull(argv[3], nullptr, 10));
    return 2;
}
