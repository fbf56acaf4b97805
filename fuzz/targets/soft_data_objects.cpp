// The software token's data-object operations with arbitrary paths, offsets
// and lengths, called directly (KSV_ReadData, KSV_WriteData, KSV_ReadDataEx,
// KSV_WriteDataEx, KSV_DelData), beside a model of what each object holds.
// What must hold, besides no crash and no write past a capacity:
//  - a read that succeeds gives what the model holds (whole object, or the
//    slice at the offset) and never more bytes than asked for;
//  - a successful whole write replaces the object; a delete removes it.
// The token is formatted and logged in once, so that writes are allowed.
#include "fuzz_input.h"
#include "soft_token.h"

#include <ksv_api.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

using kestrune::fuzz::FuzzInput;
using kestrune::fuzz::OutputBuffer;

namespace {

using PathKey = std::array<uint8_t, sizeof(KSV_ObjectPath)>;

// What the model knows of each object: its bytes, or nothing once an
// operation whose result is not pinned down has touched it.
std::map<PathKey, std::optional<std::vector<uint8_t>>> gModel;
bool gReady = false;

PathKey keyOf(const KSV_ObjectPath &path) {
    PathKey key;
    std::memcpy(key.data(), &path, sizeof path);
    return key;
}

// Formats the token once and logs the user in, as the library would. A token
// that cannot be prepared would leave every input refused: that is a finding,
// not a run that tests nothing.
void prepareToken() {
    if (gReady) return;
    gReady = true;
    uint32_t handle = 0;
    KESTRUNE_FUZZ_CHECK(KSV_Connect(KSV_CONNECT_FLAGS, &handle) == KSV_OK, "the software token does not connect");
    static const uint8_t kPin[] = {'1', '2', '3', '4', '5', '6'};
    static const uint8_t kDeviceKey[16] = {};
    static const uint8_t kApp[] = {'T', 'a', 'r', 'n', 's', 'l', 'e', 'y'};
    KSV_ObjectPath app{};
    KESTRUNE_FUZZ_CHECK(
        KSV_InitDev(handle, kDeviceKey, sizeof kDeviceKey, 0, kPin, sizeof kPin, 6, kPin, sizeof kPin, 6, 0) == KSV_OK,
        "the software token cannot be formatted");
    KESTRUNE_FUZZ_CHECK(KSV_CreateApp(handle, kApp, sizeof kApp, kPin, sizeof kPin, &app, 0) == KSV_OK,
                        "the software token's application cannot be made");
    KESTRUNE_FUZZ_CHECK(KSV_Login(handle, &app, KSV_PIN_USER, kPin, sizeof kPin) == KSV_OK,
                        "the user cannot log in to the software token");
    (void)KSV_Disconnect(handle, 0);
}

// A path: mostly one of a few, so that operations meet on the same objects;
// sometimes any 20 bytes.
KSV_ObjectPath choosePath(FuzzInput &input) {
    KSV_ObjectPath path{};
    const uint8_t choice = input.byte();
    if (choice < 200) {
        path.idBytes[0] = 0x00;
        path.idBytes[1] = 0x03;
        path.idBytes[2] = 0x15;
        path.idBytes[3] = static_cast<uint8_t>(choice % 8);
        path.level = 4;
    } else {
        const std::vector<uint8_t> raw = input.bytes(sizeof path);
        if (!raw.empty()) std::memcpy(&path, raw.data(), raw.size());
    }
    return path;
}

struct Bytes {
    explicit Bytes(std::vector<uint8_t> bytes)
        : size(static_cast<uint32_t>(bytes.size())), storage(new uint8_t[bytes.empty() ? 1 : bytes.size()]) {
        if (!bytes.empty()) std::memcpy(storage.get(), bytes.data(), bytes.size());
    }
    uint32_t size;
    std::unique_ptr<uint8_t[]> storage;
};

Bytes chooseData(FuzzInput &input) {
    uint32_t length = input.length();
    if (length > 8192) length = length % 8192;
    return Bytes(input.bytes(length));
}

void writeWhole(FuzzInput &input, uint32_t handle) {
    const KSV_ObjectPath path = choosePath(input);
    const Bytes data = chooseData(input);
    const uint32_t flags = input.flag() ? 1 : input.u32();
    const uint32_t access = input.flag() ? 1 : input.u32();
    const bool nullData = input.byte() == 0xFF;
    const uint32_t status = KSV_WriteData(handle, &path, nullData ? nullptr : data.storage.get(), data.size,
                                          flags, access);
    if (status == KSV_OK && !nullData) {
        gModel[keyOf(path)] = std::vector<uint8_t>(data.storage.get(), data.storage.get() + data.size);
    } else if (status == KSV_OK) {
        gModel[keyOf(path)] = std::nullopt;
    }
}

void writeAt(FuzzInput &input, uint32_t handle) {
    const KSV_ObjectPath path = choosePath(input);
    const uint32_t offset = input.length();
    const Bytes data = chooseData(input);
    const uint32_t status = KSV_WriteDataEx(handle, &path, offset, data.storage.get(), data.size);
    if (status != KSV_OK) return;
    auto found = gModel.find(keyOf(path));
    if (found == gModel.end() || !found->second || offset > found->second->size()) {
        gModel[keyOf(path)] = std::nullopt;  // extending past the end or an unknown object
        return;
    }
    std::vector<uint8_t> &bytes = *found->second;
    const size_t end = static_cast<size_t>(offset) + data.size;
    if (end > bytes.size()) bytes.resize(end);
    if (data.size != 0) std::memcpy(bytes.data() + offset, data.storage.get(), data.size);
}

void readWhole(FuzzInput &input, uint32_t handle) {
    const KSV_ObjectPath path = choosePath(input);
    uint32_t capacity = input.length();
    if (capacity > OutputBuffer::kMaxCapacity) capacity = OutputBuffer::kMaxCapacity;
    const bool query = input.byte() % 4 == 0;
    OutputBuffer out(capacity);
    uint32_t length = capacity;
    const uint32_t status = KSV_ReadData(handle, &path, query ? nullptr : out.data(), &length);
    KESTRUNE_FUZZ_CHECK(out.guardIntact(), "KSV_ReadData wrote past its capacity");
    if (status != KSV_OK) return;
    const auto found = gModel.find(keyOf(path));
    if (found == gModel.end() || !found->second) return;
    KESTRUNE_FUZZ_CHECK(length == found->second->size(), "KSV_ReadData gave a length the object does not have");
    if (!query)
        KESTRUNE_FUZZ_CHECK(length == 0 || std::memcmp(out.data(), found->second->data(), length) == 0,
                            "KSV_ReadData gave bytes the object does not hold");
}

void readAt(FuzzInput &input, uint32_t handle) {
    const KSV_ObjectPath path = choosePath(input);
    const uint32_t offset = input.length();
    uint32_t capacity = input.length();
    if (capacity > OutputBuffer::kMaxCapacity) capacity = OutputBuffer::kMaxCapacity;
    const bool nullBuffer = input.byte() % 8 == 0;
    OutputBuffer out(capacity);
    uint32_t length = capacity;
    const uint32_t status = KSV_ReadDataEx(handle, &path, offset, nullBuffer ? nullptr : out.data(), &length);
    KESTRUNE_FUZZ_CHECK(out.guardIntact(), "KSV_ReadDataEx wrote past its capacity");
    if (status != KSV_OK || nullBuffer) return;
    KESTRUNE_FUZZ_CHECK(length <= capacity, "KSV_ReadDataEx gave more bytes than asked for");
    const auto found = gModel.find(keyOf(path));
    if (found == gModel.end() || !found->second) return;
    const std::vector<uint8_t> &bytes = *found->second;
    KESTRUNE_FUZZ_CHECK(static_cast<size_t>(offset) + length <= bytes.size(),
                        "KSV_ReadDataEx read past the end of the object");
    KESTRUNE_FUZZ_CHECK(length == 0 || std::memcmp(out.data(), bytes.data() + offset, length) == 0,
                        "KSV_ReadDataEx gave bytes the object does not hold");
}

void remove(FuzzInput &input, uint32_t handle) {
    const KSV_ObjectPath path = choosePath(input);
    const uint32_t status = KSV_DelData(handle, &path, input.flag() ? 0 : input.u32());
    if (status == KSV_OK) {
        gModel.erase(keyOf(path));
        uint32_t length = 0;
        KESTRUNE_FUZZ_CHECK(KSV_ReadData(handle, &path, nullptr, &length) == KSV_E_FILE_NOT_FOUND,
                            "a deleted data object can still be read");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    (void)kestrune::fuzz::useSoftToken();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)kestrune::fuzz::useSoftToken();
    prepareToken();
    FuzzInput input(data, size);
    uint32_t handle = 0;
    KESTRUNE_FUZZ_CHECK(KSV_Connect(KSV_CONNECT_FLAGS, &handle) == KSV_OK, "the software token does not connect");
    for (int step = 0; step < 32 && !input.empty(); ++step) {
        switch (input.byte() % 5) {
        case 0: writeWhole(input, handle); break;
        case 1: writeAt(input, handle); break;
        case 2: readWhole(input, handle); break;
        case 3: readAt(input, handle); break;
        default: remove(input, handle); break;
        }
    }
    (void)KSV_Disconnect(handle, 0);
    return 0;
}
