#include "soft_token.h"

#include "device/device.h"
#include "frame/frame.h"

#include <ksv_api.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

// The software token grows one operation at a time; an operation it does not
// define yet keeps the table's "not loaded" answer instead of failing the link.
#pragma weak KSV_Initialize
#pragma weak KSV_Finalize
#pragma weak KSV_Connect
#pragma weak KSV_Disconnect
#pragma weak KSV_GenRandom
#pragma weak KSV_InitDev
#pragma weak KSV_CreateApp
#pragma weak KSV_Login
#pragma weak KSV_Logout
#pragma weak KSV_ChangePIN
#pragma weak KSV_ReloadPIN
#pragma weak KSV_GetAppParam
#pragma weak KSV_GetDevParam
#pragma weak KSV_CreateCon
#pragma weak KSV_GetConNum
#pragma weak KSV_DestroyCon
#pragma weak KSV_GetConObjPath
#pragma weak KSV_GetObjInfo
#pragma weak KSV_GenKeyPair
#pragma weak KSV_WritePub
#pragma weak KSV_ReadPub
#pragma weak KSV_WritePri
#pragma weak KSV_DelPubKey
#pragma weak KSV_DelPriKey
#pragma weak KSV_PubEnc
#pragma weak KSV_PubDec
#pragma weak KSV_PriEnc
#pragma weak KSV_PriDec
#pragma weak KSV_GenSecKey
#pragma weak KSV_CipherInit
#pragma weak KSV_CipherUpdate
#pragma weak KSV_CipherFinal
#pragma weak KSV_ReadData
#pragma weak KSV_WriteData
#pragma weak KSV_ReadDataEx
#pragma weak KSV_WriteDataEx
#pragma weak KSV_DelData

namespace kestrune::fuzz {
namespace {

namespace fs = std::filesystem;

template <typename Slot, typename Fn>
void put(Slot &slot, Fn *function) {
    if (function != nullptr) slot = function;
}

device::DeviceTable softTokenTable() {
    device::DeviceTable t = device::unloadedTable();
    put(t.initialize, &KSV_Initialize);
    put(t.finalize, &KSV_Finalize);
    put(t.connect, &KSV_Connect);
    put(t.disconnect, &KSV_Disconnect);
    put(t.genRandom, &KSV_GenRandom);
    put(t.initDev, &KSV_InitDev);
    put(t.createApp, &KSV_CreateApp);
    put(t.login, &KSV_Login);
    put(t.logout, &KSV_Logout);
    put(t.changePin, &KSV_ChangePIN);
    put(t.reloadPin, &KSV_ReloadPIN);
    put(t.getAppParam, &KSV_GetAppParam);
    put(t.getDevParam, &KSV_GetDevParam);
    put(t.createCon, &KSV_CreateCon);
    put(t.getConNum, &KSV_GetConNum);
    put(t.destroyCon, &KSV_DestroyCon);
    put(t.getConObjPath, &KSV_GetConObjPath);
    put(t.getObjInfo, &KSV_GetObjInfo);
    put(t.genKeyPair, &KSV_GenKeyPair);
    put(t.writePub, &KSV_WritePub);
    put(t.readPub, &KSV_ReadPub);
    put(t.writePri, &KSV_WritePri);
    put(t.delPubKey, &KSV_DelPubKey);
    put(t.delPriKey, &KSV_DelPriKey);
    put(t.pubEnc, &KSV_PubEnc);
    put(t.pubDec, &KSV_PubDec);
    put(t.priEnc, &KSV_PriEnc);
    put(t.priDec, &KSV_PriDec);
    put(t.genSecKey, &KSV_GenSecKey);
    put(t.cipherInit, &KSV_CipherInit);
    put(t.cipherUpdate, &KSV_CipherUpdate);
    put(t.cipherFinal, &KSV_CipherFinal);
    put(t.readData, &KSV_ReadData);
    put(t.writeData, &KSV_WriteData);
    put(t.readDataEx, &KSV_ReadDataEx);
    put(t.writeDataEx, &KSV_WriteDataEx);
    put(t.delData, &KSV_DelData);
    return t;
}

std::once_flag gOnce;
std::string gFolder;
std::string gStore;
device::DeviceTable gTable;

fs::path scratchRoot() {
    std::error_code error;
    if (fs::is_directory("/dev/shm", error) && access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return fs::temp_directory_path();
}

void removeFolder() {
    std::error_code error;
    if (!gFolder.empty() && !std::getenv("KESTRUNE_KEEP_TEST_STORE")) fs::remove_all(gFolder, error);
}

}  // namespace

std::string useSoftToken() {
    std::call_once(gOnce, [] {
        std::string pattern = (scratchRoot() / "kestrune-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a store folder");
        gFolder = pattern;
        gStore = gFolder + "/token.db";
        setenv("KSV_SOFT_STORE", gStore.c_str(), 1);
        setenv("KESTRUNE_LOG_FILE", (gFolder + "/KSVT_LOG.txt").c_str(), 1);
        // The cheapest KDF the token takes: a strong one would spend each
        // input's time on stretching PINs instead of on the code under test.
        setenv("KSV_SOFT_KDF_COST", "1", 1);
        std::atexit(removeFolder);
        gTable = softTokenTable();
        device::installTable(&gTable);
        frame::onProcessAttach();
    });
    return gStore;
}

}  // namespace kestrune::fuzz
