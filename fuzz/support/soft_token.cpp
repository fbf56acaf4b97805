// The software token as the fuzz targets' device: its KSV_* operations,
// linked in whole, fill the library's device table directly, and its store
// lives in a scratch folder of the process's own.
#include "soft_token.h"

#include "device/device.h"
#include "frame/frame.h"

#include <ksv_api.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace kestrune::fuzz {
namespace {

namespace fs = std::filesystem;

// Every slot from the software token linked into this program, by name: a
// token without one of the operations fails the link rather than leaving a
// slot that quietly answers "not loaded".
device::DeviceTable softTokenTable() {
    device::DeviceTable t = device::unloadedTable();
    t.initialize = &KSV_Initialize;
    t.finalize = &KSV_Finalize;
    t.connect = &KSV_Connect;
    t.disconnect = &KSV_Disconnect;
    t.genRandom = &KSV_GenRandom;
    t.initDev = &KSV_InitDev;
    t.createApp = &KSV_CreateApp;
    t.login = &KSV_Login;
    t.logout = &KSV_Logout;
    t.changePin = &KSV_ChangePIN;
    t.reloadPin = &KSV_ReloadPIN;
    t.getAppParam = &KSV_GetAppParam;
    t.getDevParam = &KSV_GetDevParam;
    t.createCon = &KSV_CreateCon;
    t.getConNum = &KSV_GetConNum;
    t.destroyCon = &KSV_DestroyCon;
    t.getConObjPath = &KSV_GetConObjPath;
    t.getObjInfo = &KSV_GetObjInfo;
    t.genKeyPair = &KSV_GenKeyPair;
    t.writePub = &KSV_WritePub;
    t.readPub = &KSV_ReadPub;
    t.writePri = &KSV_WritePri;
    t.delPubKey = &KSV_DelPubKey;
    t.delPriKey = &KSV_DelPriKey;
    t.pubEnc = &KSV_PubEnc;
    t.pubDec = &KSV_PubDec;
    t.priEnc = &KSV_PriEnc;
    t.priDec = &KSV_PriDec;
    t.genSecKey = &KSV_GenSecKey;
    t.cipherInit = &KSV_CipherInit;
    t.cipherUpdate = &KSV_CipherUpdate;
    t.cipherFinal = &KSV_CipherFinal;
    t.readData = &KSV_ReadData;
    t.writeData = &KSV_WriteData;
    t.readDataEx = &KSV_ReadDataEx;
    t.writeDataEx = &KSV_WriteDataEx;
    t.delData = &KSV_DelData;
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
