// A soak worker: changes the token through the library until it is killed,
// journalling every change it tries (soak_journal.h). It reports on
// descriptor 3 once it is ready, then never stops of itself.
//
//   soak_worker files JOURNAL WRITER SLOT SEED PIN   writes, replaces and
//       deletes the files of its slot, generates key pairs into the
//       containers of its slot (replacing or creating them), destroys them,
//       and signs with the pairs it made; it logs in with kPins[PIN] first
//   soak_worker pins JOURNAL WRITER SEED PIN TRIES   presents wrong and right
//       user PINs and changes the user PIN back and forth; the PIN is
//       kPins[PIN] with TRIES tries left when it starts
#include "soak_journal.h"

#include <kestrune.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>

namespace {

using namespace kestrune::soak;

void endIfUnavailable(uint32_t status) {
    if (status == TS_E_NOT_SUPPORTED || status == 0xE0100001u) _exit(kExitUnavailable);
}

void reportReady() {
    if (write(kReadyDescriptor, "r", 1) != 1) _exit(3);
    close(kReadyDescriptor);
}

struct KeyPair {
    std::array<uint8_t, KESTRUNE_KEY_RECORD_SIZE> pub{}, pri{};
};

// The container number that a token key record names (its first id bytes:
// 0x40 + number / 256, key spec, half, number % 256).
uint32_t containerNumber(const uint8_t *record) {
    KeyRecord key{};
    std::memcpy(&key, record, sizeof key);
    uint8_t id[4];
    std::memcpy(id, &key.objectId, sizeof id);
    return static_cast<uint32_t>(id[0] - 0x40) * 256u + id[3];
}

// The pair's journal value, or empty if its public half cannot be read.
std::string pairValue(KeyPair &pair) {
    std::array<uint8_t, KESTRUNE_PUBLIC_KEY_BLOB_SIZE> blob{};
    DataBlob record{KESTRUNE_KEY_RECORD_SIZE, pair.pub.data()}, out{KESTRUNE_PUBLIC_KEY_BLOB_SIZE, blob.data()};
    if (TS_ExportPublicKey(&record, &out) != 0 || out.length != KESTRUNE_PUBLIC_KEY_BLOB_SIZE) return {};
    return modulusFingerprint(blob.data() + 20, 128) + "/" + std::to_string(containerNumber(pair.pri.data()));
}

void sign(KeyPair &pair) {
    std::array<uint8_t, 35> digestInfo{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03,
                                       0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    std::array<uint8_t, KESTRUNE_RSA_BLOCK_SIZE> signature{};
    uint32_t length = signature.size();
    DataBlob record{KESTRUNE_KEY_RECORD_SIZE, pair.pri.data()};
    (void)TS_AsymmetricSignData(&record, digestInfo.data(), digestInfo.size(), signature.data(), &length,
                                CALG_RSA_SIGN);
}

void loginOrEnd(const char *pin) {
    const uint32_t status = TSCA_Login(KESTRUNE_PIN_USER, pin);
    endIfUnavailable(status);
    if (status != 0) {
        std::fprintf(stderr, "soak_worker: login answered 0x%08x\n", status);
        _exit(5);
    }
}

[[noreturn]] void files(const JournalWriter &journal, const std::string &writer, int slot, uint64_t seed,
                        const char *pin) {
    std::mt19937_64 random(seed);
    loginOrEnd(pin);
    reportReady();
    const uint64_t base = std::strtoull(writer.c_str() + writer.find('.') + 1, nullptr, 10) * 1000000u;
    std::map<std::string, KeyPair> pairs;  // the pairs this process made, by container
    const std::string prefix = "s" + std::to_string(slot) + "-";
    for (uint64_t i = 0;; ++i) {
        const unsigned choice = static_cast<unsigned>(random() % 100);
        uint32_t status = 0;
        if (choice < 14) {
            const std::string container = prefix + "c" + std::to_string(random() % 3);
            KeyPair pair;
            DataBlob pub{KESTRUNE_KEY_RECORD_SIZE, pair.pub.data()}, pri{KESTRUNE_KEY_RECORD_SIZE, pair.pri.data()};
            // Killed, or refused after it made the container, a generation may
            // leave the container without a pair ("+").
            journal.note('T', "gen", "pair " + container, kNewPair);
            journal.note('T', "gen", "pair " + container, kEmptyContainer);
            status = TS_GenAsymmetricKey(container.c_str(), &pub, &pri, 1024, 0, AT_SIGNATURE);
            const std::string value = status == 0 ? pairValue(pair) : std::string();
            if (status == 0 && !value.empty()) {
                journal.note('A', "gen", "pair " + container, value);
                // A second signature with the same key opens a reader
                // connection: a process that holds one is what a store
                // that loses its locks hurts first.
                sign(pair);
                sign(pair);
                pairs[container] = pair;
            } else if (status == 0) {
                // Made but unreadable: the pair stays allowed, and the checker
                // says what is wrong with it.
                journal.note('F', "gen", "pair " + container, "unread", TS_E_DEVICE_FAILED);
                pairs.erase(container);
            } else {
                journal.note('F', "gen", "pair " + container, kNewPair, status);
                pairs.erase(container);
            }
        } else if (choice < 20) {
            const std::string container = prefix + "c" + std::to_string(random() % 3);
            journal.note('T', "drop", "pair " + container, kAbsent);
            status = TS_DestroyContainer(container.c_str());
            if (status == 0 || status == TS_E_CONTAINER_NOT_FOUND)
                journal.note('A', "drop", "pair " + container, kAbsent);
            else
                journal.note('F', "drop", "pair " + container, kAbsent, status);
            pairs.erase(container);
        } else if (choice < 30) {
            if (!pairs.empty()) sign(std::next(pairs.begin(), static_cast<long>(random() % pairs.size()))->second);
        } else {
            const std::string label = prefix + std::to_string(random() % 4);
            if (choice < 42) {
                journal.note('T', "del", "file " + label, kAbsent);
                status = TSCA_DeleteFile(label.c_str(), kCategory);
                if (status == 0 || status == TS_E_LABEL_NOT_FOUND)
                    journal.note('A', "del", "file " + label, kAbsent);
                else
                    journal.note('F', "del", "file " + label, kAbsent, status);
            } else {
                const uint64_t n = base + i;
                const std::vector<uint8_t> data = fileContent(label, n);
                journal.note('T', "put", "file " + label, std::to_string(n));
                status = TSCA_ImportFile(label.c_str(), kCategory, data.data(), static_cast<uint32_t>(data.size()));
                if (status == 0)
                    journal.note('A', "put", "file " + label, std::to_string(n));
                else
                    journal.note('F', "put", "file " + label, std::to_string(n), status);
            }
        }
        endIfUnavailable(status);
    }
}

[[noreturn]] void pins(const JournalWriter &journal, uint64_t seed, size_t code, uint32_t tries) {
    std::mt19937_64 random(seed);
    reportReady();
    const std::string max = std::to_string(kPinTries);
    for (;;) {
        const unsigned choice = static_cast<unsigned>(random() % 100);
        // Every guess costs a try before it is judged, so a kill may leave
        // one try less; a guess is made only above 3 tries, which keeps the
        // checker room for one wrong guess of its own before the right PIN.
        const std::string spent = std::to_string(tries - 1);
        if (choice < 40 && tries > 3) {
            journal.note('T', "guess", "tries user", spent);
            const uint32_t status = TSCA_Login(KESTRUNE_PIN_USER, kWrongPin);
            if (TS_IS_PIN_INCORRECT(status)) {
                tries = TS_PIN_TRIES_LEFT(status);
                journal.note('A', "guess", "tries user", std::to_string(tries));
            } else {
                journal.note('F', "guess", "tries user", spent, status);
                endIfUnavailable(status);
            }
        } else if (choice < 70) {
            // A right PIN is counted, then restores the tries.
            journal.note('T', "login", "tries user", spent);
            journal.note('T', "login", "tries user", max);
            const uint32_t status = TSCA_Login(KESTRUNE_PIN_USER, kPins[code]);
            if (status == 0) {
                tries = kPinTries;
                journal.note('A', "login", "tries user", max);
            } else {
                journal.note('F', "login", "tries user", max, status);
                endIfUnavailable(status);
            }
        } else {
            const size_t next = 1 - code;
            const DataBlob oldPin{static_cast<uint32_t>(std::strlen(kPins[code])),
                                  reinterpret_cast<uint8_t *>(const_cast<char *>(kPins[code]))};
            const DataBlob newPin{static_cast<uint32_t>(std::strlen(kPins[next])),
                                  reinterpret_cast<uint8_t *>(const_cast<char *>(kPins[next]))};
            journal.note('T', "change", "tries user", spent);
            journal.note('T', "change", "tries user", max);
            journal.note('T', "change", "code user", std::to_string(next));
            const uint32_t status = TS_SetPVKEnabelData(0, &oldPin, &newPin, 0);
            if (status == 0) {
                tries = kPinTries;
                code = next;
                journal.note('A', "change", "tries user", max);
                journal.note('A', "change", "code user", std::to_string(next));
            } else {
                journal.note('F', "change", "code user", std::to_string(next), status);
                journal.note('F', "change", "tries user", max, status);
                endIfUnavailable(status);
            }
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "files" && argc == 7) {
        const JournalWriter journal(argv[2], argv[3]);
        files(journal, argv[3], std::atoi(argv[4]), std::strtoull(argv[5], nullptr, 10),
              kPins[std::strtoul(argv[6], nullptr, 10) % kPins.size()]);
    }
    if (mode == "pins" && argc == 7) {
        const JournalWriter journal(argv[2], argv[3]);
        pins(journal, std::strtoull(argv[4], nullptr, 10), std::strtoul(argv[5], nullptr, 10) % kPins.size(),
             static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 10)));
    }
    std::fprintf(stderr, "usage: soak_worker files JOURNAL WRITER SLOT SEED PIN | pins JOURNAL WRITER SEED PIN TRIES\n");
    return 2;
}
