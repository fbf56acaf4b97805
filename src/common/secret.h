// Buffers for PINs and key material. Whatever they held is wiped with
// OPENSSL_cleanse (which the compiler may not drop as a dead store) before
// the memory is given back: when the buffer goes away, on every resize or
// assignment, and on every path out of a scope, exceptions included.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace kestrune::common {

// An allocator that wipes every block before it hands it back to `Upstream`,
// so the copies a growing vector leaves behind are wiped too. (`Upstream` is
// a seam for the tests, which keep the blocks to look at them.)
template <typename T, typename Upstream = std::allocator<T>>
struct WipingAllocator {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = WipingAllocator<U, typename std::allocator_traits<Upstream>::template rebind_alloc<U>>;
    };
    WipingAllocator() noexcept = default;
    template <typename U, typename UpstreamU>
    explicit WipingAllocator(const WipingAllocator<U, UpstreamU> &) noexcept {}

    [[nodiscard]] T *allocate(size_t count) { return Upstream{}.allocate(count); }
    void deallocate(T *block, size_t count) noexcept {
        if (block != nullptr && count != 0) OPENSSL_cleanse(block, count * sizeof(T));
        Upstream{}.deallocate(block, count);
    }
    template <typename U, typename UpstreamU>
    bool operator==(const WipingAllocator<U, UpstreamU> &) const noexcept {
        return true;
    }
};

// Heap bytes of any length that hold a secret. Copies are secrets too.
template <typename Upstream = std::allocator<uint8_t>>
class BasicSecretBytes {
public:
    BasicSecretBytes() = default;
    explicit BasicSecretBytes(size_t size) : bytes_(size) {}
    BasicSecretBytes(const uint8_t *data, size_t size) { assign(data, size); }
    explicit BasicSecretBytes(std::span<const uint8_t> bytes) : BasicSecretBytes(bytes.data(), bytes.size()) {}
    BasicSecretBytes(const BasicSecretBytes &other) : bytes_(other.bytes_) {}
    BasicSecretBytes(BasicSecretBytes &&other) noexcept = default;
    BasicSecretBytes &operator=(const BasicSecretBytes &other) {
        if (this != &other) assign(other.data(), other.size());
        return *this;
    }
    BasicSecretBytes &operator=(BasicSecretBytes &&other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    ~BasicSecretBytes() { wipe(); }

    // Copies `bytes` in and wipes them where they were: for secrets that
    // arrive in an ordinary vector (a file's contents, an encoder's output).
    [[nodiscard]] static BasicSecretBytes takeFrom(std::vector<uint8_t> &&bytes) {
        std::vector<uint8_t> source = std::move(bytes);
        BasicSecretBytes secret;
        try {
            secret.assign(source.data(), source.size());
        } catch (...) {
            OPENSSL_cleanse(source.data(), source.size());
            throw;
        }
        OPENSSL_cleanse(source.data(), source.size());
        return secret;
    }

    void assign(const uint8_t *data, size_t size) {
        wipe();
        if (size != 0) bytes_.assign(data, data + size);
    }
    // Grows with zero bytes or shrinks; the bytes cut off are wiped.
    void resize(size_t size) {
        if (size < bytes_.size()) OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
        bytes_.resize(size);
    }
    void wipe() noexcept {
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_.clear();
    }

    [[nodiscard]] uint8_t *data() noexcept { return bytes_.data(); }
    [[nodiscard]] const uint8_t *data() const noexcept { return bytes_.data(); }
    [[nodiscard]] size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
    [[nodiscard]] uint8_t &operator[](size_t index) { return bytes_[index]; }
    [[nodiscard]] const uint8_t &operator[](size_t index) const { return bytes_[index]; }
    [[nodiscard]] uint8_t *begin() noexcept { return bytes_.data(); }
    [[nodiscard]] uint8_t *end() noexcept { return bytes_.data() + bytes_.size(); }
    [[nodiscard]] const uint8_t *begin() const noexcept { return bytes_.data(); }
    [[nodiscard]] const uint8_t *end() const noexcept { return bytes_.data() + bytes_.size(); }
    [[nodiscard]] std::span<uint8_t> span() noexcept { return bytes_; }
    [[nodiscard]] std::span<const uint8_t> span() const noexcept { return bytes_; }

    // Same length and bytes, compared in time that does not depend on where
    // they first differ.
    [[nodiscard]] bool sameAs(std::span<const uint8_t> other) const noexcept {
        return other.size() == bytes_.size() &&
               (bytes_.empty() || CRYPTO_memcmp(bytes_.data(), other.data(), bytes_.size()) == 0);
    }

private:
    std::vector<uint8_t, WipingAllocator<uint8_t, Upstream>> bytes_;
};

using SecretBytes = BasicSecretBytes<>;

// N bytes in place (no heap) that hold a secret, zero-filled at the start.
template <size_t N>
class SecretArray {
public:
    SecretArray() = default;
    // The first `size` bytes from `data` (at most N), the rest zero.
    SecretArray(const uint8_t *data, size_t size) {
        if (size > N) throw std::length_error("secret longer than its buffer");
        if (size != 0) std::memcpy(bytes_.data(), data, size);
    }
    SecretArray(const SecretArray &) = default;
    SecretArray &operator=(const SecretArray &) = default;
    ~SecretArray() { wipe(); }

    void wipe() noexcept { OPENSSL_cleanse(bytes_.data(), N); }
    void fill(uint8_t value) noexcept { bytes_.fill(value); }

    [[nodiscard]] uint8_t *data() noexcept { return bytes_.data(); }
    [[nodiscard]] const uint8_t *data() const noexcept { return bytes_.data(); }
    [[nodiscard]] static constexpr size_t size() noexcept { return N; }
    [[nodiscard]] uint8_t &operator[](size_t index) { return bytes_[index]; }
    [[nodiscard]] const uint8_t &operator[](size_t index) const { return bytes_[index]; }
    [[nodiscard]] uint8_t *begin() noexcept { return bytes_.data(); }
    [[nodiscard]] uint8_t *end() noexcept { return bytes_.data() + N; }
    [[nodiscard]] const uint8_t *begin() const noexcept { return bytes_.data(); }
    [[nodiscard]] const uint8_t *end() const noexcept { return bytes_.data() + N; }
    [[nodiscard]] std::span<uint8_t, N> span() noexcept { return bytes_; }
    [[nodiscard]] std::span<const uint8_t, N> span() const noexcept { return bytes_; }

private:
    std::array<uint8_t, N> bytes_{};
};

}  // namespace kestrune::common
