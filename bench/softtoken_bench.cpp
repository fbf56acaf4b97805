// The software token against what it is built on, in one run:
// - KSV_PriEnc of 35 bytes against OpenSSL's own RSA-1024 sign with the same key
//   (the token keeps the key unwrapped while logged in: the ratio shows it);
// - a KSV_Connect + KSV_Disconnect pair;
// - a 2 KiB KSV_WriteData against a bare SQLite commit of the same size with the
//   same journal and synchronous settings.
#include "common/openssl.h"

#include <ksv_api.h>

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// State shared by the benchmarks that follow, filled once by bench(). `handle` stays connected and
// logged in during the runs, and `key` is the same RSA key that is imported at `privatePath`.
struct Bench {
    std::string folder;
    uint32_t handle = 0;
    KSV_ObjectPath app{};
    KSV_ObjectPath privatePath{};
    EVP_PKEY *key = nullptr;
    sqlite3 *bare = nullptr;
    sqlite3_stmt *bareInsert = nullptr;
};

// Writes one component of the key as a big-endian number, padded with zeros on the left to exactly
// `size` bytes; a 63-byte value in a 64-byte field gets one leading zero. OpenSSL allocates the
// number because `bn` starts as null, and `owned` frees it.
void putNumber(EVP_PKEY *key, const char *name, uint8_t *field, int size) {
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    const kestrune::common::SecretBignumPtr owned(bn);
    BN_bn2binpad(bn, field, size);
}

Bench &bench() {
    static Bench *state = [] {
        auto *b = new Bench;
        std::string pattern = (std::filesystem::temp_directory_path() / "ksv-soft-bench-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so `pattern` holds the real folder name
        // afterwards.
        if (!mkdtemp(pattern.data())) std::abort();
        b->folder = pattern;
        // Set before the token is initialised and connected, so that it uses this store. The final
        // 1 overwrites a value already in the environment, which keeps the run away from a store
        // configured there.
        setenv("KSV_SOFT_STORE", (b->folder + "/token.db").c_str(), 1);
        setenv("KSV_SOFT_CAPACITY", "64M", 1);
        const auto *pin = reinterpret_cast<const uint8_t *>("123456");
        // Each call needs the results of the ones before it: the connection gives the handle, and
        // creating the application fills the path that the login uses. The || chain stops at the
        // first failure.
        if (KSV_Initialize(0) != KSV_OK || KSV_Connect(KSV_CONNECT_FLAGS, &b->handle) != KSV_OK ||
            KSV_InitDev(b->handle, pin, 6, 0, pin, 6, 6, pin, 6, 6, 1) != KSV_OK ||
            KSV_CreateApp(b->handle, reinterpret_cast<const uint8_t *>("Tarnsley"), 8, pin, 6, &b->app, 2) != KSV_OK ||
            KSV_Login(b->handle, &b->app, KSV_PIN_USER, pin, 6) != KSV_OK)
            std::abort();
        uint32_t number = 0;
        KSV_ObjectPath publicPath{};
        if (KSV_CreateCon(b->handle, &b->app, reinterpret_cast<const uint8_t *>("bench"), 5, &number) != KSV_OK ||
            KSV_GetConObjPath(b->handle, &b->app, number, KSV_KIND_SIGNATURE_PRIVATE, &b->privatePath) != KSV_OK ||
            KSV_GetConObjPath(b->handle, &b->app, number, KSV_KIND_SIGNATURE_PUBLIC, &publicPath) != KSV_OK)
            std::abort();
        // One key for both sides: imported into the token, kept for OpenSSL.
        b->key = EVP_RSA_gen(1024);
        uint8_t pub[KSV_RSA_PUBLIC_KEY_SIZE] = {};
        uint8_t pri[KSV_RSA_PRIVATE_KEY_SIZE] = {};
        // Bytes 0 to 3 become 00 04 00 00, which is 1024 in little-endian order, the key's bit
        // length. In the public blob, bytes 4 to 7 become 00 01 00 01, the exponent 65537 in
        // big-endian order, which is the one EVP_RSA_gen uses.
        pub[1] = pri[1] = 0x04;
        pub[5] = pub[7] = 0x01;
        putNumber(b->key, OSSL_PKEY_PARAM_RSA_N, pub + 8, 128);
        // The private exponent starts at 264 and the first prime 256 bytes later, at 520; the
        // following fields are 128 bytes apart. A 1024-bit key fills only the first half of each,
        // and the rest stays zero.
        putNumber(b->key, OSSL_PKEY_PARAM_RSA_D, pri + 264, 128);
        putNumber(b->key, OSSL_PKEY_PARAM_RSA_FACTOR1, pri + 520, 64);
        putNumber(b->key, OSSL_PKEY_PARAM_RSA_FACTOR2, pri + 648, 64);
        putNumber(b->key, OSSL_PKEY_PARAM_RSA_EXPONENT1, pri + 776, 64);
        putNumber(b->key, OSSL_PKEY_PARAM_RSA_EXPONENT2, pri + 904, 64);
        putNumber(b->key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, pri + 1032, 64);
        if (KSV_WritePub(b->handle, &publicPath, pub) != KSV_OK || KSV_WritePri(b->handle, &b->privatePath, pri) != KSV_OK)
            std::abort();

        const std::string barePath = b->folder + "/bare.db";
        // sqlite3_exec runs the statements in order, and the table must exist before the insert
        // can be prepared. With WAL and synchronous=FULL each commit syncs the log, so the insert
        // benchmark includes that cost.
        if (sqlite3_open(barePath.c_str(), &b->bare) != SQLITE_OK ||
            sqlite3_exec(b->bare,
                         "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                         "CREATE TABLE objects(path BLOB PRIMARY KEY, data BLOB NOT NULL);",
                         nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(b->bare, "INSERT OR REPLACE INTO objects(path, data) VALUES(?1, ?2)", -1,
                               &b->bareInsert, nullptr) != SQLITE_OK)
            std::abort();
        // Runs at normal exit. The token is finalised before its folder is removed, and calling
        // bench() here is fine because the static pointer was set long before.
        std::atexit([] {
            (void)KSV_Finalize();
            // With an error_code, remove_all reports failure without throwing; an exception
            // leaving an exit handler would terminate the program.
            std::error_code error;
            std::filesystem::remove_all(bench().folder, error);
        });
        return b;
    }();
    return *state;
}

// Only 18 values are given, and the language fills the other 17 with zero. The length is still 35:
// 15 bytes of prefix and a 20-byte digest of 1, 2, 3 and zeros.
const uint8_t kDigestInfo[35] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14, 1, 2, 3};

void BM_TokenPriEnc35(benchmark::State &state) {
    // Fetched before the loop, so the setup done by the first caller is not timed.
    Bench &b = bench();
    uint8_t out[128];
    for (auto _ : state) {
        uint32_t len = sizeof out;
        if (KSV_PriEnc(b.handle, &b.privatePath, nullptr, 0, kDigestInfo, sizeof kDigestInfo, out, &len) != KSV_OK)
            state.SkipWithError("KSV_PriEnc failed");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_TokenPriEnc35);

void BM_OpenSslSign35(benchmark::State &state) {
    Bench &b = bench();
    uint8_t out[128];
    for (auto _ : state) {
        // A new context per pass, freed at the end of it, so its cost counts as part of each
        // signature.
        const kestrune::common::EvpPkeyCtxPtr owned(EVP_PKEY_CTX_new(b.key, nullptr));
        EVP_PKEY_CTX *ctx = owned.get();
        size_t len = sizeof out;
        if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_sign(ctx, out, &len, kDigestInfo, sizeof kDigestInfo) != 1)
            state.SkipWithError("EVP_PKEY_sign failed");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_OpenSslSign35);

// The connection held in Bench stays open throughout, so the pair measured here is never the
// process's first connection or its last. Disconnect is called only if Connect succeeded.
void BM_ConnectDisconnect(benchmark::State &state) {
    (void)bench();
    for (auto _ : state) {
        uint32_t handle = 0;
        if (KSV_Connect(KSV_CONNECT_FLAGS, &handle) != KSV_OK || KSV_Disconnect(handle, 0) != KSV_OK)
            state.SkipWithError("connect failed");
    }
}
BENCHMARK(BM_ConnectDisconnect);

const std::vector<uint8_t> kTwoKiB(2048, 0x5A);

void BM_TokenWriteData2K(benchmark::State &state) {
    Bench &b = bench();
    KSV_ObjectPath path{};
    path.idBytes[1] = 0x03;
    path.idBytes[2] = 0x15;
    path.level = 4;
    uint8_t n = 0;
    for (auto _ : state) {
        // Cycles through 40 paths, so the number of distinct objects stays bounded however many
        // iterations run. The counter wraps after 255, where the sequence jumps from 15 back to 0.
        path.idBytes[3] = n++ % 40;
        if (KSV_WriteData(b.handle, &path, kTwoKiB.data(), 2048, 1, 1) != KSV_OK) state.SkipWithError("write failed");
    }
}
// Real time, because a write that waits for the disk uses little CPU time.
BENCHMARK(BM_TokenWriteData2K)->UseRealTime();

void BM_SqliteCommit2K(benchmark::State &state) {
    Bench &b = bench();
    uint8_t path[20] = {0, 3, 0x15};
    uint8_t n = 0;
    for (auto _ : state) {
        path[3] = n++ % 40;
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so `path` must not change
        // until the step has finished.
        sqlite3_bind_blob(b.bareInsert, 1, path, sizeof path, SQLITE_STATIC);
        sqlite3_bind_blob(b.bareInsert, 2, kTwoKiB.data(), 2048, SQLITE_STATIC);
        // No transaction is open, so each step commits on its own. After the first 40 passes the
        // inserts replace existing rows.
        if (sqlite3_step(b.bareInsert) != SQLITE_DONE) state.SkipWithError("insert failed");
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(b.bareInsert);
    }
}
BENCHMARK(BM_SqliteCommit2K)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
