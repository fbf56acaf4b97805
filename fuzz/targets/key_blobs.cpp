// The key blob importers on FakeDevice: public key blobs into the software
// key table (TS_ImportPublicKey), private key blobs onto the token
// (TS_ImportPrivateKey), and RsaPublicKeyStructs as the key of the public-key
// operations. The input is a choice byte, a key spec, an output capacity and
// then the blob itself. What an accepted blob must give:
//  - a 24-byte public record that exports again (TS_ExportPublicKey) as a
//    148-byte blob with the standard header and, for a 1024-bit key, the
//    imported modulus unchanged;
//  - after TS_DestroyKey, a record of length 0 that every reader refuses.
#include "fake_device.h"
#include "fuzz_input.h"
#include "common/endian.h"

#include <kestrune.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using kestrune::fuzz::FuzzInput;
using kestrune::fuzz::OutputBuffer;

namespace {

constexpr uint32_t kModulusOffset = 20;
constexpr uint32_t kRsaBytes = 128;

using kestrune::common::loadU32;

uint32_t algOfSpec(uint32_t keySpec) { return keySpec == AT_KEYEXCHANGE ? CALG_RSA_KEYX : CALG_RSA_SIGN; }

// The blob exactly as large as the input says, so that a read past it is
// a heap overflow.
struct Blob {
    explicit Blob(const std::vector<uint8_t> &bytes)
        : storage(new uint8_t[bytes.empty() ? 1 : bytes.size()]),
          blob{static_cast<uint32_t>(bytes.size()), storage.get()} {
        if (!bytes.empty()) std::memcpy(storage.get(), bytes.data(), bytes.size());
    }
    std::unique_ptr<uint8_t[]> storage;
    DataBlob blob;
};

// Exports the public key of `record` and checks the blob against `source`
// (the imported public or private key blob); a standard key is a 1024-bit
// one whose whole modulus the blob holds.
void checkExport(const KeyRecord &record, const Blob &source, uint32_t keySpec, bool standardKey) {
    KeyRecord copy = record;
    const DataBlob recordBlob{KESTRUNE_KEY_RECORD_SIZE, reinterpret_cast<uint8_t *>(&copy)};
    OutputBuffer out(KESTRUNE_PUBLIC_KEY_BLOB_SIZE);
    DataBlob outBlob{out.capacity(), out.data()};
    const uint32_t status = TS_ExportPublicKey(&recordBlob, &outBlob);
    KESTRUNE_FUZZ_CHECK(out.guardIntact(), "TS_ExportPublicKey wrote past its capacity");
    // How keys of other sizes export is the library's choice.
    if (!standardKey) {
        if (status == TS_OK)
            KESTRUNE_FUZZ_CHECK(outBlob.length <= out.capacity(), "an exported blob overstates its length");
        return;
    }
    KESTRUNE_FUZZ_CHECK(status == TS_OK, "an imported 1024-bit public key did not export");
    KESTRUNE_FUZZ_CHECK(outBlob.length == KESTRUNE_PUBLIC_KEY_BLOB_SIZE, "an exported public key blob is not 148 bytes");
    const uint8_t *b = out.data();
    KESTRUNE_FUZZ_CHECK(b[0] == 6 && b[1] == 2 && b[2] == 0 && b[3] == 0, "an exported blob has a wrong header");
    KESTRUNE_FUZZ_CHECK(loadU32(b + 4) == algOfSpec(keySpec), "an exported blob has the wrong algorithm");
    KESTRUNE_FUZZ_CHECK(loadU32(b + 8) == 0x31415352u && loadU32(b + 12) == 1024 && loadU32(b + 16) == 65537,
                        "an exported blob has a wrong RSA header");
    KESTRUNE_FUZZ_CHECK(std::memcmp(b + kModulusOffset, source.storage.get() + kModulusOffset, kRsaBytes) == 0,
                            "an exported modulus differs from the imported one");
}

// Destroys the key and checks that the record is then refused.
void checkDestroy(KeyRecord record) {
    DataBlob blob{KESTRUNE_KEY_RECORD_SIZE, reinterpret_cast<uint8_t *>(&record)};
    const uint32_t status = TS_DestroyKey(&blob);
    if (status != TS_OK) return;
    KESTRUNE_FUZZ_CHECK(blob.length == 0, "TS_DestroyKey left the record's length");
    OutputBuffer out(KESTRUNE_PUBLIC_KEY_BLOB_SIZE);
    DataBlob outBlob{out.capacity(), out.data()};
    KESTRUNE_FUZZ_CHECK(TS_ExportPublicKey(&blob, &outBlob) == TS_E_INVALID_PARAM,
                        "a destroyed record was not refused");
}

void importPublic(FuzzInput &input, uint32_t keySpec, uint32_t capacity) {
    const Blob source(input.rest());
    OutputBuffer out(capacity);
    DataBlob record{out.capacity(), out.data()};
    const uint32_t status = TS_ImportPublicKey(&source.blob, keySpec, &record);
    KESTRUNE_FUZZ_CHECK(out.guardIntact(), "TS_ImportPublicKey wrote past its capacity");
    if (status != TS_OK) return;
    KESTRUNE_FUZZ_CHECK(record.length == KESTRUNE_KEY_RECORD_SIZE, "a public key record is not 24 bytes");
    KeyRecord key;
    std::memcpy(&key, out.data(), sizeof key);
    KESTRUNE_FUZZ_CHECK(key.isPublic == 1 && key.onDevice == 0 && key.softKeyHandle != 0,
                        "a software public key record is malformed");
    const uint32_t bits = source.blob.length >= 16 ? loadU32(source.storage.get() + 12) : 0;
    checkExport(key, source, keySpec, bits == 1024 && source.blob.length >= kModulusOffset + kRsaBytes);
    checkDestroy(key);
}

void importPrivate(FuzzInput &input, uint32_t keySpec, uint32_t capacity) {
    const bool named = input.flag();
    const Blob source(input.rest());
    OutputBuffer pubOut(capacity), priOut(capacity);
    DataBlob pub{pubOut.capacity(), pubOut.data()}, pri{priOut.capacity(), priOut.data()};
    const uint32_t status = TS_ImportPrivateKey(named ? "blob" : "", &source.blob, keySpec, &pub, &pri);
    KESTRUNE_FUZZ_CHECK(pubOut.guardIntact() && priOut.guardIntact(), "TS_ImportPrivateKey wrote past its capacity");
    if (status != TS_OK) return;
    KESTRUNE_FUZZ_CHECK(source.blob.length == KESTRUNE_PRIVATE_KEY_BLOB_SIZE,
                        "a private key blob that is not 596 bytes was accepted");
    // The records' lengths stay as the caller set them; the buffers must
    // have held the 24 bytes written.
    KESTRUNE_FUZZ_CHECK(capacity >= KESTRUNE_KEY_RECORD_SIZE, "private key records written into too small buffers");
    KeyRecord publicKey, privateKey;
    std::memcpy(&publicKey, pubOut.data(), sizeof publicKey);
    std::memcpy(&privateKey, priOut.data(), sizeof privateKey);
    KESTRUNE_FUZZ_CHECK(publicKey.onDevice == 1 && privateKey.onDevice == 1 && publicKey.isPublic == 1 &&
                            privateKey.isPublic == 0 && publicKey.bitLength == 1024,
                        "token key records are malformed");
    checkExport(publicKey, source, keySpec, true);
    checkDestroy(privateKey);
}

// An RsaPublicKeyStruct of any length as the key of encryption and
// verification; the data is a fixed block, the output a fuzzer capacity.
void publicStruct(FuzzInput &input, uint32_t capacity) {
    const bool verify = input.flag();
    const Blob key(input.rest());
    std::vector<uint8_t> data(kRsaBytes, 0x5A);
    OutputBuffer out(capacity);
    uint32_t outLength = out.capacity();
    const uint32_t status =
        verify ? TS_AsymmetricVerifySign(&key.blob, out.data(), &outLength, data.data(), kRsaBytes, CALG_RSA_SIGN)
               : TS_AsymmetricEncrypt(&key.blob, 0, 0, out.data(), &outLength, data.data(), 20, CALG_RSA_KEYX);
    KESTRUNE_FUZZ_CHECK(out.guardIntact(), "a public-key operation wrote past its capacity");
    if (status == TS_OK) KESTRUNE_FUZZ_CHECK(outLength <= capacity, "a public-key operation overstated its output");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("KESTRUNE_LOG_FILE", "/dev/null", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    kestrune::testing::FakeDevice fake;
    fake.loggedIn = true;
    const uint8_t choice = input.byte() % 3;
    const uint32_t keySpec = (input.byte() & 1) ? AT_SIGNATURE : AT_KEYEXCHANGE;
    // Mostly enough room; sometimes an edge below it.
    uint32_t capacity = input.length();
    if (capacity > 2048) capacity = KESTRUNE_KEY_RECORD_SIZE;
    if (choice != 2 && capacity < KESTRUNE_KEY_RECORD_SIZE && (input.byte() & 3) != 0) capacity = KESTRUNE_KEY_RECORD_SIZE;
    switch (choice) {
    case 0: importPublic(input, keySpec, capacity); break;
    case 1: importPrivate(input, keySpec, capacity); break;
    default: publicStruct(input, capacity); break;
    }
    KESTRUNE_FUZZ_CHECK(fake.openConnections() == 0, "an export left a device connection open");
    return 0;
}
