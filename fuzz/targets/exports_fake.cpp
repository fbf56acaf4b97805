// The exports with fuzzer-chosen arguments on FakeDevice, with device
// failures injected where the input says. Besides the driver's checks: after
// every export no device connection is left open, whichever step failed.
#include "export_driver.h"
#include "fake_device.h"
#include "fuzz_input.h"

#include <ksv_api.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <string_view>

using kestrune::fuzz::FuzzInput;

namespace {

// Each name is "KSV_" joined to the list's name: the joined literals are meant.
#define KESTRUNE_FUZZ_OPERATION(name, slot, parameters) "KSV_" #name,
// NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
constexpr std::string_view kEveryOperation[] = {KSV_OPERATIONS(KESTRUNE_FUZZ_OPERATION)};
#undef KESTRUNE_FUZZ_OPERATION

// Operations whose failure the exports never see: the library entry's own
// two (no export calls them), and the disconnect, whose status no export
// reads.
constexpr std::string_view kNeverFailed[] = {"KSV_Initialize", "KSV_Finalize", "KSV_Disconnect"};

constexpr bool isNeverFailed(std::string_view name) {
    return std::find(std::begin(kNeverFailed), std::end(kNeverFailed), name) != std::end(kNeverFailed);
}

// Every other operation, in the list's order.
constexpr auto kOperations = [] {
    std::array<const char *, std::size(kEveryOperation) - std::size(kNeverFailed)> operations{};
    size_t next = 0;
    for (const std::string_view name : kEveryOperation) {
        if (!isNeverFailed(name)) operations[next++] = name.data();
    }
    return operations;
}();
static_assert(std::find(kOperations.begin(), kOperations.end(), nullptr) == kOperations.end(),
              "every operation named as never failed is in the list");

const uint32_t kStatuses[] = {
    KSV_E_NOT_LOADED,  KSV_E_BAD_HANDLE,    KSV_E_BAD_ARGUMENT,    KSV_E_BUFFER_TOO_SMALL, KSV_E_STORE,
    KSV_E_BUSY,        KSV_E_NO_CONTAINER,  KSV_E_PIN_INCORRECT | 3, KSV_E_PIN_BLOCKED,    KSV_E_NOT_LOGGED_IN,
    KSV_E_FILE_NOT_FOUND, KSV_E_NO_ROOM,    KSV_E_EXISTS,          KSV_E_BAD_DATA,        KSV_E_CRYPTO,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("KESTRUNE_LOG_FILE", "/dev/null", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    kestrune::testing::FakeDevice fake;
    const uint32_t failures = input.byte() % 4;
    for (uint32_t i = 0; i < failures; ++i) {
        const char *op = input.pick(kOperations);
        const uint32_t status = input.pick(kStatuses);
        fake.failOn(op, status, static_cast<int>(input.byte() % 5));
    }
    kestrune::fuzz::DriverOptions options;
    options.maxKeyGenerations = 4;  // the fake makes no real keys
    options.afterEachCall = [&fake](const char *) {
        KESTRUNE_FUZZ_CHECK(fake.openConnections() == 0, "an export left a device connection open");
    };
    kestrune::fuzz::driveExports(input, options);
    return 0;
}
