// Many threads mixing every export family on one software token: login,
// key generation, signing and verification, file import, export, deletion
// and listing, symmetric ciphers, digests, random bytes and status queries.
// Bounded in operations per thread and in time. Afterwards:
//  - every file that a thread last stored reads back intact;
//  - every key pair that was generated still signs, and the signature
//    verifies with its exported public key;
//  - the store passes SQLite's integrity check.
// Each thread owns its labels and containers, so that what it expects is
// exact; the token, its store and its locks are what the threads share.
// Every family is in the mix: the software token offers every operation,
// and a token that lacks one fails the test before any thread starts.
//
// KESTRUNE_STRESS_THREADS, KESTRUNE_STRESS_OPS (per thread) and
// KESTRUNE_STRESS_SECONDS change the bounds.
#include <kestrune.h>
#include <ksv_api.h>

#include "soft_token_complete.h"
#include "store_check.h"
#include "temp_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr const char *kPin = "123456";

uint32_t setting(const char *name, uint32_t fallback) {
    const char *value = std::getenv(name);
    if (!value || !*value) return fallback;
    return static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
}

// A device status query. A process killed inside its own query (the soak
// test kills some) leaves the status mutex abandoned, and the next reader's
// query fails once by design: that one is asked again.
uint32_t deviceStatus(uint32_t kind, uint32_t &value) {
    const uint32_t status = TSCA_GetDeviceStatus(kind, &value);
    return status == TS_E_BUFFER_TOO_SMALL ? TSCA_GetDeviceStatus(kind, &value) : status;
}

// Notes what went wrong; an unexpected success becomes a failure too.
uint32_t failWith(std::string &what, std::string text, uint32_t status) {
    what = std::move(text);
    return status != 0 ? status : TS_E_DEVICE_FAILED;
}

enum Op { kRandom, kDigest, kStatus, kLogin, kImport, kExport, kDelete, kList, kGenerate, kSign, kCipher, kOpCount };
const char *const kOpNames[kOpCount] = {"random", "digest", "status", "login",    "import", "export",
                                        "delete", "list",   "generate", "sign", "cipher"};

struct Failure {
    int thread;
    Op op;
    uint32_t status;
    std::string what;
};

struct KeyPair {
    std::array<uint8_t, KESTRUNE_KEY_RECORD_SIZE> publicRecord;
    std::array<uint8_t, KESTRUNE_KEY_RECORD_SIZE> privateRecord;
};

// What the run found out and what it expects at the end.
struct Shared {
    std::array<std::atomic<uint64_t>, kOpCount> done{};
    std::array<std::atomic<uint64_t>, kOpCount> failed{};
    std::mutex mutex;
    std::vector<Failure> failures;
    // (category, label) -> bytes; absent once deleted.
    std::map<std::pair<uint32_t, std::string>, Bytes> files;
    std::vector<KeyPair> keys;
    Clock::time_point deadline;
};

Bytes sha1(const Bytes &data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha1(), nullptr);
    out.resize(length);
    return out;
}

// The DigestInfo of SHA-1 over `data`, which is what callers sign.
Bytes digestInfo(const Bytes &data) {
    Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    const Bytes digest = sha1(data);
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

// RsaPublicKeyStruct (big-endian, right-aligned) from a public key blob.
Bytes publicStructOf(const uint8_t *blob) {
    Bytes out(KESTRUNE_RSA_PUBLIC_STRUCT_SIZE, 0);
    out[0] = 0x00;
    out[1] = 0x04;  // 1024, little-endian
    for (size_t i = 0; i < KESTRUNE_RSA_BLOCK_SIZE; ++i) out[132 + i] = blob[20 + KESTRUNE_RSA_BLOCK_SIZE - 1 - i];
    out[513] = 0x01;
    out[515] = 0x01;
    return out;
}

// Signs a fresh digest with `key` and verifies the signature with the pair's
// exported public key. Returns the first failing status, or 0.
uint32_t signAndVerify(const KeyPair &key, const Bytes &message, std::string &what) {
    const Bytes info = digestInfo(message);
    KeyPair copy = key;
    DataBlob privateRecord{KESTRUNE_KEY_RECORD_SIZE, copy.privateRecord.data()};
    DataBlob publicRecord{KESTRUNE_KEY_RECORD_SIZE, copy.publicRecord.data()};
    std::array<uint8_t, KESTRUNE_RSA_BLOCK_SIZE> signature{};
    uint32_t signatureLength = signature.size();
    uint32_t status = TS_AsymmetricSignData(&privateRecord, info.data(), static_cast<uint32_t>(info.size()),
                                            signature.data(), &signatureLength, CALG_RSA_SIGN);
    if (status != 0) return failWith(what, "sign", status);
    std::array<uint8_t, KESTRUNE_PUBLIC_KEY_BLOB_SIZE> blob{};
    DataBlob blobOut{blob.size(), blob.data()};
    status = TS_ExportPublicKey(&publicRecord, &blobOut);
    if (status != 0) return failWith(what, "export public key", status);
    const Bytes publicStruct = publicStructOf(blob.data());
    DataBlob publicKey{static_cast<uint32_t>(publicStruct.size()), const_cast<uint8_t *>(publicStruct.data())};
    std::array<uint8_t, KESTRUNE_RSA_BLOCK_SIZE> recovered{};
    uint32_t recoveredLength = recovered.size();
    status = TS_AsymmetricVerifySign(&publicKey, recovered.data(), &recoveredLength, signature.data(),
                                     signatureLength, CALG_RSA_SIGN);
    if (status != 0) return failWith(what, "verify", status);
    if (recoveredLength != info.size() || std::memcmp(recovered.data(), info.data(), info.size()) != 0) {
        return failWith(what, "signature carries other data", TS_E_CRYPTO_FAILED);
    }
    return 0;
}

uint32_t exportFile(const std::string &label, uint32_t category, Bytes &out) {
    uint32_t length = 0;
    uint32_t status = TSCA_ExportFile(label.c_str(), category, nullptr, &length);
    if (status != 0) return status;
    out.assign(length, 0);
    uint32_t capacity = length;
    status = TSCA_ExportFile(label.c_str(), category, out.data(), &capacity);
    if (status == 0) out.resize(capacity);
    return status;
}

}  // namespace

namespace {

class Worker {
public:
    Worker(int index, Shared &shared) : index_(index), shared_(shared), random_(0x5EED0000u + index) {}

    void run(uint32_t operations) {
        for (uint32_t i = 0; i < operations && Clock::now() < shared_.deadline; ++i) {
            const Op op = static_cast<Op>(random_() % kOpCount);
            std::string what;
            const uint32_t status = perform(op, what);
            ++shared_.done[op];
            if (status != 0) {
                ++shared_.failed[op];
                std::lock_guard lock(shared_.mutex);
                shared_.failures.push_back({index_, op, status, what});
            }
        }
    }

    // Publishes what this thread expects to find at the end.
    void publish() {
        std::lock_guard lock(shared_.mutex);
        for (auto &[key, bytes] : files_) shared_.files[key] = bytes;
        for (const KeyPair &pair : keys_) shared_.keys.push_back(pair);
    }

private:
    uint32_t category() const { return static_cast<uint32_t>(index_) % KESTRUNE_CATEGORY_COUNT; }
    std::string label(uint32_t n) const { return "t" + std::to_string(index_) + "-" + std::to_string(n); }
    std::string container() const { return "stress-" + std::to_string(index_); }

    Bytes randomBytes(size_t count) {
        Bytes out(count);
        for (uint8_t &b : out) b = static_cast<uint8_t>(random_());
        return out;
    }

    uint32_t perform(Op op, std::string &what) {
        switch (op) {
        case kRandom: {
            std::array<uint8_t, KESTRUNE_MAX_RANDOM> bytes{};
            DataBlob blob{static_cast<uint32_t>(bytes.size()), bytes.data()};
            return TS_GenRandom(&blob);
        }
        case kDigest: {
            const Bytes data = randomBytes(random_() % 3000);
            std::array<uint8_t, KESTRUNE_SHA1_SIZE> digest{};
            uint32_t length = digest.size();
            const uint32_t status =
                TS_Digest(digest.data(), &length, data.data(), static_cast<uint32_t>(data.size()), CALG_SHA1);
            if (status != 0) return status;
            if (Bytes(digest.begin(), digest.begin() + length) != sha1(data))
                return failWith(what, "wrong SHA-1", TS_E_CRYPTO_FAILED);
            return 0;
        }
        case kStatus: {
            uint32_t tries = 0;
            const uint32_t status = deviceStatus(KESTRUNE_STATUS_PIN_TRIES, tries);
            if (status != 0) return status;
            // Nobody presents a wrong PIN in this run.
            if (tries != 6) return failWith(what, "user PIN tries left " + std::to_string(tries), TS_E_DEVICE_FAILED);
            uint32_t space = 0;
            return deviceStatus(KESTRUNE_STATUS_FREE_SPACE, space);
        }
        case kLogin: return TSCA_Login(KESTRUNE_PIN_USER, kPin);
        case kImport: {
            const std::string name = label(random_() % 2);
            const Bytes data = randomBytes(1 + random_() % 2000);
            const uint32_t status =
                TSCA_ImportFile(name.c_str(), category(), data.data(), static_cast<uint32_t>(data.size()));
            if (status == 0) files_[{category(), name}] = data;
            return status;
        }
        case kExport: {
            const std::string name = label(random_() % 2);
            Bytes data;
            const uint32_t status = exportFile(name, category(), data);
            const auto expected = files_.find({category(), name});
            if (expected == files_.end() || expected->second.empty())
                return status == TS_E_LABEL_NOT_FOUND ? 0 : failWith(what, "a deleted file was found", status);
            if (status != 0) return status;
            if (data != expected->second) return failWith(what, "file " + name + " changed", TS_E_DEVICE_FAILED);
            return 0;
        }
        case kDelete: {
            const std::string name = label(random_() % 2);
            const uint32_t status = TSCA_DeleteFile(name.c_str(), category());
            const auto expected = files_.find({category(), name});
            const bool present = expected != files_.end() && !expected->second.empty();
            if (status == 0 && present) expected->second.clear();
            if (status == TS_E_LABEL_NOT_FOUND && !present) return 0;
            return status;
        }
        case kList: {
            uint32_t count = 0;
            uint32_t status = TSCA_ReadLabelList(category(), nullptr, &count);
            if (status != 0) return status;
            if (count > KESTRUNE_SLOTS_PER_CATEGORY) return failWith(what, "more labels than slots", TS_E_DEVICE_FAILED);
            // Another thread may add a label to the category between the two
            // calls; the buffer holds a full category, and says so.
            Bytes list(size_t{KESTRUNE_LABEL_LIST_BYTES_PER_LABEL} * KESTRUNE_SLOTS_PER_CATEGORY, 0);
            count = KESTRUNE_SLOTS_PER_CATEGORY;
            return TSCA_ReadLabelList(category(), list.data(), &count);
        }
        case kGenerate: {
            if (keys_.size() >= 2) return 0;  // key generation is slow; two per thread suffice
            KeyPair pair{};
            DataBlob pub{KESTRUNE_KEY_RECORD_SIZE, pair.publicRecord.data()};
            DataBlob pri{KESTRUNE_KEY_RECORD_SIZE, pair.privateRecord.data()};
            const std::string name = container() + "-" + std::to_string(keys_.size());
            const uint32_t status = TS_GenAsymmetricKey(name.c_str(), &pub, &pri, 1024, 0, AT_SIGNATURE);
            if (status == 0) keys_.push_back(pair);
            return status;
        }
        case kSign: {
            if (keys_.empty()) return 0;
            return signAndVerify(keys_[random_() % keys_.size()], randomBytes(64), what);
        }
        case kCipher: {
            Bytes key = randomBytes(16);
            const Bytes plain = randomBytes(8 * (1 + random_() % 8));
            DataBlob keyBlob{static_cast<uint32_t>(key.size()), key.data()};
            Bytes secret(plain.size() + 16);
            uint32_t secretLength = static_cast<uint32_t>(secret.size());
            uint32_t status = TS_SymmetricEncrypt(&keyBlob, nullptr, 1, plain.data(), static_cast<uint32_t>(plain.size()),
                                                  secret.data(), &secretLength, CALG_3DES, 0);
            if (status != 0) return failWith(what, "encrypt", status);
            Bytes back(secretLength + 16);
            uint32_t backLength = static_cast<uint32_t>(back.size());
            status = TS_SymmetryDecrypt(&keyBlob, nullptr, 1, secret.data(), secretLength, back.data(), &backLength,
                                        CALG_3DES, 0);
            if (status != 0) return failWith(what, "decrypt", status);
            back.resize(backLength);
            if (back != plain) return failWith(what, "decryption gave other bytes", TS_E_CRYPTO_FAILED);
            return 0;
        }
        case kOpCount: break;
        }
        return 0;
    }

    int index_;
    Shared &shared_;
    std::mt19937 random_;
    std::map<std::pair<uint32_t, std::string>, Bytes> files_;
    std::vector<KeyPair> keys_;
};

}  // namespace

namespace {

TEST(Stress, ThreadsMixingEveryExportKeepTheTokenIntact) {
    const std::string folder = kestrune::testing::useFreshStore();
    const uint32_t threads = setting("KESTRUNE_STRESS_THREADS", 8);
    const uint32_t operations = setting("KESTRUNE_STRESS_OPS", 150);
    const uint32_t seconds = setting("KESTRUNE_STRESS_SECONDS", 120);

    ASSERT_TRUE(kestrune::testing::softTokenIsComplete());
    ASSERT_EQ(TSCA_Format(1, 1), 0u);
    ASSERT_EQ(TSCA_Login(KESTRUNE_PIN_USER, kPin), 0u);
    Shared shared;
    std::printf("stress: %u threads, up to %u operations each, %u s at most\n", threads, operations, seconds);

    shared.deadline = Clock::now() + std::chrono::seconds(seconds);
    std::vector<Worker> workers;
    for (uint32_t i = 0; i < threads; ++i) workers.emplace_back(static_cast<int>(i), shared);
    std::vector<std::thread> running;
    const auto started = Clock::now();
    for (Worker &worker : workers) running.emplace_back([&worker, operations] { worker.run(operations); });
    for (std::thread &thread : running) thread.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    for (Worker &worker : workers) worker.publish();

    uint64_t total = 0, failures = 0;
    for (int op = 0; op < kOpCount; ++op) {
        total += shared.done[op];
        failures += shared.failed[op];
        if (shared.done[op] != 0)
            std::printf("stress: %-9s %6llu done, %llu failed\n", kOpNames[op],
                        static_cast<unsigned long long>(shared.done[op].load()),
                        static_cast<unsigned long long>(shared.failed[op].load()));
    }
    std::printf("stress: %llu operations in %.1f s, %llu failures\n", static_cast<unsigned long long>(total), elapsed,
                static_cast<unsigned long long>(failures));
    for (size_t i = 0; i < shared.failures.size() && i < 20; ++i) {
        const Failure &f = shared.failures[i];
        ADD_FAILURE() << "thread " << f.thread << " " << kOpNames[f.op] << ": status 0x" << std::hex << f.status
                      << std::dec << (f.what.empty() ? "" : " (" + f.what + ")");
    }
    EXPECT_EQ(failures, 0u);

    // Every file reads back as its thread last stored it; deleted ones are gone.
    for (const auto &[key, bytes] : shared.files) {
        Bytes data;
        const uint32_t status = exportFile(key.second, key.first, data);
        if (bytes.empty()) {
            EXPECT_EQ(status, TS_E_LABEL_NOT_FOUND) << key.second;
        } else {
            EXPECT_EQ(status, 0u) << key.second;
            EXPECT_EQ(data, bytes) << key.second;
        }
    }
    // Every generated key pair still signs, and its signatures verify.
    for (const KeyPair &pair : shared.keys) {
        std::string what;
        EXPECT_EQ(signAndVerify(pair, Bytes(20, 7), what), 0u) << what;
    }
    std::printf("stress: %zu files and %zu key pairs checked at the end\n", shared.files.size(), shared.keys.size());

    const char *store = std::getenv("KSV_SOFT_STORE");
    ASSERT_NE(store, nullptr);
    std::string answer;
    EXPECT_TRUE(kestrune::testing::storePassesIntegrityCheck(store, answer)) << answer;
}

}  // namespace
