#include "device/device.h"

#include <atomic>

namespace kestrune::device {
namespace {

// A stand-in for any operation that is not available: same signature, one
// answer. Instantiated per slot type from the table's pointer types.
template <typename Fn>
struct NotLoaded;

template <typename... Args>
struct NotLoaded<uint32_t(KSV_CALL *)(Args...)> {
    static uint32_t KSV_CALL call(Args...) { return KSV_E_NOT_LOADED; }
};

template <typename Fn>
constexpr Fn notLoaded() {
    return &NotLoaded<Fn>::call;
}

#define KESTRUNE_NOT_LOADED(name, slot, parameters) .slot = notLoaded<KSV_##name##_fn>(),
constexpr DeviceTable kUnloaded{KSV_OPERATIONS(KESTRUNE_NOT_LOADED)};
#undef KESTRUNE_NOT_LOADED

#define KESTRUNE_NOT_LOADED(name, slot, parameters) .slot = notLoaded<KSV_##name##_fn>(),
constexpr OptionalTable kOptionalUnloaded{KSV_OPTIONAL_OPERATIONS(KESTRUNE_NOT_LOADED)};
#undef KESTRUNE_NOT_LOADED

std::atomic<const DeviceTable *> gActive{&kUnloaded};
std::atomic<const OptionalTable *> gOptionalActive{&kOptionalUnloaded};

}  // namespace

const DeviceTable &table() { return *gActive.load(std::memory_order_acquire); }

const DeviceTable &unloadedTable() { return kUnloaded; }

void installTable(const DeviceTable *replacement) {
    gActive.store(replacement ? replacement : &kUnloaded, std::memory_order_release);
}

const OptionalTable &optionalTable() { return *gOptionalActive.load(std::memory_order_acquire); }

const OptionalTable &unloadedOptionalTable() { return kOptionalUnloaded; }

void installOptionalTable(const OptionalTable *replacement) {
    gOptionalActive.store(replacement ? replacement : &kOptionalUnloaded, std::memory_order_release);
}

}  // namespace kestrune::device
