// FuzzInput: turns the fuzzer's bytes into the numbers, lengths, texts and
// buffers that the targets hand to the library. Reads never fail: once the
// input is used up every read answers zero or empty, so each target decides
// its calls from a prefix of the input and a shorter input is a shorter run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kestrune::fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    [[nodiscard]] bool empty() const { return used_ >= size_; }
    [[nodiscard]] size_t remaining() const { return size_ - used_; }

    uint8_t byte() { return empty() ? 0 : data_[used_++]; }
    bool flag() { return (byte() & 1) != 0; }

    uint32_t u32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(byte()) << (8 * i);
        return value;
    }

    // A number in [0, bound); bound 0 gives 0.
    uint32_t below(uint32_t bound) { return bound == 0 ? 0 : (bound <= 256 ? byte() % bound : u32() % bound); }

    // One of `choices`, picked by one byte.
    template <typename T, size_t N>
    T pick(const T (&choices)[N]) {
        return choices[byte() % N];
    }
    template <typename T, size_t N>
    T pick(const std::array<T, N> &choices) {
        return choices[byte() % N];
    }

    // A length or count: mostly the values where the library's limits lie,
    // sometimes any small number, now and then any 32-bit number.
    uint32_t length() {
        static constexpr uint32_t kEdges[] = {0,   1,   2,   11,  12,  13,  15,  16,   17,   20,   23,
                                              24,  25,  32,  47,  48,  49,  63,  64,   127,  128,  129,
                                              140, 147, 148, 149, 264, 515, 516, 517,  595,  596,  597,
                                              640, 1411, 1412, 1413, 2560, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
        switch (byte() % 4) {
        case 0:
        case 1: return pick(kEdges);
        case 2: return byte();
        default: return u32();
        }
    }

    // Up to `count` bytes (fewer when the input runs out).
    std::vector<uint8_t> bytes(size_t count) {
        const size_t n = count < remaining() ? count : remaining();
        std::vector<uint8_t> out(data_ + used_, data_ + used_ + n);
        used_ += n;
        return out;
    }

    // A byte string whose length comes first (at most `max`).
    std::vector<uint8_t> sizedBytes(size_t max) { return bytes(byte() % (max + 1)); }

    // Text without zero bytes, at most `max` bytes long.
    std::string text(size_t max) {
        std::vector<uint8_t> raw = sizedBytes(max);
        std::string out;
        for (uint8_t b : raw) out.push_back(b == 0 ? 'z' : static_cast<char>(b));
        return out;
    }

    std::vector<uint8_t> rest() { return bytes(remaining()); }

private:
    const uint8_t *data_;
    size_t size_;
    size_t used_ = 0;
};

// An output buffer of exactly `capacity` bytes on the heap, so that a write
// past the capacity is a heap overflow that AddressSanitizer reports. Without
// a sanitizer, the guard bytes behind it catch the same fault afterwards.
class OutputBuffer {
public:
    static constexpr size_t kGuard = 16;
    static constexpr uint8_t kFill = 0xC5;
    static constexpr uint32_t kMaxCapacity = 1u << 16;

    explicit OutputBuffer(uint32_t capacity) : capacity_(capacity), storage_(capacity + kGuard, kFill) {}

    [[nodiscard]] uint8_t *data() { return storage_.data(); }
    [[nodiscard]] uint32_t capacity() const { return capacity_; }
    // True if no byte behind the capacity changed.
    [[nodiscard]] bool guardIntact() const {
        for (size_t i = capacity_; i < storage_.size(); ++i)
            if (storage_[i] != kFill) return false;
        return true;
    }

private:
    uint32_t capacity_;
    std::vector<uint8_t> storage_;
};

// Stops the run with a message: a broken promise of the library is a finding
// like a crash, and the fuzzer keeps the input that led to it.
[[noreturn]] void fail(const char *what);

#define KESTRUNE_FUZZ_CHECK(condition, what) \
    do {                                     \
        if (!(condition)) ::kestrune::fuzz::fail(what); \
    } while (0)

}  // namespace kestrune::fuzz
