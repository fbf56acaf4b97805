// Runs a fuzz target over stored inputs without libFuzzer: every file named
// on the command line, and every file under every folder named there (in
// name order, dot files skipped). Used by the normal build to replay the seed
// corpus and the regression inputs as a test; any crash or failed check ends
// the process as it would end a fuzzing run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputsUnder(const fs::path &root) {
    std::vector<fs::path> files;
    if (fs::is_regular_file(root)) {
        files.push_back(root);
    } else if (fs::is_directory(root)) {
        for (const auto &entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file() && entry.path().filename().string().front() != '.')
                files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
    }
    return files;
}

std::vector<uint8_t> readAll(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char **argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const fs::path &file : inputsUnder(argv[i])) {
            std::fprintf(stderr, "replaying %s\n", file.c_str());
            const std::vector<uint8_t> input = readAll(file);
            // An empty vector's data() may be null; libFuzzer never passes null.
            static const uint8_t kNothing = 0;
            LLVMFuzzerTestOneInput(input.empty() ? &kNothing : input.data(), input.size());
            ++replayed;
        }
    }
    std::printf("replayed %zu inputs\n", replayed);
    return 0;
}
