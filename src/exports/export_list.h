// The library's exports, once: every other list of them is made from this one.
// CMake (cmake/KestruneExports.cmake) writes the linker's version script,
// the Windows module-definition file and the lists the export tests read;
// exports.cpp checks each line against the declaration in kestrune.h.
//
// X(name, argument bytes): the bytes are what a 32-bit stdcall caller pushes
// (4 for each argument), and the Windows export names the function with them,
// so a changed argument list fails the link until its line changes too. The
// lines stay in byte order of the names (CMake refuses any other): the Nth
// line is ordinal N of Kestrune.dll.
#pragma once

#define KESTRUNE_EXPORT_LIST(X) \
    X(TSCA_DeleteFile, 8) \
    X(TSCA_ExportFile, 16) \
    X(TSCA_Format, 8) \
    X(TSCA_GetDeviceStatus, 8) \
    X(TSCA_GetKeyPairDer, 12) \
    X(TSCA_ImportFile, 16) \
    X(TSCA_Login, 8) \
    X(TSCA_Logout, 0) \
    X(TSCA_ReadLabelList, 12) \
    X(TSCA_SetPin, 8) \
    X(TSCA_UnLock, 8) \
    X(TS_AsymmetricDecrypt, 32) \
    X(TS_AsymmetricEncrypt, 32) \
    X(TS_AsymmetricSignData, 24) \
    X(TS_AsymmetricVerifySign, 24) \
    X(TS_CreateContainer, 4) \
    X(TS_DestroyContainer, 4) \
    X(TS_DestroyKey, 4) \
    X(TS_Digest, 20) \
    X(TS_DigestEx, 28) \
    X(TS_DisabelPVK, 4) \
    X(TS_EnablePVK, 12) \
    X(TS_ExportPrivateKey, 16) \
    X(TS_ExportPublicKey, 8) \
    X(TS_ExportSymmetricKey, 16) \
    X(TS_FindContainerAndKeypair, 20) \
    X(TS_GenAsymmetricKey, 24) \
    X(TS_GenRandom, 4) \
    X(TS_GenSymmetricKey, 12) \
    X(TS_GetKeyProperty, 16) \
    X(TS_GetKeyPropertyEx, 16) \
    X(TS_GetSupportedAlgId, 8) \
    X(TS_ImportPrivateKey, 20) \
    X(TS_ImportPublicKey, 12) \
    X(TS_ImportSymmetricKey, 12) \
    X(TS_IsPVKEnabeled, 0) \
    X(TS_SetPVKEnabelData, 16) \
    X(TS_SymmetricEncrypt, 36) \
    X(TS_SymmetryDecrypt, 36)
