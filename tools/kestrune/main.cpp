// kestrune: token jobs from a shell, through libkestrune only.
#include <kestrune.h>

#include "frame/status_names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitToken = 1;

void printUsage(FILE *out) {
    std::fputs("usage: kestrune <command> [options]\n"
               "\n"
               "commands:\n"
               "  random N     print N random bytes (1 to 16) from the token, in hex\n"
               "\n"
               "options:\n"
               "  -h, --help   show this help\n",
               out);
}

int runRandom(int argc, char **argv) {
    if (argc == 3 && (std::strcmp(argv[2], "--help") == 0 || std::strcmp(argv[2], "-h") == 0)) {
        std::puts("usage: kestrune random N\n\nPrint N random bytes (1 to 16) from the token's generator, in hex.");
        return 0;
    }
    if (argc != 3) {
        std::fputs("kestrune random: expected one argument, the number of bytes\n", stderr);
        return kExitUsage;
    }
    char *end = nullptr;
    const unsigned long count = std::strtoul(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || count == 0 || count > KESTRUNE_MAX_RANDOM) {
        std::fprintf(stderr, "kestrune random: N must be a whole number from 1 to %u\n", KESTRUNE_MAX_RANDOM);
        return kExitUsage;
    }
    uint8_t bytes[KESTRUNE_MAX_RANDOM] = {};
    DataBlob blob{static_cast<uint32_t>(count), bytes};
    if (const uint32_t status = TS_GenRandom(&blob); status != TS_OK) {
        std::fprintf(stderr, "kestrune random: %s\n", kestrune::describeStatus(status).c_str());
        return kExitToken;
    }
    for (unsigned long i = 0; i < count; ++i) std::printf("%02x", bytes[i]);
    std::putchar('\n');
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        printUsage(stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        printUsage(stdout);
        return 0;
    }
    if (command == "random") return runRandom(argc, argv);
    std::fprintf(stderr, "kestrune: unknown command '%s'\n", command.c_str());
    printUsage(stderr);
    return kExitUsage;
}
