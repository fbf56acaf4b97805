// FakeDevice: an in-memory token behind the device table, for unit tests.
//
// Constructing one installs it as the library's device table; destroying it
// restores the unloaded table. Every KSV_* call is logged with its numeric
// arguments and copies of the bytes it was given, so that tests check call
// order, arguments and statuses exactly. Failures are injected per operation;
// any operation's behaviour can be replaced by a handler.
//
// The default behaviour is a small, plausible token:
//  - connections: handles 1, 2, ...; open ones are counted;
//  - PINs: KSV_InitDev sets both PINs, KSV_CreateApp sets both to its PIN
//    text; a wrong PIN costs a try and answers 0xE01063C0 | tries left;
//  - containers: numbers from 1; key paths 01 <number> 11|12 <spec>, level 4
//    (third byte 0x11 private, 0x12 public);
//  - key objects: KSV_GenKeyPair creates both halves with a fixed modulus;
//    KSV_WritePub/WritePri store the bytes; KSV_DelPubKey/DelPriKey remove a
//    pair's half whichever half's path they get;
//  - RSA: output is the input right-aligned in a 128-byte block;
//  - ciphers: output is the input (identity cipher);
//  - data objects: a map from path to bytes.
// Only one FakeDevice may exist at a time.
#pragma once

#include <ksv_api.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kestrune::testing {

using PathKey = std::array<uint8_t, 20>;
PathKey keyOf(const KSV_ObjectPath &path);
KSV_ObjectPath pathOf(const PathKey &key);
KSV_ObjectPath makePath(std::initializer_list<uint8_t> idBytes, uint32_t level = 4);

struct Call {
    std::string op;                         // "KSV_ReadDataEx"
    std::vector<uint64_t> args;             // numeric arguments, pointers as numbers, handle first
    std::vector<std::vector<uint8_t>> data; // copies of the buffers given (paths, PINs, input bytes), in order
};

class FakeDevice {
public:
    FakeDevice();
    ~FakeDevice();
    FakeDevice(const FakeDevice &) = delete;
    FakeDevice &operator=(const FakeDevice &) = delete;

    // ---- Call log ----
    std::vector<Call> calls;
    [[nodiscard]] std::vector<std::string> ops() const;        // operation names in call order
    [[nodiscard]] size_t count(const std::string &op) const;   // how many calls of `op`
    [[nodiscard]] std::vector<Call> callsOf(const std::string &op) const;
    void clearLog() { calls.clear(); }
    [[nodiscard]] int openConnections() const { return static_cast<int>(open_.size()); }

    // ---- Failure injection ----
    // The nth call (1-based) of `op` made after this one answers `status`
    // without acting; nth 0: every call from now on.
    void failOn(const std::string &op, uint32_t status, int nth = 0);
    void clearFailures() { failures_.clear(); }

    // ---- Handlers: replace the default behaviour of one operation ----
    std::function<uint32_t(uint32_t, uint8_t *, uint32_t)> genRandom;
    std::function<uint32_t(uint32_t, const KSV_ObjectPath *, uint32_t, const uint8_t *, uint32_t)> login;
    std::function<uint32_t(uint32_t, const KSV_ObjectPath *, uint32_t, const uint8_t *, uint32_t, const uint8_t *,
                           uint32_t)>
        changePin;
    std::function<uint32_t(uint32_t, const KSV_ObjectPath *, uint32_t, uint8_t *, uint32_t *)> getAppParam;
    std::function<uint32_t(uint32_t, uint32_t, uint8_t *, uint32_t *)> getDevParam;
    // KSV_GenKeyPair: the handler makes and stores the pair itself.
    std::function<uint32_t(uint32_t, const KSV_ObjectPath *, uint32_t, uint32_t)> genKeyPair;
    // All four RSA operations; `op` names which ("KSV_PriEnc", ...).
    std::function<uint32_t(const std::string &op, uint32_t, const KSV_ObjectPath *, const uint8_t *, uint32_t,
                           const uint8_t *, uint32_t, uint8_t *, uint32_t *)>
        rsa;
    std::function<uint32_t(uint32_t, uint32_t, uint32_t, const uint8_t *, const uint8_t *, uint32_t, uint32_t,
                           void **)>
        cipherInit;
    // KSV_CipherUpdate and KSV_CipherFinal; `final` tells which.
    std::function<uint32_t(bool final, uint32_t, void *, const uint8_t *, uint32_t, uint8_t *, uint32_t *)> cipher;
    std::function<uint32_t(uint32_t, const KSV_ObjectPath *, const uint8_t *, uint32_t, uint32_t, uint32_t)>
        writeData;
    std::function<uint32_t(uint32_t, const KSV_ObjectPath *, uint32_t, const uint8_t *, uint32_t)> writeDataEx;
    std::function<uint32_t(uint32_t, uint32_t, uint32_t, uint8_t *)> genSecKey;
    std::function<uint32_t(uint32_t, const KSV_ObjectPath *, uint8_t *, uint32_t *)> readData;
    std::function<uint32_t(uint32_t, const KSV_ObjectPath *, uint32_t, uint8_t *, uint32_t *)> readDataEx;

    // ---- Token state (default behaviour) ----
    std::vector<uint8_t> pins[2];
    uint32_t triesLeft[2] = {6, 6};
    uint32_t maxTries[2] = {6, 6};
    bool loggedIn = false;
    bool formatted = false;
    uint32_t appFlags = 0;
    uint32_t freeSpace = 65536;
    std::map<std::string, uint32_t> containers;     // name -> number
    uint32_t nextContainer = 1;
    std::map<PathKey, std::vector<uint8_t>> keyObjects; // private (third byte 0x11) or public (0x12) halves
    std::map<PathKey, std::vector<uint8_t>> dataObjects;
    uint32_t initializeCalls = 0;
    uint32_t finalizeCalls = 0;
    uint32_t initializeStatus = 0;
    uint8_t randomByte = 0xA0; // the next random byte handed out

    // The path that KSV_GetConObjPath gives for (container number, kind).
    static KSV_ObjectPath keyPath(uint32_t number, uint32_t kind);

    // Dispatch target of the installed table (internal).
    static FakeDevice *current();
    uint32_t record(Call call);  // logs; returns an injected status or 0
    std::set<uint32_t> open_;
    uint32_t nextHandle_ = 1;

private:
    struct Failure {
        std::string op;
        uint32_t status;
        int nth;
    };
    std::vector<Failure> failures_;
    std::map<std::string, int> seen_;
};

}  // namespace kestrune::testing
