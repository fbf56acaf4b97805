/*
 * Runs both symmetric cipher exports against the in-memory device table and checks what reaches
 * the device and what comes back to the caller. A test constructs a FakeDevice, calls an export,
 * mostly through runCipher, and then reads the call log, where the handle is argument 0. The
 * normal path is connect, init, one update or final step, disconnect. Contexts handed out through
 * a holder belong to the test, which frees them.
 */
#include <kestrune.h>

#include "fake_device.h"
#include "common/endian.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

using kestrune::testing::Call;
using kestrune::testing::FakeDevice;
using Bytes = std::vector<uint8_t>;
using Ops = std::vector<std::string>;
using CipherExport = uint32_t(KESTRUNE_CALL *)(const DataBlob *, DataBlob *, uint32_t, const uint8_t *, uint32_t, uint8_t *,
                                  uint32_t *, uint32_t, uint32_t);

// Identifiers that the refusal test passes to show that the exports turn them down.
const uint32_t kCalg3des112 = 0x6609, kCalgDes = 0x6601, kCalgRc2 = 0x6602;

// Counts up from 0x30, so even 49 bytes end at 0x60. No byte is zero, which lets the tests tell
// key bytes from the record's zero fill.
Bytes keyOf(size_t size) {
    Bytes key(size);
    std::iota(key.begin(), key.end(), uint8_t{0x30});
    return key;
}

// Needs a logged KSV_CipherInit: its first copied buffer is the key record, and the length field
// is read from its offset there.
uint32_t recordKeyLength(const Call &init) {
    return kestrune::common::loadU32(init.data[0].data() + KSV_SECRET_KEY_LENGTH_OFFSET);
}

struct CipherRun {
    uint32_t status;
    Bytes output;
    uint32_t outputLength;
};

// Sends eight fixed bytes through one call with a 16-byte output buffer. The output starts as
// 0xEE, so bytes the call wrote can be told from untouched ones. With the default null holder, no
// context comes back to the caller.
CipherRun runCipher(CipherExport cipher, const Bytes &keyBytes, uint32_t algId, uint32_t final, DataBlob *holder = nullptr,
              uint32_t ninth = 0) {
    Bytes key = keyBytes;
    DataBlob keyBlob{static_cast<uint32_t>(key.size()), key.data()};
    const Bytes input = {1, 2, 3, 4, 5, 6, 7, 8};
    CipherRun run{0, Bytes(16, 0xEE), 16};
    run.status = cipher(&keyBlob, holder, final, input.data(), static_cast<uint32_t>(input.size()), run.output.data(),
                        &run.outputLength, algId, ninth);
    return run;
}

// Every algorithm row: the selector, the key record, the IV and the
// direction that reach the device, for both exports and both steps.
TEST(SymmetricCipher, PassesTheSelectorKeyRecordAndIvOfEachRow) {
    struct Row {
        uint32_t algId;
        size_t keyLength;
        uint32_t selector;
        uint32_t recordLength;
        size_t ivLength;  // 0: null IV
    };
    // In the second 0x6614 row the key has 24 bytes but the record's length says 16; in the other
    // rows the two lengths agree.
    const Row rows[] = {
        {9, 16, 0x20008, 16, 16},         {9, 32, 0x20008, 32, 16},
        {CALG_3DES, 16, 0x20002, 16, 8},  {CALG_3DES, 24, 0x20004, 24, 8},
        {0x6614, 16, 0x20080, 16, 16},    {0x6614, 24, 0x20080, 16, 16},
        {CALG_RC4, 5, 0x20, 5, 0},        {CALG_RC4, 48, 0x20, 48, 0},
    };
    for (const Row &row : rows) {
        for (auto [cipher, direction] : {std::pair{&TS_SymmetricEncrypt, 1u}, {&TS_SymmetryDecrypt, 0u}}) {
            // 7 shows that a nonzero value other than 1 also selects the final step.
            for (uint32_t final : {0u, 1u, 7u}) {
                SCOPED_TRACE("alg " + std::to_string(row.algId) + " key " + std::to_string(row.keyLength) +
                             " direction " + std::to_string(direction) + " final " + std::to_string(final));
                // Made anew for each combination, so the log holds one call's operations and index
                // 0 below is the right entry. The previous one is already destroyed, as only one
                // may exist.
                FakeDevice device;
                const CipherRun run = runCipher(cipher, keyOf(row.keyLength), row.algId, final);
                ASSERT_EQ(run.status, TS_OK);
                const char *step = final ? "KSV_CipherFinal" : "KSV_CipherUpdate";
                EXPECT_EQ(device.ops(), (Ops{"KSV_Connect", "KSV_CipherInit", step, "KSV_Disconnect"}));
                const Call init = device.callsOf("KSV_CipherInit")[0];
                // Argument 1 is the selector, 4 the IV's address, 6 the direction and 7 the place
                // for the context pointer.
                EXPECT_EQ(init.args[1], row.selector);
                EXPECT_EQ(init.args[2], 0u);
                EXPECT_EQ(init.args[5], 0u);
                EXPECT_EQ(init.args[6], direction);
                EXPECT_NE(init.args[7], 0u) << "the address of the context pointer";
                EXPECT_EQ(recordKeyLength(init), row.recordLength);
                EXPECT_EQ(Bytes(init.data[0].begin(), init.data[0].begin() + static_cast<long>(row.keyLength)),
                          keyOf(row.keyLength))
                    << "every key byte given, whatever keyLength says";
                // The key field is 48 bytes wide and the rest must be zero: a 5-byte RC4 key
                // leaves 43 zero bytes, a 48-byte one none.
                EXPECT_EQ(Bytes(init.data[0].begin() + static_cast<long>(row.keyLength), init.data[0].begin() + 48),
                          Bytes(48 - row.keyLength, 0));
                if (row.ivLength == 0) {
                    EXPECT_EQ(init.args[4], 0u) << "RC4 takes no IV";
                } else {
                    EXPECT_EQ(init.data[1], Bytes(row.ivLength, 0)) << "a zero IV";
                }
                // Arguments 4 to 7 reach the step unchanged: the fake's
                // identity cipher copies the input to the output.
                const Call stepCall = device.callsOf(step)[0];
                EXPECT_EQ(stepCall.args[3], 8u);
                // The length went in as the capacity, 16, and comes back as the bytes written, 8.
                EXPECT_EQ(run.outputLength, 8u);
                EXPECT_EQ(Bytes(run.output.begin(), run.output.begin() + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
                EXPECT_EQ(device.openConnections(), 0);
            }
        }
    }
}

// Both exports get the same bad arguments, encryption with the update step and decryption with the
// final one, and must answer the same status.
TEST(SymmetricCipher, RefusesBadArgumentsInOrderWithoutConnecting) {
    FakeDevice device;
    // As long as the longest length in the table, so that no case describes more bytes than exist.
    Bytes key = keyOf(49);
    uint8_t holderBytes[4] = {};
    DataBlob shortHolder{4, holderBytes};
    struct Case {
        const char *name;
        bool nullKey;
        bool nullKeyData;
        size_t keyLength;
        uint32_t algId;
        DataBlob *holder;
        uint32_t status;
    };
    const Case cases[] = {
        {"null key", true, false, 16, CALG_3DES, nullptr, TS_E_INVALID_PARAM},
        {"null key data", false, true, 16, CALG_3DES, nullptr, TS_E_BUFFER_TOO_SMALL},
        {"null key data before the algorithm", false, true, 16, kCalgDes, nullptr, TS_E_BUFFER_TOO_SMALL},
        {"3DES with 20 bytes", false, false, 20, CALG_3DES, nullptr, TS_E_BAD_LENGTH},
        {"3DES with 8 bytes", false, false, 8, CALG_3DES, nullptr, TS_E_BAD_LENGTH},
        {"3DES-112", false, false, 16, kCalg3des112, nullptr, TS_E_INVALID_PARAM},
        {"DES", false, false, 8, kCalgDes, nullptr, TS_E_INVALID_PARAM},
        {"RC2", false, false, 16, kCalgRc2, nullptr, TS_E_INVALID_PARAM},
        {"token block cipher over 48 bytes", false, false, 49, 9, nullptr, TS_E_BAD_LENGTH},
        {"RC4 over 48 bytes", false, false, 49, CALG_RC4, nullptr, TS_E_BAD_LENGTH},
        {"second block cipher under 16 bytes", false, false, 15, 0x6614, nullptr, TS_E_BAD_LENGTH},
        {"second block cipher over 48 bytes", false, false, 49, 0x6614, nullptr, TS_E_BAD_LENGTH},
        {"holder below pointer width", false, false, 16, CALG_3DES, &shortHolder, TS_E_BUFFER_TOO_SMALL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DataBlob keyBlob{static_cast<uint32_t>(c.keyLength), c.nullKeyData ? nullptr : key.data()};
        uint8_t out[64];
        uint32_t outLength = sizeof out;
        EXPECT_EQ(TS_SymmetricEncrypt(c.nullKey ? nullptr : &keyBlob, c.holder, 0, key.data(), 16, out, &outLength,
                                      c.algId, 0),
                  c.status);
        EXPECT_EQ(TS_SymmetryDecrypt(c.nullKey ? nullptr : &keyBlob, c.holder, 1, key.data(), 16, out, &outLength,
                                     c.algId, 0),
                  c.status);
    }
    // The fake logs connections too, so an empty log proves that the refusals came before
    // KSV_Connect.
    EXPECT_TRUE(device.calls.empty());
    EXPECT_EQ(shortHolder.length, 4u);
}

// Covers both forms of holder: without a buffer, the data pointer itself becomes the context's
// address; with one, the address is written into the buffer.
TEST(SymmetricCipher, HandsTheContextBackThroughAHolder) {
    FakeDevice device;
    // A holder without a buffer gets the context's address as its data pointer.
    DataBlob bare{3, nullptr};
    ASSERT_EQ(runCipher(TS_SymmetricEncrypt, keyOf(16), CALG_3DES, 0, &bare).status, TS_OK);
    ASSERT_NE(bare.data, nullptr);
    EXPECT_EQ(bare.length, 0u) << "no buffer to reuse: a later call refuses it until reset";
    EXPECT_EQ(reinterpret_cast<uint64_t>(bare.data), device.callsOf("KSV_CipherUpdate")[0].args[1]);

    // A holder with a buffer gets the address in its first bytes.
    uint8_t buffer[16];
    // The fill shows that only the pointer's own bytes are written: with 8-byte pointers,
    // buffer[8] must still be 0xEE.
    std::memset(buffer, 0xEE, sizeof buffer);
    DataBlob held{16, buffer};
    ASSERT_EQ(runCipher(TS_SymmetryDecrypt, keyOf(16), CALG_3DES, 1, &held).status, TS_OK);
    void *address = nullptr;
    std::memcpy(&address, buffer, sizeof address);
    EXPECT_EQ(held.length, sizeof(void *));
    EXPECT_EQ(buffer[sizeof(void *)], 0xEE);
    // The first context is not freed until the end of the test; otherwise the allocator could give
    // its address out again and this comparison would mean nothing.
    EXPECT_NE(address, bare.data) << "every call has a context of its own";

    // The final step receives the address of the context pointer, which
    // points at the same context.
    const Call final = device.callsOf("KSV_CipherFinal")[0];
    // The update step above got the context's address itself, whereas the final step gets the
    // address of a variable holding it, so the two numbers must differ.
    EXPECT_NE(final.args[1], reinterpret_cast<uint64_t>(address));
    std::free(bare.data);
    std::free(address);
}

// The loop kestrune.h documents for a holder without a buffer: its data
// pointer is set back to null before each call, and each context freed.
TEST(SymmetricCipher, AHolderWithoutABufferIsReusedAfterAReset) {
    FakeDevice device;
    DataBlob holder{0, nullptr};
    std::vector<uint64_t> contexts;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Without this, the holder would still carry the freed context's address, and its length
        // of 0 would make the next call refuse it.
        holder.data = nullptr;
        ASSERT_EQ(runCipher(TS_SymmetricEncrypt, keyOf(16), 9, 1, &holder).status, TS_OK);
        ASSERT_NE(holder.data, nullptr);
        EXPECT_EQ(holder.length, 0u);
        contexts.push_back(reinterpret_cast<uint64_t>(holder.data));
        std::free(holder.data);
    }
    EXPECT_EQ(device.count("KSV_CipherFinal"), 3u);
}

// Passed again without the reset, the holder points at the old context:
// whatever length the caller gave first, the call refuses it and writes
// nothing into that context, which its owner may have freed.
TEST(SymmetricCipher, AHolderStillPointingAtAContextIsRefused) {
    FakeDevice device;
    // 16 and 40 would be room enough for a pointer, but the first call sets the length to 0, so
    // the second one is refused whatever the start value was.
    for (const uint32_t length : {0u, 16u, 40u}) {
        SCOPED_TRACE(length);
        DataBlob holder{length, nullptr};
        ASSERT_EQ(runCipher(TS_SymmetricEncrypt, keyOf(16), 9, 1, &holder).status, TS_OK);
        uint8_t *first = holder.data;
        ASSERT_NE(first, nullptr);
        // Marks the whole context, so that a write anywhere in it during the refused call shows up
        // below.
        std::memset(first, 0x77, KSV_CIPHER_CONTEXT_SIZE);
        device.clearLog();
        EXPECT_EQ(runCipher(TS_SymmetricEncrypt, keyOf(16), 9, 1, &holder).status, TS_E_BUFFER_TOO_SMALL);
        EXPECT_TRUE(device.calls.empty()) << "refused before connecting";
        EXPECT_EQ(holder.data, first);
        EXPECT_EQ(Bytes(first, first + KSV_CIPHER_CONTEXT_SIZE), Bytes(KSV_CIPHER_CONTEXT_SIZE, 0x77));
        std::free(first);
    }
}

TEST(SymmetricCipher, NothingIsCarriedFromOneCallToTheNext) {
    FakeDevice device;
    // Eight bytes hold exactly one 64-bit pointer, so the length is still 8 after the first call
    // and the second accepts the same holder.
    uint8_t holderBytes[8] = {};
    DataBlob holder{8, holderBytes};
    ASSERT_EQ(runCipher(TS_SymmetricEncrypt, keyOf(24), CALG_3DES, 0, &holder).status, TS_OK);
    void *first = nullptr;
    // The address is copied out because the byte array need not be aligned for a pointer.
    std::memcpy(&first, holderBytes, sizeof first);
    // The second call gets the first context in its holder and the
    // ninth argument changes: neither has an effect on the device calls.
    ASSERT_EQ(runCipher(TS_SymmetricEncrypt, keyOf(24), CALG_3DES, 0, &holder, 0xFFFFFFFFu).status, TS_OK);
    void *second = nullptr;
    std::memcpy(&second, holderBytes, sizeof second);

    const auto inits = device.callsOf("KSV_CipherInit");
    const auto updates = device.callsOf("KSV_CipherUpdate");
    ASSERT_EQ(inits.size(), 2u);
    // Compares the copied bytes, not the pointer arguments, which may differ between calls.
    EXPECT_EQ(inits[0].data, inits[1].data) << "the same key record and IV";
    EXPECT_EQ(inits[0].args[1], inits[1].args[1]);
    EXPECT_EQ(inits[0].args[6], inits[1].args[6]);
    EXPECT_EQ(updates[0].args[1], reinterpret_cast<uint64_t>(first));
    EXPECT_EQ(updates[1].args[1], reinterpret_cast<uint64_t>(second));
    // Both contexts are still allocated here, so different addresses mean separate contexts.
    EXPECT_NE(first, second);
    EXPECT_EQ(device.count("KSV_Connect"), 2u);
    EXPECT_EQ(device.openConnections(), 0);
    std::free(first);
    std::free(second);
}

TEST(SymmetricCipher, DeviceFailuresAreCryptoFailuresAndDisconnect) {
    struct Case {
        const char *failing;
        uint32_t final;
        // Whether the holder has received the context by the time the operation fails.
        bool holderSet;
    };
    // A failed init leaves the holder alone, while a failed update or final step still hands the
    // context over, and the caller has to free it.
    const Case cases[] = {
        {"KSV_CipherInit", 0, false},
        {"KSV_CipherUpdate", 0, true},
        {"KSV_CipherFinal", 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failing);
        FakeDevice device;
        // Without a call number, the injected status answers every later call of that operation.
        device.failOn(c.failing, KSV_E_BAD_DATA);
        // Length 5 tells the outcomes apart: it stays 5 if the holder is untouched and becomes 0
        // once a context is handed over.
        DataBlob holder{5, nullptr};
        EXPECT_EQ(runCipher(TS_SymmetricEncrypt, keyOf(16), 9, c.final, &holder).status, TS_E_CRYPTO_FAILED);
        EXPECT_EQ(device.ops().back(), "KSV_Disconnect");
        EXPECT_EQ(device.openConnections(), 0);
        EXPECT_EQ(holder.data != nullptr, c.holderSet) << "the holder is left untouched when init fails";
        EXPECT_EQ(holder.length, c.holderSet ? 0u : 5u);
        // The pointer is null in the init case, which free accepts.
        std::free(holder.data);
    }
    // The devices of the loop are gone by now, so a new one may be installed.
    FakeDevice device;
    device.failOn("KSV_Connect", 0xE0100999u);
    // A failed connection keeps the device's own status instead of turning into
    // TS_E_CRYPTO_FAILED. No handle was opened, so the log ends without a disconnect.
    EXPECT_EQ(runCipher(TS_SymmetryDecrypt, keyOf(16), CALG_RC4, 0).status, 0xE0100999u);
    EXPECT_EQ(device.ops(), (Ops{"KSV_Connect"}));
}

}  // namespace
