// The file store: TSCA_ImportFile and TSCA_ExportFile of 2 KiB and across
// sizes from 64 B to 64 KiB, TSCA_ReadLabelList, and a full category of ten
// labels against one that holds a single label.
//
// Each figure's baseline is the bare SQLite work its device calls stand for,
// on a database configured as the token's store. An import under a label
// that is already there reads the category's 640-byte region of the
// directory and writes the file, and nothing else (the label's bytes are
// already there): its baseline is one read of 640 bytes and one commit of
// the file. The figure is also set beside the three commits (file, label,
// length byte) that such an import made while every import rewrote its
// label. An export makes three device reads (the region, the file's size,
// the file), so its baseline is three reads of those rows.
#include "bare_store.h"
#include "bench_token.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace kb = kestrune::bench;

namespace {

constexpr uint32_t kSizeCategory = 0;
constexpr uint32_t kMixedCategory = 1;
constexpr uint32_t kFullCategory = 2;
constexpr uint32_t kSingleCategory = 3;
constexpr uint32_t kDirectoryKey = 1;
constexpr uint32_t kFileKey = 2;
constexpr uint32_t kDirectorySize = 2560;
constexpr uint32_t kRegionBytes = 640;

// 64 KiB of patterned bytes; smaller files are a prefix.
const std::vector<uint8_t> &content() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> all(64 * 1024);
        for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 31 + 1);
        return all;
    }();
    return bytes;
}

constexpr int64_t kSizes[] = {64, 256, 1024, 4096, 16384, 65536};

// Labels of the category that holds the 2 KiB file and the size series, each
// of a length of its own: an export then reads one label field, as the
// baseline's five reads assume (a label of equal length would cost a read).
std::string sizeLabel(int64_t size) {
    size_t index = 0;
    while (kSizes[index] != size) ++index;
    return "size" + std::string(index + 1, '-') + std::to_string(size);
}
const char *kTwoKLabel = "file-2048-bytes";

// The ten labels of the full category: one length, so that a search compares
// every one of them; the last is the one looked up.
std::string fullLabel(int slot) { return "full-label-" + std::to_string(slot); }
// A full category as it usually is: ten labels of ten lengths, so that a
// search reads the one field whose length matches.
std::string mixedLabel(int slot) { return std::string(static_cast<size_t>(5 + slot), static_cast<char>('a' + slot)); }
const char *kSingleLabel = "full-label-9";

kb::BareStore &bare() {
    static kb::BareStore store(kb::benchFolder() + "/bare.db");
    return store;
}

void fillCategories() {
    const auto &bytes = content();
    for (int slot = 0; slot < 10; ++slot) {
        kb::require(TSCA_ImportFile(fullLabel(slot).c_str(), kFullCategory, bytes.data(), 2048), "TSCA_ImportFile");
        kb::require(TSCA_ImportFile(mixedLabel(slot).c_str(), kMixedCategory, bytes.data(), 2048), "TSCA_ImportFile");
    }
    kb::require(TSCA_ImportFile(kSingleLabel, kSingleCategory, bytes.data(), 2048), "TSCA_ImportFile");
    const std::vector<uint8_t> directory(kDirectorySize);
    bare().put(kDirectoryKey, directory.data(), kDirectorySize);
}

void importOurs(benchmark::State &state, std::string label, uint32_t category) {
    const auto size = static_cast<uint32_t>(state.range(0));
    const uint8_t *data = content().data();
    for (auto _ : state) {
        if (TSCA_ImportFile(label.c_str(), category, data, size) != TS_OK) {
            state.SkipWithError("TSCA_ImportFile failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// One read of the category's region, one commit of the file.
void importBase(benchmark::State &state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    const uint8_t *data = content().data();
    uint8_t region[kRegionBytes];
    for (auto _ : state) {
        benchmark::DoNotOptimize(bare().get(kDirectoryKey, region, kRegionBytes));
        bare().put(kFileKey, data, size);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// The three commits an import made while it rewrote its label every time:
// the file, the label's bytes, its length byte.
void importThreeCommits(benchmark::State &state, std::string label) {
    const auto size = static_cast<uint32_t>(state.range(0));
    const uint8_t *data = content().data();
    const auto labelLength = static_cast<uint32_t>(label.size());
    const uint8_t length = static_cast<uint8_t>(labelLength);
    for (auto _ : state) {
        bare().put(kFileKey, data, size);
        bare().put(kDirectoryKey + 10, reinterpret_cast<const uint8_t *>(label.data()), labelLength);
        bare().put(kDirectoryKey + 11, &length, 1);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void exportOurs(benchmark::State &state, std::string label, uint32_t category) {
    const auto size = static_cast<uint32_t>(state.range(0));
    kb::require(TSCA_ImportFile(label.c_str(), category, content().data(), size), "TSCA_ImportFile");
    std::vector<uint8_t> buffer(size);
    for (auto _ : state) {
        uint32_t length = size;
        if (TSCA_ExportFile(label.c_str(), category, buffer.data(), &length) != TS_OK || length != size) {
            state.SkipWithError("TSCA_ExportFile failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// Three reads: the category's region, the file's size, the file.
void exportBase(benchmark::State &state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    bare().put(kFileKey, content().data(), size);
    std::vector<uint8_t> buffer(size);
    uint8_t region[kRegionBytes];
    for (auto _ : state) {
        benchmark::DoNotOptimize(bare().get(kDirectoryKey, region, kRegionBytes));
        benchmark::DoNotOptimize(bare().size(kFileKey));
        benchmark::DoNotOptimize(bare().get(kFileKey, buffer.data(), size));
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void labelListOurs(benchmark::State &state, uint32_t category) {
    std::vector<uint8_t> buffer(10 * KESTRUNE_LABEL_LIST_BYTES_PER_LABEL);
    for (auto _ : state) {
        uint32_t count = 10;
        if (TSCA_ReadLabelList(category, buffer.data(), &count) != TS_OK) {
            state.SkipWithError("TSCA_ReadLabelList failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
}

}  // namespace

int main(int argc, char **argv) {
    kb::prepareToken();
    fillCategories();

    const std::string twoK = kTwoKLabel;
    benchmark::RegisterBenchmark("import_2k/ours", importOurs, twoK, kSizeCategory)->Arg(2048);
    benchmark::RegisterBenchmark("import_2k/base", importBase)->Arg(2048);
    benchmark::RegisterBenchmark("import_2k/three_commits", importThreeCommits, twoK)->Arg(2048);
    benchmark::RegisterBenchmark("export_2k/ours", exportOurs, twoK, kSizeCategory)->Arg(2048);
    benchmark::RegisterBenchmark("export_2k/base", exportBase)->Arg(2048);

    for (const int64_t size : kSizes) {
        benchmark::RegisterBenchmark("import_size/ours", importOurs, sizeLabel(size), kSizeCategory)->Arg(size);
        benchmark::RegisterBenchmark("import_size/base", importBase)->Arg(size);
        benchmark::RegisterBenchmark("export_size/ours", exportOurs, sizeLabel(size), kSizeCategory)->Arg(size);
        benchmark::RegisterBenchmark("export_size/base", exportBase)->Arg(size);
    }

    // A full category against one with a single label: the same label,
    // found after nine others of its length (same), among nine of other
    // lengths (mixed), or at once (one).
    const std::string single = kSingleLabel;
    benchmark::RegisterBenchmark("category_import/full_same", importOurs, fullLabel(9), kFullCategory)->Arg(2048);
    benchmark::RegisterBenchmark("category_import/full_mixed", importOurs, mixedLabel(9), kMixedCategory)->Arg(2048);
    benchmark::RegisterBenchmark("category_import/one", importOurs, single, kSingleCategory)->Arg(2048);
    benchmark::RegisterBenchmark("category_export/full_same", exportOurs, fullLabel(9), kFullCategory)->Arg(2048);
    benchmark::RegisterBenchmark("category_export/full_mixed", exportOurs, mixedLabel(9), kMixedCategory)->Arg(2048);
    benchmark::RegisterBenchmark("category_export/one", exportOurs, single, kSingleCategory)->Arg(2048);
    benchmark::RegisterBenchmark("category_list/full", labelListOurs, kFullCategory);
    benchmark::RegisterBenchmark("category_list/one", labelListOurs, kSingleCategory);
    return kb::runBenchmarks(argc, argv);
}
