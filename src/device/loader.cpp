#include "device/device.h"
#include "device/trace.h"
#include "platform/no_destructor.h"
#include "platform/platform.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace kestrune::device {
namespace {

// Never destroyed: std::mutex needs no destructor here, so no exit handler
// can tear it down under a thread that holds it.
static_assert(platform::kStaticMutexSurvivesExit);
std::mutex gLoaderMutex;
void *gLibrary = nullptr;
DeviceTable gLoaded{};
OptionalTable gLoadedOptional{};

// ---- The gate: the table installed over a loaded library.
//
// Unloading takes the library's code away (and a trace's lower table with
// it), so it must not happen under a thread that is still inside one of its
// operations. Every call through the gate is counted while it runs; unload
// closes the gate, waits for the count to fall to 0 and only then lets go.
// A call that arrives after the gate closed answers KSV_E_NOT_LOADED without
// reaching the library. The count is raised before the gate is looked at and
// unload closes the gate before it reads the count (both sequentially
// consistent), so a call either is seen by unload or sees the closed gate.
constinit std::atomic<bool> gGateOpen{false};
constinit std::atomic<uint32_t> gCallsInFlight{0};
// Null while nothing is loaded; constant-initialised, so it is in place
// before the library's constructor loads the device.
constinit std::atomic<const DeviceTable *> gBehindGate{nullptr};
constinit std::atomic<const OptionalTable *> gOptionalBehindGate{nullptr};

const DeviceTable *behindGate(const DeviceTable *) { return gBehindGate.load(); }
const OptionalTable *behindGate(const OptionalTable *) { return gOptionalBehindGate.load(); }

// The table type a slot belongs to.
template <typename Member>
struct TableOf;
template <typename Table, typename Fn>
struct TableOf<Fn Table::*> {
    using type = Table;
};

class CallInFlight {
public:
    CallInFlight() noexcept { gCallsInFlight.fetch_add(1); }
    ~CallInFlight() { gCallsInFlight.fetch_sub(1); }
    CallInFlight(const CallInFlight &) = delete;
    CallInFlight &operator=(const CallInFlight &) = delete;
};

template <auto Slot, typename Fn>
struct Gated;

template <auto Slot, typename... Args>
struct Gated<Slot, uint32_t(KSV_CALL *)(Args...)> {
    static uint32_t KSV_CALL call(Args... args) {
        const CallInFlight counted;
        if (!gGateOpen.load()) return KSV_E_NOT_LOADED;
        using Table = typename TableOf<decltype(Slot)>::type;
        const Table *behind = behindGate(static_cast<const Table *>(nullptr));
        return behind ? (behind->*Slot)(args...) : KSV_E_NOT_LOADED;
    }
};

#define KESTRUNE_GATED(name, slot, parameters) .slot = &Gated<&DeviceTable::slot, KSV_##name##_fn>::call,
constexpr DeviceTable kGated{KSV_OPERATIONS(KESTRUNE_GATED)};
#undef KESTRUNE_GATED
#define KESTRUNE_GATED(name, slot, parameters) .slot = &Gated<&OptionalTable::slot, KSV_##name##_fn>::call,
constexpr OptionalTable kOptionalGated{KSV_OPTIONAL_OPERATIONS(KESTRUNE_GATED)};
#undef KESTRUNE_GATED

// Waits, up to `patience`, for the calls that passed the gate to return.
[[nodiscard]] bool callsEndedWithin(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (gCallsInFlight.load() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Resolve `name` into `slot`, keeping the unloaded stand-in if it is missing.
template <typename Fn>
void resolve(void *library, const char *name, Fn &slot) {
    if (void *symbol = platform::findSymbol(library, name)) slot = reinterpret_cast<Fn>(symbol);
}

#define KESTRUNE_RESOLVE(name, slot, parameters) resolve(library, "KSV_" #name, t.slot);
void resolveAll(void *library, DeviceTable &t) { KSV_OPERATIONS(KESTRUNE_RESOLVE) }

// The optional ones the same way: a device library without them keeps the
// KSV_E_NOT_LOADED stand-ins and is used as fully as any other.
void resolveAll(void *library, OptionalTable &t) { KSV_OPTIONAL_OPERATIONS(KESTRUNE_RESOLVE) }
#undef KESTRUNE_RESOLVE

void *openDeviceLibrary() {
    if (auto configured = platform::environment("KESTRUNE_DEVICE_LIBRARY"); configured && !configured->empty()) {
        // An explicit choice is final: falling back to another token would
        // hide a wrong setting.
        return platform::openLibrary(*configured);
    }
    const std::string file = platform::libraryFileName("ksv_soft");
    if (const std::string folder = platform::thisLibraryDirectory(); !folder.empty()) {
        if (void *library = platform::openLibrary(folder + "/" + file)) return library;
    }
    return platform::openLibrary(file);
}

}  // namespace

bool loadDeviceLibrary() {
    std::lock_guard lock(gLoaderMutex);
    if (!gLibrary) {
        void *library = openDeviceLibrary();
        if (!library) return false;
        gLoaded = unloadedTable();
        resolveAll(library, gLoaded);
        gLoadedOptional = unloadedOptionalTable();
        resolveAll(library, gLoadedOptional);
        gLibrary = library;
        gBehindGate.store(trace::decorate(&gLoaded));
        gOptionalBehindGate.store(&gLoadedOptional);
    }
    // A library that an earlier unload had to leave in place (a call was
    // still inside it) is used again as it is, trace and all.
    gGateOpen.store(true);
    installTable(&kGated);
    installOptionalTable(&kOptionalGated);
    return true;
}

uint32_t callsInFlight() { return gCallsInFlight.load(); }

bool unloadDeviceLibrary(std::chrono::milliseconds patience) {
    std::lock_guard lock(gLoaderMutex);
    if (!gLibrary) return true;
    installTable(nullptr);
    installOptionalTable(nullptr);
    gGateOpen.store(false);
    // A call that does not return in time keeps the library, its table and
    // the trace where they are: leaving them costs memory, taking them away
    // would crash the thread inside.
    if (!callsEndedWithin(patience)) return false;
    trace::stop();
    gBehindGate.store(nullptr);
    gOptionalBehindGate.store(nullptr);
    platform::closeLibrary(gLibrary);
    gLibrary = nullptr;
    return true;
}

}  // namespace kestrune::device
