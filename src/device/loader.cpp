#include "device/device.h"
#include "device/trace.h"
#include "platform/platform.h"

#include <mutex>

namespace kestrune::device {
namespace {

std::mutex gLoaderMutex;
void *gLibrary = nullptr;
DeviceTable gLoaded{};

// Resolve `name` into `slot`, keeping the unloaded stand-in if it is missing.
template <typename Fn>
void resolve(void *library, const char *name, Fn &slot) {
    if (void *symbol = platform::findSymbol(library, name)) slot = reinterpret_cast<Fn>(symbol);
}

void resolveAll(void *library, DeviceTable &t) {
    resolve(library, "KSV_Initialize", t.initialize);
    resolve(library, "KSV_Finalize", t.finalize);
    resolve(library, "KSV_Connect", t.connect);
    resolve(library, "KSV_Disconnect", t.disconnect);
    resolve(library, "KSV_GenRandom", t.genRandom);
    resolve(library, "KSV_InitDev", t.initDev);
    resolve(library, "KSV_CreateApp", t.createApp);
    resolve(library, "KSV_Login", t.login);
    resolve(library, "KSV_Logout", t.logout);
    resolve(library, "KSV_ChangePIN", t.changePin);
    resolve(library, "KSV_ReloadPIN", t.reloadPin);
    resolve(library, "KSV_GetAppParam", t.getAppParam);
    resolve(library, "KSV_GetDevParam", t.getDevParam);
    resolve(library, "KSV_CreateCon", t.createCon);
    resolve(library, "KSV_GetConNum", t.getConNum);
    resolve(library, "KSV_DestroyCon", t.destroyCon);
    resolve(library, "KSV_GetConObjPath", t.getConObjPath);
    resolve(library, "KSV_GetObjInfo", t.getObjInfo);
    resolve(library, "KSV_GenKeyPair", t.genKeyPair);
    resolve(library, "KSV_WritePub", t.writePub);
    resolve(library, "KSV_ReadPub", t.readPub);
    resolve(library, "KSV_WritePri", t.writePri);
    resolve(library, "KSV_DelPubKey", t.delPubKey);
    resolve(library, "KSV_DelPriKey", t.delPriKey);
    resolve(library, "KSV_PubEnc", t.pubEnc);
    resolve(library, "KSV_PubDec", t.pubDec);
    resolve(library, "KSV_PriEnc", t.priEnc);
    resolve(library, "KSV_PriDec", t.priDec);
    resolve(library, "KSV_GenSecKey", t.genSecKey);
    resolve(library, "KSV_CipherInit", t.cipherInit);
    resolve(library, "KSV_CipherUpdate", t.cipherUpdate);
    resolve(library, "KSV_CipherFinal", t.cipherFinal);
    resolve(library, "KSV_ReadData", t.readData);
    resolve(library, "KSV_WriteData", t.writeData);
    resolve(library, "KSV_ReadDataEx", t.readDataEx);
    resolve(library, "KSV_WriteDataEx", t.writeDataEx);
    resolve(library, "KSV_DelData", t.delData);
}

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
    if (gLibrary) return true;
    void *library = openDeviceLibrary();
    if (!library) return false;
    gLoaded = unloadedTable();
    resolveAll(library, gLoaded);
    gLibrary = library;
    installTable(trace::decorate(&gLoaded));
    return true;
}

void unloadDeviceLibrary() {
    std::lock_guard lock(gLoaderMutex);
    if (!gLibrary) return;
    installTable(nullptr);
    trace::stop();
    platform::closeLibrary(gLibrary);
    gLibrary = nullptr;
}

}  // namespace kestrune::device
