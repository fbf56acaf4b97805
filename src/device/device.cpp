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

constexpr DeviceTable kUnloaded{
    notLoaded<KSV_Initialize_fn>(),   notLoaded<KSV_Finalize_fn>(),     notLoaded<KSV_Connect_fn>(),
    notLoaded<KSV_Disconnect_fn>(),   notLoaded<KSV_GenRandom_fn>(),    notLoaded<KSV_InitDev_fn>(),
    notLoaded<KSV_CreateApp_fn>(),    notLoaded<KSV_Login_fn>(),        notLoaded<KSV_Logout_fn>(),
    notLoaded<KSV_ChangePIN_fn>(),    notLoaded<KSV_ReloadPIN_fn>(),    notLoaded<KSV_GetAppParam_fn>(),
    notLoaded<KSV_GetDevParam_fn>(),  notLoaded<KSV_CreateCon_fn>(),    notLoaded<KSV_GetConNum_fn>(),
    notLoaded<KSV_DestroyCon_fn>(),   notLoaded<KSV_GetConObjPath_fn>(), notLoaded<KSV_GetObjInfo_fn>(),
    notLoaded<KSV_GenKeyPair_fn>(),   notLoaded<KSV_WritePub_fn>(),     notLoaded<KSV_ReadPub_fn>(),
    notLoaded<KSV_WritePri_fn>(),     notLoaded<KSV_DelPubKey_fn>(),    notLoaded<KSV_DelPriKey_fn>(),
    notLoaded<KSV_Rsa_fn>(),          notLoaded<KSV_Rsa_fn>(),          notLoaded<KSV_Rsa_fn>(),
    notLoaded<KSV_Rsa_fn>(),          notLoaded<KSV_GenSecKey_fn>(),    notLoaded<KSV_CipherInit_fn>(),
    notLoaded<KSV_CipherUpdate_fn>(), notLoaded<KSV_CipherFinal_fn>(),  notLoaded<KSV_ReadData_fn>(),
    notLoaded<KSV_WriteData_fn>(),    notLoaded<KSV_ReadDataEx_fn>(),   notLoaded<KSV_WriteDataEx_fn>(),
    notLoaded<KSV_DelData_fn>(),
};

std::atomic<const DeviceTable *> gActive{&kUnloaded};

}  // namespace

const DeviceTable &table() { return *gActive.load(std::memory_order_acquire); }

const DeviceTable &unloadedTable() { return kUnloaded; }

void installTable(const DeviceTable *replacement) {
    gActive.store(replacement ? replacement : &kUnloaded, std::memory_order_release);
}

}  // namespace kestrune::device
