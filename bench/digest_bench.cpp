// TS_Digest over 35 bytes, 1 KiB and 1 MiB, beside a one-shot EVP digest of
// the same bytes.
#include "bench_token.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

namespace kb = kestrune::bench;

namespace {

// 1 MiB of patterned bytes; the smaller cases digest a prefix.
const uint8_t *input() {
    // Built once, on the first call. Both benchmark functions fetch the pointer before their loop
    // starts, so filling the buffer is not timed.
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> all(1 << 20);
        // The cast keeps the low byte only: at i = 2, 2 * 131 + 7 = 269 is stored as 13.
        for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 131 + 7);
        return all;
    }();
    return bytes.data();
}

void digestOurs(benchmark::State &state, uint32_t algId) {
    const auto size = static_cast<uint32_t>(state.range(0));
    const uint8_t *data = input();
    // Room for the longer of the two digests registered in main: SHA-1 gives 20 bytes, MD5 gives
    // 16.
    uint8_t out[20];
    for (auto _ : state) {
        // Set again on each pass, so that every call is offered the whole buffer whatever the
        // previous one left here.
        uint32_t length = sizeof out;
        if (TS_Digest(out, &length, data, size, algId) != TS_OK) {
            state.SkipWithError("TS_Digest failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void digestBase(benchmark::State &state, const EVP_MD *md) {
    const auto size = static_cast<size_t>(state.range(0));
    const uint8_t *data = input();
    uint8_t out[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        unsigned int length = 0;
        if (EVP_Digest(data, size, out, &length, md, nullptr) != 1) {
            state.SkipWithError("EVP_Digest failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

}  // namespace

int main(int argc, char **argv) {
    // Arg(size) comes back as state.range(0); the first pass registers sha1/ours/35 beside
    // sha1/base/35, which digest the same 35 bytes.
    for (const int64_t size : {35, 1024, 1 << 20}) {
        benchmark::RegisterBenchmark("sha1/ours", digestOurs, CALG_SHA1)->Arg(size);
        benchmark::RegisterBenchmark("sha1/base", digestBase, EVP_sha1())->Arg(size);
        benchmark::RegisterBenchmark("md5/ours", digestOurs, CALG_MD5)->Arg(size);
        benchmark::RegisterBenchmark("md5/base", digestBase, EVP_md5())->Arg(size);
    }
    return kb::runBenchmarks(argc, argv);
}
