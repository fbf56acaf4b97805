// Device calls per file-store export, and what they would cost on a hardware
// token. Not a timing of this machine: every export runs once on the software
// token with the device trace on (KESTRUNE_TRACE), its trace lines are
// counted, and the bytes each call moves to or from the token are added up.
// A hardware token's time is then modelled as
//
//     calls * command cost + bytes * byte cost
//
// with both costs settable (bench/README.md says where the defaults come
// from):
//
//   --command-ms=X   or KESTRUNE_BENCH_COMMAND_MS   (default 10 ms per command)
//   --byte-us=Y      or KESTRUNE_BENCH_BYTE_US      (default 50 us per byte)
//   --csv=FILE       the series over category fill 0 to 10, for the plot
//   --file-bytes=N   the size of each stored file (default 2048)
//
// The category measured holds `fill` labels of one length, the case where a
// search that compares label fields one by one compares all of them; the
// label looked up is the last one recorded. The table printed is the one at
// fill 10 (every slot used).
#include "bench_token.h"

#include <kestrune.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kb = kestrune::bench;

namespace {

constexpr uint32_t kCategory = 0;
constexpr int kSlots = 10;

struct Model {
    double commandMs = 10.0;
    double byteUs = 50.0;
    [[nodiscard]] double ms(uint64_t calls, uint64_t bytes) const {
        return static_cast<double>(calls) * commandMs + static_cast<double>(bytes) * byteUs / 1000.0;
    }
};

struct Options {
    Model model;
    std::string csv;
    uint32_t fileBytes = 2048;
};

std::optional<double> number(const char *text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    if (*end != '\0' || value < 0) return std::nullopt;
    return value;
}

void usage() {
    std::fprintf(stderr, "usage: bench_device_calls [--command-ms=X] [--byte-us=Y] [--csv=FILE] [--file-bytes=N]\n");
    std::exit(2);
}

Options parse(int argc, char **argv) {
    Options options;
    if (const auto value = number(std::getenv("KESTRUNE_BENCH_COMMAND_MS"))) options.model.commandMs = *value;
    if (const auto value = number(std::getenv("KESTRUNE_BENCH_BYTE_US"))) options.model.byteUs = *value;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto valueOf = [&](const char *flag) -> const char * {
            const size_t length = std::strlen(flag);
            return argument.compare(0, length, flag) == 0 ? argv[i] + length : nullptr;
        };
        if (const char *v = valueOf("--command-ms=")) {
            const auto value = number(v);
            if (!value) usage();
            options.model.commandMs = *value;
        } else if (const char *v = valueOf("--byte-us=")) {
            const auto value = number(v);
            if (!value) usage();
            options.model.byteUs = *value;
        } else if (const char *v = valueOf("--csv=")) {
            options.csv = v;
        } else if (const char *v = valueOf("--file-bytes=")) {
            const auto value = number(v);
            if (!value || *value > 65536) usage();
            options.fileBytes = static_cast<uint32_t>(*value);
        } else {
            usage();
        }
    }
    return options;
}

// What one export cost in device calls and bytes moved.
struct Cost {
    uint64_t calls = 0;
    uint64_t bytes = 0;
};

// Counts the trace lines that appear in the trace file while an export runs:
// one per device call, connect and disconnect included. A line names each
// buffer it passed by its length ("[2048 bytes]"), which is what the call
// moved to or from the token.
class TraceCounter {
public:
    explicit TraceCounter(std::string path) : path_(std::move(path)) {}

    template <typename Call>
    Cost measure(Call &&call) {
        const auto before = size();
        call();
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(before));
        Cost cost;
        std::string line;
        while (std::getline(in, line)) {
            ++cost.calls;
            for (size_t at = line.find('['); at != std::string::npos; at = line.find('[', at + 1)) {
                unsigned long long count = 0;
                char unit[8] = {};
                if (std::sscanf(line.c_str() + at, "[%llu %7[a-z]]", &count, unit) == 2 &&
                    std::strcmp(unit, "bytes") == 0)
                    cost.bytes += count;
            }
        }
        return cost;
    }

private:
    [[nodiscard]] uintmax_t size() const {
        std::error_code error;
        const uintmax_t bytes = std::filesystem::file_size(path_, error);
        return error ? 0 : bytes;
    }
    std::string path_;
};

std::string label(int slot) { return "label-" + std::to_string(slot); }

const std::vector<uint8_t> &content() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> all(65536);
        for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7 + 3);
        return all;
    }();
    return bytes;
}

void importLabel(const std::string &name, uint32_t size) {
    kb::require(TSCA_ImportFile(name.c_str(), kCategory, content().data(), size), "TSCA_ImportFile");
}

void expect(uint32_t status, uint32_t wanted, const char *what) {
    if (status == wanted) return;
    std::fprintf(stderr, "bench: %s answered 0x%08X, not 0x%08X\n", what, static_cast<unsigned>(status),
                 static_cast<unsigned>(wanted));
    std::exit(1);
}

struct Row {
    int fill;
    const char *exportName;
    Cost cost;
};

// The four exports at one fill of the category; the category is as it was
// afterwards.
std::vector<Row> measureAtFill(TraceCounter &trace, int fill, uint32_t fileBytes) {
    for (int slot = 0; slot < kSlots; ++slot) (void)TSCA_DeleteFile(label(slot).c_str(), kCategory);
    for (int slot = 0; slot < fill; ++slot) importLabel(label(slot), fileBytes);
    const std::string last = label(fill > 0 ? fill - 1 : 0);
    const uint32_t found = fill > 0 ? TS_OK : TS_E_LABEL_NOT_FOUND;
    std::vector<Row> rows;

    std::vector<uint8_t> buffer(65536);
    rows.push_back({fill, "TSCA_ExportFile", trace.measure([&] {
                        uint32_t length = static_cast<uint32_t>(buffer.size());
                        expect(TSCA_ExportFile(last.c_str(), kCategory, buffer.data(), &length), found,
                               "TSCA_ExportFile");
                    })});
    // Into a category with room, a new label; into a full one, the last
    // label again (a new one has no slot).
    const std::string imported = label(fill < kSlots ? fill : kSlots - 1);
    rows.push_back({fill, "TSCA_ImportFile", trace.measure([&] {
                        expect(TSCA_ImportFile(imported.c_str(), kCategory, content().data(), fileBytes), TS_OK,
                               "TSCA_ImportFile");
                    })});
    if (fill < kSlots) expect(TSCA_DeleteFile(imported.c_str(), kCategory), TS_OK, "TSCA_DeleteFile");
    rows.push_back({fill, "TSCA_DeleteFile", trace.measure([&] {
                        expect(TSCA_DeleteFile(last.c_str(), kCategory), found, "TSCA_DeleteFile");
                    })});
    if (fill > 0) importLabel(last, fileBytes);
    std::vector<uint8_t> list(size_t{kSlots} * KESTRUNE_LABEL_LIST_BYTES_PER_LABEL);
    rows.push_back({fill, "TSCA_ReadLabelList", trace.measure([&] {
                        uint32_t count = kSlots;
                        expect(TSCA_ReadLabelList(kCategory, list.data(), &count), TS_OK, "TSCA_ReadLabelList");
                    })});
    return rows;
}

// The trace is switched on when the library is loaded, before main: a run
// without KESTRUNE_TRACE starts itself again with a trace file of its own.
std::string traceFile(char **argv) {
    if (const char *file = std::getenv("KESTRUNE_TRACE"); file != nullptr && *file != '\0') return file;
    std::string folder = (std::filesystem::temp_directory_path() / "kestrune-calls-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) {
        std::fprintf(stderr, "bench: cannot create a temporary folder\n");
        std::exit(1);
    }
    setenv("KESTRUNE_TRACE", (folder + "/trace.txt").c_str(), 1);
    setenv("KESTRUNE_BENCH_TRACE_FOLDER", folder.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "bench: cannot start again with a trace: %s\n", std::strerror(errno));
    std::exit(1);
}

void removeOwnTrace() {
    if (const char *folder = std::getenv("KESTRUNE_BENCH_TRACE_FOLDER"); folder != nullptr && *folder != '\0') {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = parse(argc, argv);
    const std::string file = traceFile(argv);
    std::atexit(removeOwnTrace);
    kb::prepareToken();
    TraceCounter trace(file);

    std::vector<Row> rows;
    for (int fill = 0; fill <= kSlots; ++fill) {
        for (const Row &row : measureAtFill(trace, fill, options.fileBytes)) rows.push_back(row);
    }

    std::printf("Device calls per export, category full (10 labels of one length), %u-byte files;\n"
                "modelled at %.3g ms per command and %.3g us per byte:\n\n",
                options.fileBytes, options.model.commandMs, options.model.byteUs);
    std::printf("| export             | device calls | bytes moved | modelled ms |\n");
    std::printf("|--------------------|--------------|-------------|-------------|\n");
    for (const Row &row : rows) {
        if (row.fill != kSlots) continue;
        std::printf("| %-18s | %12llu | %11llu | %11.1f |\n", row.exportName,
                    static_cast<unsigned long long>(row.cost.calls), static_cast<unsigned long long>(row.cost.bytes),
                    options.model.ms(row.cost.calls, row.cost.bytes));
    }
    if (!options.csv.empty()) {
        std::ofstream out(options.csv);
        out << "fill,export,calls,bytes,modelled_ms\n";
        for (const Row &row : rows) {
            out << row.fill << ',' << row.exportName << ',' << row.cost.calls << ',' << row.cost.bytes << ','
                << options.model.ms(row.cost.calls, row.cost.bytes) << '\n';
        }
        if (!out) {
            std::fprintf(stderr, "bench: cannot write %s\n", options.csv.c_str());
            return 1;
        }
    }
    return 0;
}
