// A program whose threads are inside the library when main calls exit(0):
// the process must end with status 0 (no crash, no sanitizer report). It is
// linked with libkestrune.so, so the library is set up before main, the way
// an application that links it meets it. The test (process_exit_load_test) runs
// it many times per mode.
//
//   exit_harness keys          threads import, export and destroy software keys
//   exit_harness random        threads call TS_GenRandom (a connecting export)
//                              on the device the environment names
//   exit_harness setup FILE    format the token, log in, make a signature
//                              pair and keep its private record in FILE
//   exit_harness sign FILE     log in and have threads sign with that pair
#include "common/endian.h"

#include <kestrune.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;
std::atomic<int> gStarted{0};

// A 148-byte public key blob of a 1024-bit exchange key.
std::vector<uint8_t> publicKeyBlob() {
    std::vector<uint8_t> blob(KESTRUNE_PUBLIC_KEY_BLOB_SIZE, 0);
    blob[0] = 0x06;  // PUBLICKEYBLOB
    blob[1] = 0x02;  // version
    const uint32_t algId = CALG_RSA_KEYX, magic = 0x31415352 /* "RSA1" */, bits = 1024, exponent = 65537;
    kestrune::common::storeU32(&blob[4], algId);
    kestrune::common::storeU32(&blob[8], magic);
    kestrune::common::storeU32(&blob[12], bits);
    kestrune::common::storeU32(&blob[16], exponent);
    for (size_t i = 20; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7 + 1);
    blob.back() |= 0x80;  // the modulus's top byte (little-endian): full 1024 bits
    return blob;
}

void loopOnKeys() {
    std::vector<uint8_t> blob = publicKeyBlob();
    const DataBlob in{static_cast<uint32_t>(blob.size()), blob.data()};
    bool first = true;
    for (;;) {
        KeyRecord record{};
        DataBlob key{sizeof record, reinterpret_cast<uint8_t *>(&record)};
        if (TS_ImportPublicKey(&in, AT_KEYEXCHANGE, &key) == TS_OK) {
            uint8_t exported[KESTRUNE_PUBLIC_KEY_BLOB_SIZE];
            DataBlob out{sizeof exported, exported};
            (void)TS_ExportPublicKey(&key, &out);
            (void)TS_DestroyKey(&key);
        }
        if (first) {
            gStarted.fetch_add(1);
            first = false;
        }
    }
}

void loopOnRandom() {
    bool first = true;
    for (;;) {
        uint8_t bytes[KESTRUNE_MAX_RANDOM];
        DataBlob random{sizeof bytes, bytes};
        (void)TS_GenRandom(&random);
        if (first) {
            gStarted.fetch_add(1);
            first = false;
        }
    }
}

void loopOnSigning(KeyRecord record) {
    DataBlob key{sizeof record, reinterpret_cast<uint8_t *>(&record)};
    uint8_t digest[KESTRUNE_SHA1_SIZE] = {1, 2, 3};
    bool first = true;
    for (;;) {
        uint8_t signature[KESTRUNE_RSA_BLOCK_SIZE];
        uint32_t length = sizeof signature;
        (void)TS_AsymmetricSignData(&key, digest, sizeof digest, signature, &length, CALG_RSA_SIGN);
        if (first) {
            gStarted.fetch_add(1);
            first = false;
        }
    }
}

int setUpSigning(const char *file) {
    if (TSCA_Format(1, 1) != TS_OK || TSCA_Login(KESTRUNE_PIN_USER, "123456") != TS_OK) return 3;
    KeyRecord publicRecord{}, privateRecord{};
    DataBlob pub{sizeof publicRecord, reinterpret_cast<uint8_t *>(&publicRecord)};
    DataBlob pri{sizeof privateRecord, reinterpret_cast<uint8_t *>(&privateRecord)};
    if (TS_GenAsymmetricKey("exit", &pub, &pri, 1024, 0, AT_SIGNATURE) != TS_OK) return 4;
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char *>(&privateRecord), sizeof privateRecord);
    return out ? 0 : 5;
}

bool readRecord(const char *file, KeyRecord &record) {
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char *>(&record), sizeof record);
    return static_cast<bool>(in);
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "setup" && argc > 2) return setUpSigning(argv[2]);

    std::vector<std::thread> threads;
    if (mode == "keys") {
        for (int i = 0; i < kThreads; ++i) threads.emplace_back(loopOnKeys);
    } else if (mode == "random") {
        for (int i = 0; i < kThreads; ++i) threads.emplace_back(loopOnRandom);
    } else if (mode == "sign" && argc > 2) {
        KeyRecord record{};
        if (!readRecord(argv[2], record)) return 7;
        if (TSCA_Login(KESTRUNE_PIN_USER, "123456") != TS_OK) return 8;
        for (int i = 0; i < kThreads; ++i) threads.emplace_back(loopOnSigning, record);
    } else {
        std::fprintf(stderr, "usage: exit_harness keys | random | setup FILE | sign FILE\n");
        return 2;
    }
    // Every thread has been through its loop once and is somewhere inside it.
    while (gStarted.load() < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto &thread : threads) thread.detach();
    std::exit(0);
}
