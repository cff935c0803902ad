// Hex helpers for the engine's tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::wg::test {

// Decodes two characters per byte, high nibble first, in either letter case; a trailing odd
// character is skipped, so "abc" yields the single byte 0xab.
inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
    }
    return out;
}

// Emits two lowercase digits per byte, high nibble first, so the byte 0x5a becomes "5a".
inline std::string toHex(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// Accepts any container with contiguous data() and size(), such as the byte vectors the tests pass
// around.
template <typename Container>
std::string toHex(const Container& c) {
    return toHex(c.data(), c.size());
}

}  // namespace orvo::wg::test
