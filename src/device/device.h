// The device seam: every token operation of the library goes through one
// table of KSV_* function pointers. Three things fill it: a token's own device
// library (loaded at attach), the software token (the same, by default), and
// tests, which install a table of their own.
#pragma once

#include <ksv_api.h>

#include <chrono>
#include <cstdint>

namespace kestrune::device {

// One slot per KSV_* operation, made from the operations' list. Every slot is
// always callable: a slot whose operation could not be resolved answers
// KSV_E_NOT_LOADED. Tables of this type are filled by slot name (designated
// initialisers made from the same list), never by position.
struct DeviceTable {
#define KESTRUNE_DEVICE_SLOT(name, slot, parameters) KSV_##name##_fn slot;
    KSV_OPERATIONS(KESTRUNE_DEVICE_SLOT)
#undef KESTRUNE_DEVICE_SLOT
};
static_assert(sizeof(DeviceTable) == KSV_OPERATION_COUNT * sizeof(void (*)()));

// One slot per optional operation (KSV_OPTIONAL_OPERATIONS), kept apart from
// DeviceTable so that every table of the required operations stays as it is.
// Like DeviceTable, every slot is always callable: an operation the device
// library does not offer answers KSV_E_NOT_LOADED.
struct OptionalTable {
#define KESTRUNE_OPTIONAL_SLOT(name, slot, parameters) KSV_##name##_fn slot;
    KSV_OPTIONAL_OPERATIONS(KESTRUNE_OPTIONAL_SLOT)
#undef KESTRUNE_OPTIONAL_SLOT
};
static_assert(sizeof(OptionalTable) == KSV_OPTIONAL_OPERATION_COUNT * sizeof(void (*)()));

// The table in use. Before anything was loaded or installed, every slot
// answers KSV_E_NOT_LOADED.
const DeviceTable &table();

// The optional operations of the device library in use; all KSV_E_NOT_LOADED
// while none is loaded, and for a table installed by a test.
const OptionalTable &optionalTable();
const OptionalTable &unloadedOptionalTable();
// Install `replacement` (which must outlive its use); nullptr restores the
// unloaded one. installTable leaves this table alone.
void installOptionalTable(const OptionalTable *replacement);

// A table whose every slot answers KSV_E_NOT_LOADED.
const DeviceTable &unloadedTable();

// Install `replacement` (which must outlive its use) as the table in use;
// nullptr restores the unloaded table. Used by the loader and by tests.
void installTable(const DeviceTable *replacement);

// Load the device library named by KESTRUNE_DEVICE_LIBRARY, else the software
// token beside this library, else by name through the loader's search path,
// and install a table resolved from it, with its optional operations. Names
// that cannot be resolved keep the KSV_E_NOT_LOADED slot. Returns true if a
// library was loaded.
bool loadDeviceLibrary();

// How long unloadDeviceLibrary waits, by default, for calls still inside the
// device library.
inline constexpr std::chrono::milliseconds kUnloadPatience{5000};

// Unload what loadDeviceLibrary loaded and restore the unloaded table. Calls
// that arrive from now on answer KSV_E_NOT_LOADED; calls already inside the
// device library are waited for, up to `patience`. Returns true once the
// library is unloaded (or none was loaded); false if a call was still inside
// it at the deadline, in which case the library, its table and the trace
// stay in place for that call (and for a later load or unload).
bool unloadDeviceLibrary(std::chrono::milliseconds patience = kUnloadPatience);

// How many calls are inside the loaded device library right now (for tests
// and diagnostics).
[[nodiscard]] uint32_t callsInFlight();

}  // namespace kestrune::device
