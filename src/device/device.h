// The device seam: every token operation of the library goes through one
// table of KSV_* function pointers. Three things fill it: a token's own device
// library (loaded at attach), the software token (the same, by default), and
// tests, which install a table of their own.
#pragma once

#include <ksv_api.h>

#include <chrono>
#include <cstdint>

namespace kestrune::device {

// One slot per KSV_* operation. Every slot is always callable: a slot whose
// operation could not be resolved answers KSV_E_NOT_LOADED.
struct DeviceTable {
    KSV_Initialize_fn initialize;
    KSV_Finalize_fn finalize;
    KSV_Connect_fn connect;
    KSV_Disconnect_fn disconnect;
    KSV_GenRandom_fn genRandom;
    KSV_InitDev_fn initDev;
    KSV_CreateApp_fn createApp;
    KSV_Login_fn login;
    KSV_Logout_fn logout;
    KSV_ChangePIN_fn changePin;
    KSV_ReloadPIN_fn reloadPin;
    KSV_GetAppParam_fn getAppParam;
    KSV_GetDevParam_fn getDevParam;
    KSV_CreateCon_fn createCon;
    KSV_GetConNum_fn getConNum;
    KSV_DestroyCon_fn destroyCon;
    KSV_GetConObjPath_fn getConObjPath;
    KSV_GetObjInfo_fn getObjInfo;
    KSV_GenKeyPair_fn genKeyPair;
    KSV_WritePub_fn writePub;
    KSV_ReadPub_fn readPub;
    KSV_WritePri_fn writePri;
    KSV_DelPubKey_fn delPubKey;
    KSV_DelPriKey_fn delPriKey;
    KSV_Rsa_fn pubEnc;
    KSV_Rsa_fn pubDec;
    KSV_Rsa_fn priEnc;
    KSV_Rsa_fn priDec;
    KSV_GenSecKey_fn genSecKey;
    KSV_CipherInit_fn cipherInit;
    KSV_CipherUpdate_fn cipherUpdate;
    KSV_CipherFinal_fn cipherFinal;
    KSV_ReadData_fn readData;
    KSV_WriteData_fn writeData;
    KSV_ReadDataEx_fn readDataEx;
    KSV_WriteDataEx_fn writeDataEx;
    KSV_DelData_fn delData;
};

// The table in use. Before anything was loaded or installed, every slot
// answers KSV_E_NOT_LOADED.
const DeviceTable &table();

// A table whose every slot answers KSV_E_NOT_LOADED.
const DeviceTable &unloadedTable();

// Install `replacement` (which must outlive its use) as the table in use;
// nullptr restores the unloaded table. Used by the loader and by tests.
void installTable(const DeviceTable *replacement);

// Load the device library named by KESTRUNE_DEVICE_LIBRARY, else the software
// token beside this library, else by name through the loader's search path,
// and install a table resolved from it. Names that cannot be resolved keep the
// KSV_E_NOT_LOADED slot. Returns true if a library was loaded.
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
