// Fixed-size key storage that wipes itself: private keys, preshared keys,
// chaining keys and session keys of the engine live in these, never in plain
// arrays that outlive their use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/secret.h"

namespace orvo::wg {

template <std::size_t N>
class SecretArray {
public:
    SecretArray() noexcept { bytes_.fill(0); }
    SecretArray(const SecretArray& other) noexcept : bytes_(other.bytes_) {}
    SecretArray& operator=(const SecretArray& other) noexcept {
        bytes_ = other.bytes_;
        return *this;
    }
    ~SecretArray() { wipeMemory(bytes_.data(), N); }

    static constexpr std::size_t size() noexcept { return N; }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
    std::span<const std::uint8_t, N> span() const noexcept { return std::span<const std::uint8_t, N>(bytes_); }
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

    void assign(const std::uint8_t* source) noexcept { std::memcpy(bytes_.data(), source, N); }
    void clear() noexcept { wipeMemory(bytes_.data(), N); }
    bool isZero() const noexcept {
        std::uint8_t acc = 0;
        for (std::uint8_t b : bytes_) acc |= b;
        return acc == 0;
    }

private:
    std::array<std::uint8_t, N> bytes_;
};

}  // namespace orvo::wg
