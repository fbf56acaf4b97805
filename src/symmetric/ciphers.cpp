// Symmetric encryption and decryption on the token. The library does no
// cipher arithmetic: it picks the device's cipher selector and zero IV for
// the algorithm, and runs one init and one update or final step per call.
#include "symmetric/secret_key.h"
#include "symmetric/symmetric.h"

#include "call/call.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

namespace kestrune::symmetric {

namespace {

constexpr uint32_t kTripleDesKey2 = 16;
constexpr uint32_t kTripleDesKey3 = 24;
constexpr uint32_t kBlock2KeyLength = 16;  // the second token block cipher always takes 16 key bytes

// Zero IVs, long enough for every block cipher here; never written.
constexpr std::array<uint8_t, 16> kZeroIv{};

struct CipherSetup {
    uint32_t selector;
    bool hasIv;
    uint32_t keyLength;  // what the key record says
};

// The selector and IV of an algorithm and key length, or the status that
// refuses them.
struct Lookup {
    std::optional<CipherSetup> setup;
    uint32_t status;
};

Lookup lookUp(uint32_t algId, uint32_t keyLength) {
    switch (algId) {
    case KESTRUNE_CALG_TOKEN_BLOCK:
        if (keyLength > kMaxKeyBytes) return {std::nullopt, TS_E_BAD_LENGTH};
        return {CipherSetup{KSV_CIPHER_AES, true, keyLength}, TS_OK};
    case CALG_3DES:
        if (keyLength == kTripleDesKey2) return {CipherSetup{KSV_CIPHER_3DES_2KEY, true, keyLength}, TS_OK};
        if (keyLength == kTripleDesKey3) return {CipherSetup{KSV_CIPHER_3DES_3KEY, true, keyLength}, TS_OK};
        return {std::nullopt, TS_E_BAD_LENGTH};
    case KESTRUNE_CALG_TOKEN_BLOCK2:
        // Fewer than 16 bytes would leave the record's key partly undefined.
        if (keyLength < kBlock2KeyLength || keyLength > kMaxKeyBytes) return {std::nullopt, TS_E_BAD_LENGTH};
        return {CipherSetup{KSV_CIPHER_BLOCK2, true, kBlock2KeyLength}, TS_OK};
    case CALG_RC4:
        if (keyLength > kMaxKeyBytes) return {std::nullopt, TS_E_BAD_LENGTH};
        return {CipherSetup{KSV_CIPHER_RC4, false, keyLength}, TS_OK};
    default:
        return {std::nullopt, TS_E_INVALID_PARAM};
    }
}

// The 40-byte context memory that the device sets up. It is allocated with
// calloc so that a caller who received its address through a holder can
// release it with free().
struct FreeDeleter {
    void operator()(void *memory) const { std::free(memory); }
};
using ContextMemory = std::unique_ptr<void, FreeDeleter>;

ContextMemory newContext() {
    ContextMemory context(std::calloc(1, KSV_CIPHER_CONTEXT_SIZE));
    if (!context) throw std::bad_alloc();
    return context;
}

// A holder with a buffer must take a whole address: a cut one would point
// somewhere else.
bool holderTooSmall(const DataBlob *holder) {
    return holder && holder->data && holder->length < sizeof(void *);
}

// A holder without a buffer receives the context as its data pointer, and
// its length becomes 0: handed to a later call unchanged, it is refused as a
// holder too small for an address, instead of the new address being written
// into the old context, which its owner may have freed by then.
void handBack(DataBlob &holder, void *context) {
    if (!holder.data) {
        holder.data = static_cast<uint8_t *>(context);
        holder.length = 0;
        return;
    }
    std::memcpy(holder.data, &context, sizeof context);
    holder.length = sizeof context;
}

}  // namespace

uint32_t symmetricCipher(bool encrypt, const DataBlob *key, DataBlob *contextHolder, uint32_t final,
                         const uint8_t *input, uint32_t inputLength, uint8_t *output, uint32_t *outputLength,
                         uint32_t algId) {
    if (!key) return TS_E_INVALID_PARAM;
    if (!key->data) return TS_E_BUFFER_TOO_SMALL;
    const Lookup found = lookUp(algId, key->length);
    if (!found.setup) return found.status;
    if (holderTooSmall(contextHolder)) return TS_E_BUFFER_TOO_SMALL;
    const CipherSetup &setup = *found.setup;
    const DeviceSecretKey secret(key->data, key->length, setup.keyLength);

    // Outlives the connection, so that a context no holder carries is freed
    // only after the disconnect: the device may use it until then.
    ContextMemory memory;
    return call::withConnection([&](const call::Connection &connection) {
        // Every call starts a new operation with a new context and the zero IV.
        memory = newContext();
        void *context = memory.get();
        const uint32_t direction = encrypt ? KSV_DIRECTION_ENCRYPT : KSV_DIRECTION_DECRYPT;
        if (connection
                .cipherInit(setup.selector, 0, secret.data(), setup.hasIv ? kZeroIv.data() : nullptr, 0, direction,
                            &context)
                .failed())
            return TS_E_CRYPTO_FAILED;

        if (contextHolder) {
            // The caller holds the context's address from now on; the
            // library never takes it back.
            handBack(*contextHolder, memory.get());
            (void)memory.release();
        }
        const call::DeviceStatus status =
            final == 0 ? connection.cipherUpdate(context, input, inputLength, output, outputLength)
                       : connection.cipherFinal(&context, input, inputLength, output, outputLength);
        return status.orFail(TS_E_CRYPTO_FAILED);
    });
}

}  // namespace kestrune::symmetric
