// The bed's stream: byte i is pattern[i % kPatternSize], 1048573 bytes (a
// prime, so no buffer size lines up with it) of splitmix64 output in
// little-endian order, seeded with "orvo". tests/bed/stream_service.py makes
// the same bytes, so either end can check the other.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace orvo::bench {

inline constexpr std::size_t kPatternSize = 1048573;
inline constexpr std::uint64_t kPatternSeed = 0x6f72766f;

class StreamPattern {
public:
    // window bytes: the largest slice ever asked for at one offset.
    explicit StreamPattern(std::size_t window = 1 << 20) : window_(window) {
        std::vector<std::uint8_t> one((kPatternSize + 7) / 8 * 8);
        std::uint64_t state = kPatternSeed;
        for (std::size_t i = 0; i < one.size(); i += 8) {
            state += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            for (int b = 0; b < 8; ++b) one[i + b] = static_cast<std::uint8_t>(z >> (8 * b));
        }
        one.resize(kPatternSize);
        bytes_.reserve(kPatternSize + window_);
        while (bytes_.size() < kPatternSize + window_) {
            const std::size_t take = std::min(one.size(), kPatternSize + window_ - bytes_.size());
            bytes_.insert(bytes_.end(), one.begin(), one.begin() + static_cast<std::ptrdiff_t>(take));
        }
    }

    std::size_t window() const { return window_; }

    // The stream's bytes [offset, offset + length), length <= window().
    std::span<const std::uint8_t> at(std::uint64_t offset, std::size_t length) const {
        return {bytes_.data() + offset % kPatternSize, std::min(length, window_)};
    }

    // Whether data is the stream at offset; data may be any length.
    bool matches(std::uint64_t offset, std::span<const std::uint8_t> data) const {
        while (!data.empty()) {
            const std::size_t n = std::min(data.size(), window_);
            if (std::memcmp(data.data(), bytes_.data() + offset % kPatternSize, n) != 0) return false;
            offset += n;
            data = data.subspan(n);
        }
        return true;
    }

private:
    std::size_t window_;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace orvo::bench
