/*
 * Turns a stream of fuzzer bytes into a sequence of calls on the token library's exports and stops
 * at the first misbehaviour: a status of no known kind, a write past an output buffer, or a
 * reported length above the buffer's capacity. A selector byte picks the export, argument builders
 * draw its arguments from the same stream, and their storage lives in per-call deques until the
 * checks after the call have read it. Key records that a successful call returns go into a pool
 * that later calls draw from, so an input can build on its own results. Software keys in that pool
 * are destroyed at the end of the input.
 */
#include "export_driver.h"

#include <kestrune.h>
#include <ksv_api.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace kestrune::fuzz {

// Besides success and the wrong-PIN statuses, this accepts the run from TS_E_INVALID_PARAM to
// TS_E_KEY_SIZE and whatever has 0xE010 in its upper half: 0xE0100005 passes, 0xE0110000 fails the
// mask test. A plain 1 counts only when the caller asks for it, which in this driver is the
// TSCA_GetKeyPairDer case.
bool isKnownStatus(uint32_t status, bool allowOne) {
    if (status == TS_OK) return true;
    if (allowOne && status == 1) return true;
    if (TS_IS_PIN_INCORRECT(status)) return true;
    if (status >= TS_E_INVALID_PARAM && status <= TS_E_KEY_SIZE) return true;
    return (status & 0xFFFF0000u) == 0xE0100000u;
}

namespace {

// Input buffers are never larger than this; outputs are OutputBuffer-capped.
constexpr uint32_t kMaxInput = 4096;

// Bytes the driver hands in, allocated to exactly their size so that a read
// past them is a heap overflow. A zero-length buffer still has an address.
class InputBytes {
public:
    explicit InputBytes(std::vector<uint8_t> bytes)
        : size_(static_cast<uint32_t>(bytes.size())), storage_(new uint8_t[bytes.empty() ? 1 : bytes.size()]) {
        // An empty vector may return a null data(), and memcpy must not get a null pointer even
        // for zero bytes.
        if (!bytes.empty()) std::memcpy(storage_.get(), bytes.data(), bytes.size());
    }
    [[nodiscard]] uint8_t *data() const { return storage_.get(); }
    [[nodiscard]] uint32_t size() const { return size_; }

private:
    uint32_t size_;
    std::unique_ptr<uint8_t[]> storage_;
};

// Text handed in: NUL-terminated, allocated to exactly its size.
class InputText {
public:
    // The extra byte is the terminator. Text with a zero byte inside is copied whole, but the
    // callee sees it end at that byte.
    explicit InputText(const std::string &text) : storage_(new char[text.size() + 1]) {
        std::memcpy(storage_.get(), text.c_str(), text.size() + 1);
    }
    [[nodiscard]] const char *c_str() const { return storage_.get(); }

private:
    std::unique_ptr<char[]> storage_;
};

// Runs one input. The record pool, the budgets and the last export's name and status last for the
// whole input; argument storage, watch lists and the two length flags last for one call and are
// reset by verifyCall. The input and the options are held by reference and must outlive the
// driver.
class Driver {
public:
    Driver(FuzzInput &input, const DriverOptions &options) : in_(input), options_(options) {}

    // Ends at the call limit or when the input runs dry. verifyCall has to follow callOne
    // directly, since it reads that call's storage and then clears it; the hook therefore runs
    // with the arguments already gone. A selector whose budget is spent makes no call, so the hook
    // then gets the previous export's name again.
    void run() {
        for (uint32_t call = 0; call < options_.maxCalls && !in_.empty(); ++call) {
            callOne(in_.byte());
            verifyCall();
            if (options_.afterEachCall) options_.afterEachCall(lastExport_);
        }
        dropSoftKeys();
    }

private:
    // ---- Arguments --------------------------------------------------------

    uint32_t number() {
        // Small counts and the two extremes, the largest signed and the largest unsigned 32-bit
        // value, where length arithmetic tends to wrap.
        static constexpr uint32_t kSmall[] = {0, 1, 2, 3, 4, 5, 9, 10, 0x7FFFFFFFu, 0xFFFFFFFFu};
        return in_.flag() ? in_.pick(kSmall) : in_.u32();
    }

    // Several numbers read in order: the order in which a compiler evaluates
    // call arguments is unspecified, and an input must replay the same calls
    // in every build.
    template <size_t N>
    using Numbers = std::array<uint32_t, N>;
    template <size_t N>
    Numbers<N> numbers() {
        Numbers<N> out{};
        for (uint32_t &value : out) value = number();
        return out;
    }

    // A byte below 240, that is 240 of 256 values, picks from the table and the other 16 take a
    // raw number. AT_SIGNATURE is listed twice to weigh it more.
    uint32_t keySpec() {
        static constexpr uint32_t kSpecs[] = {AT_KEYEXCHANGE, AT_SIGNATURE, AT_SIGNATURE, 0, 3};
        return in_.byte() < 240 ? in_.pick(kSpecs) : in_.u32();
    }

    // The valid categories are 0 to 3, and 4 is the first value past them. The ends 0 and 3 appear
    // twice.
    uint32_t category() {
        static constexpr uint32_t kCategories[] = {0, 1, 2, 3, 0, 3, 4, 0xFFFFFFFFu};
        return in_.pick(kCategories);
    }

    // The same 240 of 256 split as in keySpec: mostly listed algorithms, so that calls get past
    // the algorithm check, and now and then an arbitrary number.
    uint32_t algId() {
        static constexpr uint32_t kAlgs[] = {CALG_MD5,      CALG_SHA1,  CALG_RSA_SIGN,
                                             CALG_RSA_KEYX, CALG_3DES,  CALG_RC4,
                                             KESTRUNE_CALG_TOKEN_BLOCK, KESTRUNE_CALG_TOKEN_BLOCK2, 0};
        return in_.byte() < 240 ? in_.pick(kAlgs) : in_.u32();
    }

    uint32_t propertyId() {
        static constexpr uint32_t kProps[] = {KP_PADDING, KP_MODE,   KP_PERMISSIONS, KP_ALGID,
                                              KP_BLOCKLEN, KP_KEYLEN, 0,              1,
                                              2,           5,         10};
        return in_.pick(kProps);
    }

    // Container names and labels: a few fixed ones, so that calls meet again,
    // and fuzzer text (up to 70 bytes, past the 63-byte label limit).
    const char *name() {
        static const std::string kLong63(63, 'L');
        static const std::string kLong64(64, 'L');
        // Of the eight choices, 0 gives a null pointer, 1 to 5 give fixed names, and 6 and 7 both
        // reach the default and read fuzzer text.
        const uint8_t choice = in_.byte() % 8;
        switch (choice) {
        case 0: return nullptr;
        case 1: return keep("alpha");
        case 2: return keep("cert");
        case 3: return keep("");
        case 4: return keep(kLong63);
        case 5: return keep(kLong64);
        default: return keep(in_.text(70));
        }
    }

    // "123456" takes two of the six cases, so that a PIN set by one call has a fair chance of
    // being presented by a later one. The pointer may be null and otherwise lives until
    // verifyCall.
    const char *pin() {
        switch (in_.byte() % 6) {
        case 0: return nullptr;
        case 1:
        case 2: return keep("123456");
        case 3: return keep("654321");
        case 4: return keep(std::string(17, '7'));
        default: return keep(in_.text(20));
        }
    }

    // Copies the text into per-call storage. The pointer is valid until verifyCall clears texts_,
    // so it must not be kept for a later call.
    const char *keep(const std::string &text) {
        texts_.emplace_back(text);
        return texts_.back().c_str();
    }

    // A wanted length above max is cut to max. The size the export is told comes from the bytes
    // really read, not from the wanted length.
    InputBytes &bytesIn(uint32_t max = kMaxInput) {
        const uint32_t wanted = in_.length();
        inputs_.emplace_back(in_.bytes(wanted < max ? wanted : max));
        return inputs_.back();
    }

    // The reference stays valid while more buffers are added for the same call, because a deque
    // does not move its elements when it grows at the end.
    OutputBuffer &bufferOut() {
        uint32_t capacity = in_.length();
        if (capacity > OutputBuffer::kMaxCapacity) capacity = OutputBuffer::kMaxCapacity;
        outputs_.emplace_back(capacity);
        return outputs_.back();
    }

    // An input DataBlob: null, a null data pointer, a record from the pool,
    // or fuzzer bytes whose length field is their true size.
    const DataBlob *blobIn() {
        DataBlob &blob = blobs_.emplace_back();
        switch (in_.byte() % 8) {
        case 0: return nullptr;
        // The length is arbitrary here, so an export that trusts it without looking at the pointer
        // would read from null.
        case 1: blob = DataBlob{in_.length(), nullptr}; return &blob;
        case 2:
        case 3:
            // While the pool is empty, cases 2 and 3 fall through to fuzzer bytes. With records in
            // it the eight cases split into one null, one null data pointer, two records and four
            // byte strings.
            if (!records_.empty()) {
                // The export gets a copy in its own heap block. A call that rewrites the record,
                // such as TS_DestroyKey, leaves the pool entry unchanged, so later calls can also
                // present a key that is already destroyed.
                const KeyRecord record = records_[in_.below(static_cast<uint32_t>(records_.size()))];
                std::vector<uint8_t> bytes(sizeof record);
                std::memcpy(bytes.data(), &record, sizeof record);
                inputs_.emplace_back(std::move(bytes));
                blob = DataBlob{KESTRUNE_KEY_RECORD_SIZE, inputs_.back().data()};
                return &blob;
            }
            [[fallthrough]];
        default: {
            InputBytes &bytes = bytesIn();
            blob = DataBlob{bytes.size(), bytes.data()};
            return &blob;
        }
        }
    }

    // A key record DataBlob that an export reads and may rewrite (DestroyKey).
    DataBlob *recordInOut() { return const_cast<DataBlob *>(blobIn()); }

    // An output DataBlob: null, a size query, or a real buffer.
    DataBlob *blobOut() {
        DataBlob &blob = blobs_.emplace_back();
        switch (in_.byte() % 6) {
        case 0: return nullptr;
        case 1:
            // Tells verifyCall and harvest that the lengths of this call are answers to a size
            // query and say nothing about bytes written.
            sizeQuery_ = true;
            blob = DataBlob{in_.length(), nullptr};
            return &blob;
        case 2: {
            // A buffer of exactly one key record, so that calls returning a key succeed often
            // enough to feed the pool. A length drawn from the input would seldom match.
            outputs_.emplace_back(KESTRUNE_KEY_RECORD_SIZE);
            blob = DataBlob{KESTRUNE_KEY_RECORD_SIZE, outputs_.back().data()};
            watch(blob, outputs_.back());
            return &blob;
        }
        default: {
            OutputBuffer &buffer = bufferOut();
            blob = DataBlob{buffer.capacity(), buffer.data()};
            watch(blob, buffer);
            return &blob;
        }
        }
    }

    // A u32 length by reference with a buffer of that capacity (or null).
    struct SizedOut {
        uint8_t *data = nullptr;
        uint32_t *length = nullptr;
    };
    SizedOut sizedOut() {
        SizedOut out;
        // For a size query this drawn value goes to the export as it is; when there is a buffer it
        // is replaced below by the true capacity.
        uint32_t &length = lengths_.emplace_back(in_.length());
        const uint8_t choice = in_.byte() % 5;
        if (choice == 0) return out;  // null length pointer
        out.length = &length;
        if (choice == 1) {
            sizeQuery_ = true;
            return out;
        }
        OutputBuffer &buffer = bufferOut();
        length = buffer.capacity();
        out.data = buffer.data();
        // The capacity is stored apart from the length because the export overwrites the length
        // through its pointer. verifyCall compares the two afterwards.
        sizedWatch_.push_back({&length, buffer.capacity()});
        return out;
    }

    // Keeps the address of the blob, not a copy, so that verifyCall sees the length as the export
    // left it. The blob must therefore be an element of blobs_, whose addresses stay stable during
    // the call.
    void watch(const DataBlob &blob, const OutputBuffer &buffer) { blobWatch_.push_back({&blob, buffer.capacity()}); }

    // ---- Checks -----------------------------------------------------------

    // Stops the run naming the export and its status.
    [[noreturn]] void failCall(const char *what) const {
        // The status is printed in decimal: 0xE0100001 appears as 3759144961. fail must not
        // return, since this function is declared noreturn.
        const std::string message = std::string(lastExport_) + ": " + what + " (status " +
                                    std::to_string(lastStatus_) + ")";
        fail(message.c_str());
    }

    // The status is stored before it is judged, because failCall prints it and harvest and
    // verifyCall later decide by it.
    void check(uint32_t status, bool allowOne = false) {
        lastStatus_ = status;
        if (!isKnownStatus(status, allowOne)) failCall("a status of no known kind");
    }

    // Guard bytes are checked whatever the status, since a failing call must not overrun a buffer
    // either. Lengths are compared only after TS_OK, because a failing call may report the size it
    // needs instead.
    void verifyCall() {
        for (const OutputBuffer &buffer : outputs_)
            if (!buffer.guardIntact()) failCall("wrote past the capacity it was given");
        // A call with a size query among its outputs answers lengths in all of
        // them (a key pair's two records, for one), so they are no byte counts.
        if (lastStatus_ == TS_OK && lengthsAreByteCounts_ && !sizeQuery_) {
            // With a capacity of 100, a reported length of 148 stops the run even if the guard is
            // intact, since a caller would then read 48 bytes past its buffer.
            for (const auto &[blob, capacity] : blobWatch_)
                if (blob->data != nullptr && blob->length > capacity)
                    failCall("reported more bytes than the buffer holds");
            for (const auto &[length, capacity] : sizedWatch_)
                if (*length > capacity) failCall("reported more bytes than the buffer holds");
        }
        // From here on the pointers given to the export are dead. The watch lists point into
        // blobs_ and lengths_, so they have to be emptied in the same step.
        texts_.clear();
        inputs_.clear();
        outputs_.clear();
        blobs_.clear();
        lengths_.clear();
        blobWatch_.clear();
        sizedWatch_.clear();
        // Without this reset, one size query or one element count would switch off the length
        // check for the rest of the input.
        lengthsAreByteCounts_ = true;
        sizeQuery_ = false;
    }

    // Keeps the records a successful call wrote, for later calls.
    void harvest(const DataBlob *blob) {
        // Has to be called after check, which sets lastStatus_, and before verifyCall, which frees
        // the buffer.
        if (lastStatus_ != TS_OK || sizeQuery_ || blob == nullptr || blob->data == nullptr) return;
        if (blob->length != KESTRUNE_KEY_RECORD_SIZE) return;
        // Only a record that the buffer really holds.
        bool fits = false;
        // Looks up the capacity the buffer really has. If an export claims a full record in a
        // 10-byte buffer, the copy below would read past it; the record is refused here and
        // verifyCall then reports the call.
        for (const auto &[watched, capacity] : blobWatch_)
            if (watched == blob && capacity >= KESTRUNE_KEY_RECORD_SIZE) fits = true;
        if (!fits) return;
        KeyRecord record;
        std::memcpy(&record, blob->data, sizeof record);
        // The pool holds the first 16 records of an input; further ones are not added.
        if (records_.size() < 16) records_.push_back(record);
    }

    // Software keys live in a process-wide table; drop the ones this input
    // made so that a long run does not grow it without end.
    void dropSoftKeys() {
        for (const KeyRecord &record : records_) {
            // Skips keys that live on the device and records without a software handle, since
            // neither has an entry in the software key table.
            if (record.onDevice != 0 || record.softKeyHandle == 0) continue;
            // TS_DestroyKey may rewrite the record it is given, so it works on a copy and not on
            // the element the loop is reading.
            KeyRecord copy = record;
            DataBlob blob{KESTRUNE_KEY_RECORD_SIZE, reinterpret_cast<uint8_t *>(&copy)};
            // A key may be in the pool twice or be destroyed already. An error is fine here as
            // long as its status is of a known kind.
            check(TS_DestroyKey(&blob));
        }
        records_.clear();
    }

    // Limits the PIN operations of one input. The callers ask before they read any argument, so
    // once the budget is spent the bytes that would have been arguments are read as the next
    // selectors.
    bool mayHashPin() {
        if (pinCalls_ >= options_.maxPinCalls) return false;
        ++pinCalls_;
        return true;
    }

    // The same kind of budget for the two exports that generate RSA key pairs, TS_GenAsymmetricKey
    // and TSCA_GetKeyPairDer. The attempt is counted even if the export then rejects its
    // arguments.
    bool mayGenerateKey() {
        if (keyGenerations_ >= options_.maxKeyGenerations) return false;
        ++keyGenerations_;
        return true;
    }

    // A context handed back through a holder belongs to the caller, who
    // releases it with free(): through the holder's data pointer, or from
    // the address written into the holder's buffer.
    static void releaseContext(DataBlob *holder, bool tookAddress, uint8_t *buffer) {
        if (holder == nullptr) return;
        if (tookAddress) {
            // free accepts null, so a call that stored no context needs no separate case.
            std::free(holder->data);
            holder->data = nullptr;
            return;
        }
        // A context address fills exactly one pointer, 8 bytes on a 64-bit platform; with another
        // length the buffer is not taken to hold one.
        if (buffer == nullptr || holder->length != sizeof(void *)) return;
        // The length alone does not prove that an address was written, as a buffer of pointer size
        // has that length before the call too. Bytes that still equal the fill pattern mean
        // nothing was stored, and freeing them as a pointer would crash.
        static const std::vector<uint8_t> kUntouched(sizeof(void *), OutputBuffer::kFill);
        if (std::memcmp(buffer, kUntouched.data(), sizeof(void *)) == 0) return;
        void *context = nullptr;
        std::memcpy(&context, buffer, sizeof context);
        std::free(context);
    }

    void callOne(uint8_t selector);
    void callAdministration(uint8_t selector);
    void callContainersAndKeys(uint8_t selector);
    void callRsa(uint8_t selector);
    void callProperties(uint8_t selector);
    void callSymmetric(uint8_t selector);
    void callDigests(uint8_t selector);
    void callFiles(uint8_t selector);

    FuzzInput &in_;
    const DriverOptions &options_;
    std::vector<KeyRecord> records_;
    uint32_t keyGenerations_ = 0;
    uint32_t pinCalls_ = 0;
    // Points to a string literal made by the call macro, so it needs no owner and stays valid
    // between calls.
    const char *lastExport_ = "";
    uint32_t lastStatus_ = 0;
    // False for exports whose length counts elements, such as algorithm identifiers or labels, and
    // must not be compared with a capacity in bytes.
    bool lengthsAreByteCounts_ = true;
    bool sizeQuery_ = false;

    // Per-call storage; deques keep addresses stable while growing.
    std::deque<InputText> texts_;
    std::deque<InputBytes> inputs_;
    std::deque<OutputBuffer> outputs_;
    std::deque<DataBlob> blobs_;
    std::deque<uint32_t> lengths_;
    // Pairs of a blob or length and the capacity it was given; the pointers refer to elements of
    // blobs_ and lengths_.
    std::vector<std::pair<const DataBlob *, uint32_t>> blobWatch_;
    std::vector<std::pair<const uint32_t *, uint32_t>> sizedWatch_;
};

}  // namespace
}  // namespace kestrune::fuzz

namespace kestrune::fuzz {
namespace {

// The comma operator stores the export's name first, then evaluates the arguments and makes the
// call, whose status is the value. At most one argument may read the input inside the parentheses;
// a second one would be read in an unspecified order, so the others are drawn into locals
// beforehand.
#define KESTRUNE_FUZZ_CALL(name, ...) \
    (lastExport_ = #name, name(__VA_ARGS__))

// Selectors 0 to 39 name the exports in the order of the groups below.
void Driver::callOne(uint8_t selector) {
    // Selector 95 gives slot 15, which is TS_ImportPublicKey in the container and key group. Since
    // 256 is 6 times 40 plus 16, slots 0 to 15 have seven selector values and the others six. A
    // new export needs a new modulus here and in each group.
    const uint8_t slot = selector % 40;
    if (slot <= 10)
        callAdministration(selector);
    else if (slot <= 19)
        callContainersAndKeys(selector);
    else if (slot <= 24)
        callRsa(selector);
    else if (slot <= 27)
        callProperties(selector);
    else if (slot <= 33)
        callSymmetric(selector);
    else if (slot <= 35)
        callDigests(selector);
    else
        callFiles(selector);
}

void Driver::callAdministration(uint8_t selector) {
    switch (selector % 40) {
    case 0: {
        if (!mayHashPin()) break;
        const uint32_t a = in_.flag() ? 1 : number();
        const uint32_t b = in_.flag() ? 1 : number();
        check(KESTRUNE_FUZZ_CALL(TSCA_Format, a, b));
        break;
    }
    case 1: {
        if (!mayHashPin()) break;
        const uint32_t type = in_.flag() ? KESTRUNE_PIN_USER : number();
        const char *p = pin();
        check(KESTRUNE_FUZZ_CALL(TSCA_Login, type, p));
        break;
    }
    case 2: check(KESTRUNE_FUZZ_CALL(TSCA_Logout)); break;
    case 3: {
        if (!mayHashPin()) break;
        const uint32_t type = in_.flag() ? KESTRUNE_PIN_USER : number();
        const char *p = pin();
        check(KESTRUNE_FUZZ_CALL(TSCA_SetPin, type, p));
        break;
    }
    case 4: {
        if (!mayHashPin()) break;
        if (in_.flag()) {
            // A null pointer together with a nonzero length, which the other branch cannot
            // produce.
            check(KESTRUNE_FUZZ_CALL(TSCA_UnLock, nullptr, in_.length()));
        } else {
            // These bytes have no terminator, so reading them as a C string instead of by the
            // length runs off the block.
            InputBytes &bytes = bytesIn(32);
            check(KESTRUNE_FUZZ_CALL(TSCA_UnLock, reinterpret_cast<const char *>(bytes.data()), bytes.size()));
        }
        break;
    }
    case 5: {
        if (!mayHashPin()) break;
        const DataBlob *oldPin = blobIn();
        const DataBlob *newPin = blobIn();
        const uint32_t reserved1 = number();
        const uint32_t reserved2 = number();
        check(KESTRUNE_FUZZ_CALL(TS_SetPVKEnabelData, reserved1, oldPin, newPin, reserved2));
        break;
    }
    case 6: {
        const Numbers<3> n = numbers<3>();
        check(KESTRUNE_FUZZ_CALL(TS_EnablePVK, n[0], n[1], n[2]));
        break;
    }
    case 7: check(KESTRUNE_FUZZ_CALL(TS_DisabelPVK, number())); break;
    case 8: check(KESTRUNE_FUZZ_CALL(TS_IsPVKEnabeled)); break;
    case 9: {
        const uint32_t kind = in_.flag() ? in_.byte() % 6 : number();
        // Taken from lengths_ to have an address that lives through the call. It receives a status
        // value, not a length, and so is not put on a watch list.
        uint32_t &value = lengths_.emplace_back(0);
        check(KESTRUNE_FUZZ_CALL(TSCA_GetDeviceStatus, kind, in_.flag() ? &value : nullptr));
        break;
    }
    case 10: check(KESTRUNE_FUZZ_CALL(TS_GenRandom, blobOut())); break;
    default: break;
    }
}

void Driver::callContainersAndKeys(uint8_t selector) {
    switch (selector % 40) {
    case 11: check(KESTRUNE_FUZZ_CALL(TS_CreateContainer, name())); break;
    case 12: {
        const char *n = name();
        // A braced list is evaluated from left to right, unlike function arguments, so the four
        // reads keep their order in every build.
        DataBlob *out[4] = {blobOut(), blobOut(), blobOut(), blobOut()};
        check(KESTRUNE_FUZZ_CALL(TS_FindContainerAndKeypair, n, out[0], out[1], out[2], out[3]));
        for (DataBlob *blob : out) harvest(blob);
        break;
    }
    case 13: check(KESTRUNE_FUZZ_CALL(TS_DestroyContainer, name())); break;
    case 14: {
        if (!mayGenerateKey()) break;
        const char *n = name();
        DataBlob *pub = blobOut();
        DataBlob *pri = blobOut();
        const uint32_t bits = in_.flag() ? KSV_RSA_BITS : number();
        const uint32_t reserved = number();
        const uint32_t spec = keySpec();
        check(KESTRUNE_FUZZ_CALL(TS_GenAsymmetricKey, n, pub, pri, bits, reserved, spec));
        harvest(pub);
        harvest(pri);
        break;
    }
    case 15: {
        const DataBlob *blob = blobIn();
        const uint32_t spec = keySpec();
        DataBlob *pub = blobOut();
        check(KESTRUNE_FUZZ_CALL(TS_ImportPublicKey, blob, spec, pub));
        harvest(pub);
        break;
    }
    case 16: {
        const char *n = name();
        const DataBlob *blob = blobIn();
        const uint32_t spec = keySpec();
        DataBlob *pub = blobOut();
        DataBlob *pri = blobOut();
        check(KESTRUNE_FUZZ_CALL(TS_ImportPrivateKey, n, blob, spec, pub, pri));
        harvest(pub);
        harvest(pri);
        break;
    }
    case 17: {
        const DataBlob *record = blobIn();
        // The output is a public key blob and not a key record, so it is not offered to harvest.
        check(KESTRUNE_FUZZ_CALL(TS_ExportPublicKey, record, blobOut()));
        break;
    }
    case 18: {
        const Numbers<4> n = numbers<4>();
        check(KESTRUNE_FUZZ_CALL(TS_ExportPrivateKey, n[0], n[1], n[2], n[3]));
        break;
    }
    case 19: check(KESTRUNE_FUZZ_CALL(TS_DestroyKey, recordInOut())); break;
    default: break;
    }
}

void Driver::callRsa(uint8_t selector) {
    switch (selector % 40) {
    case 20:
    case 21: {
        const DataBlob *key = blobIn();
        const SizedOut out = sizedOut();
        // Up to 512 bytes, four times the 128-byte RSA block, so that inputs shorter, equal and
        // longer than a block all occur.
        InputBytes &input = bytesIn(512);
        const uint32_t alg = algId();
        const Numbers<2> r = numbers<2>();
        // Both slots draw the same arguments in the same order and differ only in the export
        // called.
        if (selector % 40 == 20)
            check(KESTRUNE_FUZZ_CALL(TS_AsymmetricEncrypt, key, r[0], r[1], out.data, out.length, input.data(),
                                     input.size(), alg));
        else
            check(KESTRUNE_FUZZ_CALL(TS_AsymmetricDecrypt, key, r[0], r[1], out.data, out.length, input.data(),
                                     input.size(), alg));
        break;
    }
    case 22: {
        const DataBlob *key = blobIn();
        InputBytes &input = bytesIn(512);
        const SizedOut out = sizedOut();
        check(KESTRUNE_FUZZ_CALL(TS_AsymmetricSignData, key, input.data(), input.size(), out.data, out.length,
                                 algId()));
        break;
    }
    case 23: {
        const DataBlob *key = blobIn();
        const SizedOut out = sizedOut();
        InputBytes &signature = bytesIn(512);
        check(KESTRUNE_FUZZ_CALL(TS_AsymmetricVerifySign, key, out.data, out.length, signature.data(),
                                 signature.size(), algId()));
        break;
    }
    case 24: {
        if (!mayGenerateKey()) break;
        const uint32_t bits = in_.flag() ? KSV_RSA_BITS : number();
        DataBlob *pub = blobOut();
        DataBlob *pri = blobOut();
        // The one call for which a status of 1 is accepted. Its outputs are not harvested.
        check(KESTRUNE_FUZZ_CALL(TSCA_GetKeyPairDer, bits, pub, pri), true);
        break;
    }
    default: break;
    }
}

void Driver::callProperties(uint8_t selector) {
    switch (selector % 40) {
    case 25: {
        // The capacity of the identifier array counts elements.
        uint32_t &count = lengths_.emplace_back(in_.byte() % 10);
        // Choice 0 passes neither array nor count, 1 only the count, and 2 both.
        const uint8_t choice = in_.byte() % 3;
        uint32_t *ids = nullptr;
        if (choice == 2) {
            // Four bytes for each identifier: a count of 9, the largest drawn, gives 36 bytes.
            // Nothing is put on a watch list, so an overrun shows in the guard bytes.
            outputs_.emplace_back(count * 4);
            ids = reinterpret_cast<uint32_t *>(outputs_.back().data());
        }
        lengthsAreByteCounts_ = false;
        check(KESTRUNE_FUZZ_CALL(TS_GetSupportedAlgId, ids, choice == 0 ? nullptr : &count));
        break;
    }
    case 26: {
        const DataBlob *key = blobIn();
        const uint32_t property = propertyId();
        const SizedOut out = sizedOut();
        check(KESTRUNE_FUZZ_CALL(TS_GetKeyProperty, key, property, out.data, out.length));
        break;
    }
    case 27: {
        const uint32_t alg = algId();
        const uint32_t property = propertyId();
        const SizedOut out = sizedOut();
        check(KESTRUNE_FUZZ_CALL(TS_GetKeyPropertyEx, alg, property, out.data, out.length));
        break;
    }
    default: break;
    }
}

void Driver::callDigests(uint8_t selector) {
    switch (selector % 40) {
    case 34: {
        const SizedOut out = sizedOut();
        InputBytes &data = bytesIn();
        check(KESTRUNE_FUZZ_CALL(TS_Digest, out.data, out.length, data.data(), data.size(), algId()));
        break;
    }
    case 35: {
        const Numbers<7> n = numbers<7>();
        check(KESTRUNE_FUZZ_CALL(TS_DigestEx, n[0], n[1], n[2], n[3], n[4], n[5], n[6]));
        break;
    }
    default: break;
    }
}

void Driver::callSymmetric(uint8_t selector) {
    switch (selector % 40) {
    case 28: {
        DataBlob *key = blobOut();
        const uint32_t reserved = number();
        const uint32_t keyLength = in_.length();
        check(KESTRUNE_FUZZ_CALL(TS_GenSymmetricKey, reserved, key, keyLength));
        break;
    }
    case 29: {
        const DataBlob *blob = blobIn();
        const uint32_t alg = algId();
        check(KESTRUNE_FUZZ_CALL(TS_ImportSymmetricKey, blob, alg, blobOut()));
        break;
    }
    case 30: {
        const DataBlob *key = blobIn();
        const DataBlob *wrapping = in_.flag() ? nullptr : blobIn();
        DataBlob *blob = blobOut();
        check(KESTRUNE_FUZZ_CALL(TS_ExportSymmetricKey, key, wrapping, blob, algId()));
        break;
    }
    case 31:
    case 32:
    case 33: {
        const DataBlob *key = blobIn();
        // A holder with a null data pointer receives the context's address;
        // a holder with a buffer receives it in its first bytes.
        DataBlob *holder = blobOut();
        const uint32_t final = in_.flag() ? 1 : number();
        InputBytes &input = bytesIn(1024);
        const SizedOut out = sizedOut();
        const uint32_t alg = algId();
        // Slots 31 and 32 both encrypt, and 33 decrypts.
        const bool encrypt = selector % 40 != 33;
        // Must be noted before the call: once the export has stored a context address in the
        // holder, its data pointer no longer tells whether the driver supplied a buffer.
        const bool holderTakesAddress = holder != nullptr && holder->data == nullptr;
        uint8_t *const holderBuffer = holder != nullptr ? holder->data : nullptr;
        if (holderTakesAddress) {
            // The context address replaces the null pointer; it is not ours.
            blobWatch_.clear();
        }
        if (encrypt)
            check(KESTRUNE_FUZZ_CALL(TS_SymmetricEncrypt, key, holder, final, input.data(), input.size(), out.data,
                                     out.length, alg, number()));
        else
            check(KESTRUNE_FUZZ_CALL(TS_SymmetryDecrypt, key, holder, final, input.data(), input.size(), out.data,
                                     out.length, alg, number()));
        // Has to come before verifyCall, which destroys the holder and the buffer that carry the
        // only copy of the address.
        releaseContext(holder, holderTakesAddress, holderBuffer);
        break;
    }
    default: break;
    }
}

void Driver::callFiles(uint8_t selector) {
    switch (selector % 40) {
    case 36: {
        const char *label = name();
        const uint32_t cat = category();
        // One time in eight the data pointer is null while the length is arbitrary.
        if (in_.byte() % 8 == 0) {
            check(KESTRUNE_FUZZ_CALL(TSCA_ImportFile, label, cat, nullptr, in_.length()));
        } else {
            InputBytes &data = bytesIn();
            check(KESTRUNE_FUZZ_CALL(TSCA_ImportFile, label, cat, data.data(), data.size()));
        }
        break;
    }
    case 37: {
        const char *label = name();
        const uint32_t cat = category();
        const SizedOut out = sizedOut();
        check(KESTRUNE_FUZZ_CALL(TSCA_ExportFile, label, cat, out.data, out.length));
        break;
    }
    case 38: {
        const char *label = name();
        check(KESTRUNE_FUZZ_CALL(TSCA_DeleteFile, label, category()));
        break;
    }
    case 39: {
        // No capacity argument: the caller's promise is 64 bytes per label,
        // and a category holds at most ten.
        const uint32_t cat = category();
        // The count is drawn independently of the buffer and can be as high as 255, although the
        // buffer below holds ten labels of 64 bytes, 640 bytes in all.
        uint32_t &count = lengths_.emplace_back(in_.byte());
        uint8_t *buffer = nullptr;
        if (in_.flag()) {
            outputs_.emplace_back(KESTRUNE_LABEL_LIST_BYTES_PER_LABEL * KESTRUNE_SLOTS_PER_CATEGORY);
            buffer = outputs_.back().data();
        }
        lengthsAreByteCounts_ = false;
        check(KESTRUNE_FUZZ_CALL(TSCA_ReadLabelList, cat, buffer, in_.flag() ? &count : nullptr));
        break;
    }
    default: break;
    }
}

#undef KESTRUNE_FUZZ_CALL

}  // namespace

// Each input gets its own driver, so the pool and the budgets start empty. The state of the token
// itself is not reset here.
void driveExports(FuzzInput &input, const DriverOptions &options) {
    Driver driver(input, options);
    driver.run();
}

}  // namespace kestrune::fuzz
