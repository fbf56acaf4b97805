// The soak's checker: a process that is never killed, started after every
// kill while the other workers go on. It loads the library, holds the token
// against the journal (soak_journal.h) and unloads the library again, so
// that the store is opened and closed beside workers that keep it open.
//
//   soak_checker setup JOURNAL LIBRARY          formats the token
//   soak_checker check JOURNAL LIBRARY STORE [LIVE...]
//       LIVE: the writers still running, whose objects may move meanwhile
//
// A check prints "checked N" (the acknowledged values it confirmed) and one
// "loss: ..." line for each object that holds what the journal does not
// allow. Exit status: 0 nothing lost, 1 a loss, 2 the check could not run.
#include "soak_journal.h"

#include <kestrune.h>

#include "store_check.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace kestrune::soak;

// The exports the checker uses, from a library it loads and unloads itself.
class Library {
public:
    explicit Library(const char *path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) return;
        resolve(format, "TSCA_Format");
        resolve(login, "TSCA_Login");
        resolve(deviceStatus, "TSCA_GetDeviceStatus");
        resolve(exportFile, "TSCA_ExportFile");
        resolve(deleteFile, "TSCA_DeleteFile");
        resolve(findContainer, "TS_FindContainerAndKeypair");
        resolve(exportPublicKey, "TS_ExportPublicKey");
        resolve(sign, "TS_AsymmetricSignData");
        resolve(verify, "TS_AsymmetricVerifySign");
    }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    // Unloading closes the store: the library finalises its device.
    ~Library() {
        if (handle_) dlclose(handle_);
    }
    [[nodiscard]] bool loaded() const { return handle_ && complete_; }

    decltype(&TSCA_Format) format = nullptr;
    decltype(&TSCA_Login) login = nullptr;
    decltype(&TSCA_GetDeviceStatus) deviceStatus = nullptr;
    decltype(&TSCA_ExportFile) exportFile = nullptr;
    decltype(&TSCA_DeleteFile) deleteFile = nullptr;
    decltype(&TS_FindContainerAndKeypair) findContainer = nullptr;
    decltype(&TS_ExportPublicKey) exportPublicKey = nullptr;
    decltype(&TS_AsymmetricSignData) sign = nullptr;
    decltype(&TS_AsymmetricVerifySign) verify = nullptr;

private:
    template <typename F>
    void resolve(F &function, const char *name) {
        function = reinterpret_cast<F>(dlsym(handle_, name));
        if (!function) complete_ = false;
    }
    void *handle_;
    bool complete_ = true;
};

std::string hex(uint32_t status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", status);
    return text;
}

// A value the checker saw that is no value of the journal's.
const std::string kLabelWithoutFile = "label-without-file";
const std::string kBytes = "bytes";

class Checker {
public:
    Checker(Library &library, const JournalWriter &journal, const Model &model, std::set<std::string> live)
        : lib_(library), journal_(journal), model_(model), live_(std::move(live)) {}

    void observeTries() {
        uint32_t tries = 0;
        uint32_t status = lib_.deviceStatus(KESTRUNE_STATUS_PIN_TRIES, &tries);
        for (int attempt = 0; status == TS_E_BUFFER_TOO_SMALL && attempt < 5; ++attempt)
            status = lib_.deviceStatus(KESTRUNE_STATUS_PIN_TRIES, &tries);
        seen_["tries user"] = status == 0 ? std::to_string(tries) : "unreadable (" + hex(status) + ")";
    }

    // Logs in with the PIN the journal allows, the acknowledged one first.
    void logIn() {
        const Allowed &code = allowedOf("code user");
        std::vector<std::string> candidates;
        if (code.acked) candidates.push_back(*code.acked);
        for (const std::string &value : code.tried)
            if (!code.acked || value != *code.acked) candidates.push_back(value);
        std::string answers;
        for (const std::string &candidate : candidates) {
            const size_t index = std::strtoul(candidate.c_str(), nullptr, 10);
            if (index >= kPins.size()) continue;
            const uint32_t status = lib_.login(KESTRUNE_PIN_USER, kPins[index]);
            answers += " " + candidate + ":" + hex(status);
            if (status == 0) {
                loggedIn_ = true;
                seen_["code user"] = candidate;
                journal_.note('A', "login", "tries user", std::to_string(kPinTries));
                journal_.note('A', "login", "code user", candidate);
                return;
            }
            if (!TS_IS_PIN_INCORRECT(status)) break;
        }
        seen_["code user"] = "none of the allowed PINs logs in:" + answers;
    }

    void observeFiles() {
        for (const auto &[object, allowed] : model_.objects) {
            if (object.rfind("file ", 0) != 0) continue;
            const std::string label = object.substr(5);
            uint32_t status = 0;
            std::string value = fileValue(label, status);
            // A delete killed between its two steps leaves the label without
            // its file; deleting again must finish it.
            if (value == kLabelWithoutFile && !isLive(object) && allowed.tried.count(kAbsent) && loggedIn_) {
                journal_.note('T', "del", object, kAbsent);
                status = lib_.deleteFile(label.c_str(), kCategory);
                journal_.note(status == 0 ? 'A' : 'F', "del", object, kAbsent, status);
                if (status == 0) ++deletesFinished_;
                value = fileValue(label, status);
                if (value == kAbsent) {
                    seen_[object] = value;
                    finished_.insert(object);
                    continue;
                }
            }
            seen_[object] = value;
        }
    }

    void observePairs() {
        std::map<std::string, std::string> owners;  // container number or fingerprint -> container
        for (const auto &[object, allowed] : model_.objects) {
            if (object.rfind("pair ", 0) != 0) continue;
            const std::string value = pairValue(object.substr(5));
            seen_[object] = value;
            const size_t slash = value.find('/');
            if (slash == std::string::npos) continue;
            for (const std::string &key : {"number " + value.substr(slash + 1), "key " + value.substr(0, slash)}) {
                auto [at, fresh] = owners.emplace(key, object);
                if (!fresh) report("containers " + at->second + " and " + object + " share " + key);
            }
        }
    }

    // Judges what was seen against the journal as it was when the check
    // began, widened by what live writers tried while it ran (`later`).
    void judge(const std::map<std::string, std::set<std::string>> &later) {
        for (auto &[object, value] : seen_) {
            Allowed allowed = allowedOf(object);
            if (finished_.count(object)) continue;
            const auto changed = later.find(object);
            if (changed != later.end()) allowed.tried.insert(changed->second.begin(), changed->second.end());
            if (value == kBytes) value = versionOf(object, allowed);
            if (allowed.acked) ++checked_;
            if (allows(object, allowed, value, changed != later.end() && !changed->second.empty())) continue;
            std::string tried;
            for (const std::string &t : allowed.tried) tried += " " + t;
            report(object + ": holds " + value + ", last acknowledged " + allowed.acked.value_or("none") +
                   ", in flight {" + tried + " }");
        }
    }

    void report(const std::string &line) { losses_.push_back(line); }
    [[nodiscard]] const std::vector<std::string> &losses() const { return losses_; }
    [[nodiscard]] uint64_t checked() const { return checked_; }
    [[nodiscard]] uint64_t deletesFinished() const { return deletesFinished_; }

private:
    [[nodiscard]] Allowed allowedOf(const std::string &object) const {
        const auto it = model_.objects.find(object);
        return it == model_.objects.end() ? Allowed{} : it->second;
    }

    [[nodiscard]] bool isLive(const std::string &object) const {
        const auto it = model_.writerOf.find(object);
        return it != model_.writerOf.end() && live_.count(it->second) != 0;
    }

    // `changedMeanwhile`: a live writer wrote the object while the check ran
    // (its lines came after the check began), whoever wrote it before.
    [[nodiscard]] bool allows(const std::string &object, const Allowed &allowed, const std::string &value,
                              bool changedMeanwhile) const {
        if (object == "tries user") {
            const unsigned long tries = std::strtoul(value.c_str(), nullptr, 10);
            return value.find_first_not_of("0123456789") == std::string::npos && tries <= kPinTries &&
                   allowed.allows(value);
        }
        if (allowed.allows(value)) return true;
        // Reading a pair takes several calls: a live writer that changes the
        // container meanwhile may show half of one pair and half of another.
        // Only a container that nobody changed during the check must read
        // whole. The writer may be one that started after the check began.
        if (object.rfind("pair ", 0) == 0 && value.find('/') == std::string::npos && value != kAbsent &&
            value != kEmptyContainer && (isLive(object) || changedMeanwhile) && !allowed.tried.empty())
            return true;
        // A delete in flight may be caught between its two steps.
        if (value == kLabelWithoutFile) return isLive(object) && allowed.tried.count(kAbsent) != 0;
        // A generation in flight leaves a whole pair that nobody knew yet.
        return object.rfind("pair ", 0) == 0 && value.find('/') != std::string::npos &&
               allowed.tried.count(kNewPair) != 0;
    }

    // The file as the token shows it: kAbsent, what is wrong, or its bytes
    // (kept in bytes_ and named by a version once the journal is read again).
    std::string fileValue(const std::string &label, uint32_t &status) {
        // One read into room for any version: a size query first would race
        // with a live writer that replaces the file in between.
        std::vector<uint8_t> data(kMaxFileSize);
        uint32_t length = kMaxFileSize;
        status = lib_.exportFile(label.c_str(), kCategory, data.data(), &length);
        if (status == TS_E_LABEL_NOT_FOUND) return kAbsent;
        if (status == TS_E_DEVICE_FAILED) return kLabelWithoutFile;
        if (status != 0) return "unreadable (" + hex(status) + ")";
        data.resize(length);
        bytes_["file " + label] = std::move(data);
        return kBytes;
    }

    // The version among those allowed whose bytes the file holds.
    std::string versionOf(const std::string &object, const Allowed &allowed) const {
        const std::vector<uint8_t> &data = bytes_.at(object);
        std::set<std::string> candidates = allowed.tried;
        if (allowed.acked) candidates.insert(*allowed.acked);
        for (const std::string &candidate : candidates)
            if (candidate != kAbsent &&
                fileContent(object.substr(5), std::strtoull(candidate.c_str(), nullptr, 10)) == data)
                return candidate;
        if (const auto old = model_.history.find(object); old != model_.history.end())
            for (const std::string &version : old->second)
                if (version != kAbsent &&
                    fileContent(object.substr(5), std::strtoull(version.c_str(), nullptr, 10)) == data)
                    return "version " + version + " (acknowledged before the last one)";
        return "torn or foreign bytes (" + std::to_string(data.size()) + " bytes)";
    }

    std::string pairValue(const std::string &container) {
        std::array<std::array<uint8_t, KESTRUNE_KEY_RECORD_SIZE>, 4> records{};
        std::array<DataBlob, 4> blobs{};
        for (size_t i = 0; i < 4; ++i) blobs[i] = DataBlob{KESTRUNE_KEY_RECORD_SIZE, records[i].data()};
        const uint32_t status = lib_.findContainer(container.c_str(), &blobs[0], &blobs[1], &blobs[2], &blobs[3]);
        if (status == TS_E_CONTAINER_NOT_FOUND) return kAbsent;
        if (status != 0) return "unreadable (" + hex(status) + ")";
        const bool pub = blobs[0].length == KESTRUNE_KEY_RECORD_SIZE, pri = blobs[1].length == KESTRUNE_KEY_RECORD_SIZE;
        if (!pub && !pri) return kEmptyContainer;
        if (!pub || !pri) return std::string("torn: only its ") + (pub ? "public" : "private") + " half";
        std::array<uint8_t, KESTRUNE_PUBLIC_KEY_BLOB_SIZE> blob{};
        DataBlob out{KESTRUNE_PUBLIC_KEY_BLOB_SIZE, blob.data()};
        const uint32_t exported = lib_.exportPublicKey(&blobs[0], &out);
        if (exported != 0) return "public half unreadable (" + hex(exported) + ")";
        const uint32_t number = containerNumber(records[1].data());
        if (containerNumber(records[0].data()) != number) return "torn: its halves name two containers";
        if (loggedIn_) {
            const std::string problem = signatureProblem(blobs[1], blob.data() + 20);
            if (!problem.empty()) return "torn: " + problem;
        }
        return modulusFingerprint(blob.data() + 20, 128) + "/" + std::to_string(number);
    }

    // Signs with the private half and opens the signature with the public
    // modulus (little-endian, as the blob holds it).
    std::string signatureProblem(DataBlob &privateRecord, const uint8_t *modulus) {
        const std::array<uint8_t, 35> digestInfo{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03,
                                                 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14, 0x5a, 0x11};
        std::array<uint8_t, KESTRUNE_RSA_BLOCK_SIZE> signature{};
        uint32_t length = signature.size();
        const uint32_t signed_ = lib_.sign(&privateRecord, digestInfo.data(), digestInfo.size(), signature.data(),
                                           &length, CALG_RSA_SIGN);
        if (signed_ != 0 || length != KESTRUNE_RSA_BLOCK_SIZE) return "the private half does not sign (" + hex(signed_) + ")";
        std::array<uint8_t, KESTRUNE_RSA_PUBLIC_STRUCT_SIZE> key{};
        key[0] = 0x00;
        key[1] = 0x04;  // 1024, little-endian
        for (size_t i = 0; i < 128; ++i) key[132 + i] = modulus[127 - i];
        key[513] = 0x01;
        key[515] = 0x01;
        DataBlob publicKey{KESTRUNE_RSA_PUBLIC_STRUCT_SIZE, key.data()};
        std::array<uint8_t, KESTRUNE_RSA_BLOCK_SIZE> opened{};
        uint32_t openedLength = opened.size();
        const uint32_t verified = lib_.verify(&publicKey, opened.data(), &openedLength, signature.data(),
                                              KESTRUNE_RSA_BLOCK_SIZE, CALG_RSA_SIGN);
        if (verified != 0 || openedLength != digestInfo.size() ||
            !std::equal(digestInfo.begin(), digestInfo.end(), opened.begin()))
            return "its halves do not match (" + hex(verified) + ")";
        return {};
    }

    static uint32_t containerNumber(const uint8_t *record) {
        KeyRecord key{};
        std::memcpy(&key, record, sizeof key);
        uint8_t id[4];
        std::memcpy(id, &key.objectId, sizeof id);
        return static_cast<uint32_t>(id[0] - 0x40) * 256u + id[3];
    }

    Library &lib_;
    const JournalWriter &journal_;
    const Model &model_;
    std::set<std::string> live_;
    std::map<std::string, std::string> seen_;
    std::map<std::string, std::vector<uint8_t>> bytes_;
    std::set<std::string> finished_;
    std::vector<std::string> losses_;
    bool loggedIn_ = false;
    uint64_t checked_ = 0, deletesFinished_ = 0;
};

int setup(const std::string &journalPath, const char *libraryPath) {
    Library library(libraryPath);
    if (!library.loaded()) {
        std::printf("cannot load %s: %s\n", libraryPath, dlerror());
        return 2;
    }
    const uint32_t status = library.format(1, 1);
    if (status != 0) {
        std::printf("format answered %s\n", hex(status).c_str());
        return 2;
    }
    const JournalWriter journal(journalPath, "checker");
    journal.note('A', "format", "tries user", std::to_string(kPinTries));
    journal.note('A', "format", "code user", "0");
    return 0;
}

int check(const std::string &journalPath, const char *libraryPath, const std::string &store,
          std::set<std::string> live) {
    std::streamoff offset = 0;
    std::vector<std::string> bad;
    Model model;
    model.apply(readLines(journalPath, offset, bad));
    for (const std::string &line : bad) std::printf("loss: journal line not understood: %s\n", line.c_str());

    std::vector<std::string> losses;
    std::string answer;
    if (!kestrune::testing::storePassesIntegrityCheck(store, answer))
        losses.push_back("the store fails its integrity check: " + answer);

    const JournalWriter journal(journalPath, "checker");
    Library library(libraryPath);
    if (!library.loaded()) {
        std::printf("cannot load %s: %s\n", libraryPath, dlerror());
        return 2;
    }
    Checker checker(library, journal, model, std::move(live));
    checker.observeTries();
    checker.logIn();
    checker.observeFiles();
    checker.observePairs();
    std::map<std::string, std::set<std::string>> later;
    for (const Line &line : readLines(journalPath, offset, bad))
        if (line.writer != "checker" && line.what != 'F') later[line.object()].insert(line.value);
    checker.judge(later);
    losses.insert(losses.end(), checker.losses().begin(), checker.losses().end());

    std::printf("checked %llu\n", static_cast<unsigned long long>(checker.checked()));
    std::printf("finished-deletes %llu\n", static_cast<unsigned long long>(checker.deletesFinished()));
    for (const std::string &loss : losses) std::printf("loss: %s\n", loss.c_str());
    return losses.empty() && bad.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "setup" && argc == 4) return setup(argv[2], argv[3]);
    if (mode == "check" && argc >= 5) return check(argv[2], argv[3], argv[4], std::set<std::string>(argv + 5, argv + argc));
    std::fprintf(stderr, "usage: soak_checker setup JOURNAL LIBRARY | check JOURNAL LIBRARY STORE [LIVE...]\n");
    return 2;
}
