// The exports with fuzzer-chosen arguments on FakeDevice, with device
// failures injected where the input says. Besides the driver's checks: after
// every export no device connection is left open, whichever step failed.
#include "export_driver.h"
#include "fake_device.h"
#include "fuzz_input.h"

#include <cstdlib>

using kestrune::fuzz::FuzzInput;

namespace {

const char *const kOperations[] = {
    "KSV_Connect",    "KSV_InitDev",     "KSV_CreateApp",   "KSV_Login",       "KSV_Logout",
    "KSV_ChangePIN",  "KSV_ReloadPIN",   "KSV_GetAppParam", "KSV_GetDevParam", "KSV_CreateCon",
    "KSV_GetConNum",  "KSV_DestroyCon",  "KSV_GetConObjPath", "KSV_GetObjInfo", "KSV_GenKeyPair",
    "KSV_WritePub",   "KSV_ReadPub",     "KSV_WritePri",    "KSV_DelPubKey",   "KSV_DelPriKey",
    "KSV_PubEnc",     "KSV_PubDec",      "KSV_PriEnc",      "KSV_PriDec",      "KSV_GenSecKey",
    "KSV_CipherInit", "KSV_CipherUpdate", "KSV_CipherFinal", "KSV_ReadData",   "KSV_WriteData",
    "KSV_ReadDataEx", "KSV_WriteDataEx", "KSV_DelData",     "KSV_GenRandom",
};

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
