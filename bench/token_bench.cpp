// Small calls: TS_GenRandom of 16 bytes beside a bare RAND_bytes of 16, and
// TSCA_GetDeviceStatus kind 1 (the status memory).
#include "bench_token.h"

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

namespace kb = kestrune::bench;

namespace {

void randomOurs(benchmark::State &state) {
    uint8_t bytes[16];
    // Points at `bytes` and gives its size, 16, as the amount to fill; every pass overwrites the
    // same buffer.
    DataBlob blob{sizeof bytes, bytes};
    for (auto _ : state) {
        if (TS_GenRandom(&blob) != TS_OK) {
            state.SkipWithError("TS_GenRandom failed");
            break;
        }
        benchmark::DoNotOptimize(bytes);
    }
}

void randomBase(benchmark::State &state) {
    uint8_t bytes[16];
    for (auto _ : state) {
        // RAND_bytes returns 1 on success, so any other value counts as failure.
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            state.SkipWithError("RAND_bytes failed");
            break;
        }
        benchmark::DoNotOptimize(bytes);
    }
}

void deviceStatus(benchmark::State &state) {
    for (auto _ : state) {
        // Starts at 0 on each pass, and DoNotOptimize then keeps the compiler from discarding the
        // result.
        uint32_t value = 0;
        if (TSCA_GetDeviceStatus(KESTRUNE_STATUS_MEMORY, &value) != TS_OK) {
            state.SkipWithError("TSCA_GetDeviceStatus failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Comes before the benchmarks run, so that creating, formatting and logging in to the token is
    // not part of any figure.
    kb::prepareToken();
    benchmark::RegisterBenchmark("random_16/ours", randomOurs);
    benchmark::RegisterBenchmark("random_16/base", randomBase);
    benchmark::RegisterBenchmark("device_status_1/ours", deviceStatus);
    return kb::runBenchmarks(argc, argv);
}
