// TS_ImportSymmetricKey on any blob, with any algorithm and capacity, and the
// plain round trip through TS_ExportSymmetricKey. Neither touches the token.
// What must hold:
//  - an accepted blob gives its bytes behind the 12-byte header, unchanged,
//    and the size query before it reports that same length;
//  - exporting that key in the plain form and importing the result gives
//    the key again, behind the header 01 02 00 00, algorithm, algorithm.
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

// Serves both as the offset of the key bytes in a blob and as the difference between blob length
// and key length: a 28-byte blob carries a 16-byte key at offset 12.
constexpr uint32_t kHeader = KESTRUNE_SYMMETRIC_BLOB_HEADER_SIZE;

// Owns a heap copy of exactly the given size, so that a memory checker can catch a read past the
// end. Empty input still gets one byte of storage, which keeps the data pointer non-null while the
// length is 0.
struct Blob {
    explicit Blob(const std::vector<uint8_t> &bytes)
        : storage(new uint8_t[bytes.empty() ? 1 : bytes.size()]),
          blob{static_cast<uint32_t>(bytes.size()), storage.get()} {
        if (!bytes.empty()) std::memcpy(storage.get(), bytes.data(), bytes.size());
    }
    // Must stay declared before blob: members are initialised in declaration order, and blob's
    // initialiser takes its pointer from storage.
    std::unique_ptr<uint8_t[]> storage;
    DataBlob blob;
};

using kestrune::common::loadU32;

// Expects a key that an import has just accepted. For 16 key bytes the size query must say 28, the
// export must fill those 28, and the import must return the same 16.
void roundTrip(const uint8_t *key, uint32_t keyLength, uint32_t algId) {
    const Blob keyBlob(std::vector<uint8_t>(key, key + keyLength));
    DataBlob query{0, nullptr};
    // A refused size query ends the trip without a finding. Once it succeeds, every later step has
    // to succeed too.
    if (TS_ExportSymmetricKey(&keyBlob.blob, nullptr, &query, algId) != TS_OK) return;
    KESTRUNE_FUZZ_CHECK(query.length == keyLength + kHeader, "the export's size query is not key length + 12");

    OutputBuffer out(query.length);
    DataBlob exported{out.capacity(), out.data()};
    const uint32_t status = TS_ExportSymmetricKey(&keyBlob.blob, nullptr, &exported, algId);
    KESTRUNE_FUZZ_CHECK(out.guardIntact(), "TS_ExportSymmetricKey wrote past its capacity");
    KESTRUNE_FUZZ_CHECK(status == TS_OK && exported.length == query.length,
                        "an export into the size it asked for failed");
    // The length checks above guarantee at least 12 bytes here, so the header reads stay inside
    // the export.
    const uint8_t *b = out.data();
    KESTRUNE_FUZZ_CHECK(b[0] == 1 && b[1] == 2 && b[2] == 0 && b[3] == 0 && loadU32(b + 4) == algId &&
                            loadU32(b + 8) == algId,
                        "an exported symmetric key blob has a wrong header");
    KESTRUNE_FUZZ_CHECK(keyLength == 0 || std::memcmp(b + kHeader, key, keyLength) == 0,
                        "an exported symmetric key differs from the key");

    const Blob again(std::vector<uint8_t>(b, b + exported.length));
    // The capacity is the exact key length, so an import that demands spare room fails here.
    OutputBuffer back(keyLength);
    DataBlob imported{back.capacity(), back.data()};
    KESTRUNE_FUZZ_CHECK(TS_ImportSymmetricKey(&again.blob, algId, &imported) == TS_OK,
                        "an exported symmetric key blob does not import");
    KESTRUNE_FUZZ_CHECK(back.guardIntact(), "TS_ImportSymmetricKey wrote past its capacity");
    KESTRUNE_FUZZ_CHECK(imported.length == keyLength &&
                            (keyLength == 0 || std::memcmp(back.data(), key, keyLength) == 0),
                        "a symmetric key did not survive export and import");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The last argument replaces any value already in the environment.
    setenv("KESTRUNE_LOG_FILE", "/dev/null", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    static constexpr uint32_t kAlgs[] = {KESTRUNE_CALG_TOKEN_BLOCK, CALG_3DES, CALG_RC4, CALG_3DES,
                                         KESTRUNE_CALG_TOKEN_BLOCK2, CALG_SHA1, 0};
    // Byte values 250 to 255 take an arbitrary identifier instead of a listed one. The order of
    // these reads decides what each input byte means, so changing it gives saved inputs another
    // meaning; rest() has to come last.
    const uint32_t algId = input.byte() < 250 ? input.pick(kAlgs) : input.u32();
    uint32_t capacity = input.length();
    if (capacity > OutputBuffer::kMaxCapacity) capacity = OutputBuffer::kMaxCapacity;
    const bool nullBlobData = input.byte() == 0xFF;
    Blob source(input.rest());
    // Only the pointer is cleared; the length stays, so the blob may claim bytes it does not have.
    if (nullBlobData) source.blob.data = nullptr;

    DataBlob query{0, nullptr};
    // Judged only after the real import succeeds, because a query has no capacity to fail on.
    const uint32_t queryStatus = TS_ImportSymmetricKey(&source.blob, algId, &query);
    OutputBuffer out(capacity);
    DataBlob key{out.capacity(), out.data()};
    const uint32_t status = TS_ImportSymmetricKey(&source.blob, algId, &key);
    KESTRUNE_FUZZ_CHECK(out.guardIntact(), "TS_ImportSymmetricKey wrote past its capacity");
    if (status != TS_OK) return 0;
    KESTRUNE_FUZZ_CHECK(!nullBlobData, "a blob with no bytes was accepted");
    KESTRUNE_FUZZ_CHECK(source.blob.length >= kHeader, "a blob shorter than its header was accepted");
    // Cannot wrap, since the check above ensures at least 12 bytes; a blob of exactly 12 gives an
    // empty key.
    const uint32_t keyLength = source.blob.length - kHeader;
    KESTRUNE_FUZZ_CHECK(queryStatus == TS_OK && query.length == keyLength,
                        "the import's size query disagrees with the import");
    KESTRUNE_FUZZ_CHECK(key.length == keyLength && keyLength <= capacity, "an import wrote the wrong length");
    KESTRUNE_FUZZ_CHECK(keyLength == 0 || std::memcmp(out.data(), source.storage.get() + kHeader, keyLength) == 0,
                        "an imported key differs from the blob's bytes");
    roundTrip(out.data(), keyLength, algId);
    return 0;
}
