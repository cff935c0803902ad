/*
 * Converts key text between base64 and hex. Both decoders write into buffers that wipe themselves.
 * decodeBase64 reads one 6-bit symbol at a time and emits a byte whenever 8 bits have gathered,
 * then checks the tail against the padded or unpadded form. decodeKeyText adds trimming and a
 * second try without padding, and base64ToHex writes its bytes as hex. encodeBase64 goes the other
 * way, always with padding.
 */
#include "tunnel/base64_hex.h"

#include <algorithm>

#include "core/secret.h"

namespace orvo {
namespace {

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::unexpected<Error> illegalAt(std::size_t index) {
    return fail("illegal base64 data at input byte " + std::to_string(index));
}

}  // namespace

Result<SecretBytes> decodeBase64(std::string_view text, bool padded) {
    // Key material: decoded straight into a buffer that wipes itself, also
    // when the text turns out to be bad half-way.
    SecretBytes out(text.size() * 3 / 4 + 3);
    // Count of bytes written so far; out is larger than needed because four symbols yield at most
    // three bytes.
    std::size_t length = 0;
    unsigned accumulator = 0;
    int bits = 0;
    std::size_t symbols = 0;  // alphabet characters in the current quantum
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') continue;
        if (c == '=') break;
        const int v = sextet(c);
        if (v < 0) return illegalAt(i);
        // Older bits shift out of the unsigned accumulator harmlessly, since a byte is read only
        // from the lowest bits+8 bits.
        accumulator = (accumulator << 6) | static_cast<unsigned>(v);
        bits += 6;
        // Position within the current four-symbol quantum, counted modulo 4.
        symbols = (symbols + 1) % 4;
        // Two symbols give 12 bits: one byte is emitted and 4 bits wait for the next symbol.
        if (bits >= 8) {
            bits -= 8;
            out[length++] = static_cast<std::uint8_t>((accumulator >> bits) & 0xFF);
        }
    }
    // Drops the leftover bits of key material held in the accumulator.
    accumulator = 0;
    // A lone symbol in the last quantum cannot hold a byte.
    if (symbols == 1) return illegalAt(i);
    // The loop stopped early only on '=', so this is the padding branch.
    if (i < text.size()) {
        // Padding: only in the padded form, exactly filling the quantum, and
        // nothing but line breaks after it.
        if (!padded || symbols < 2) return illegalAt(i);
        // Two symbols need "==", three need a single "=".
        const std::size_t needed = 4 - symbols;
        std::size_t seen = 0;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\r' || c == '\n') continue;
            // Any character other than '=' fails, and so does an '=' beyond the number needed.
            if (c != '=' || seen == needed) return illegalAt(i);
            ++seen;
        }
        if (seen != needed) return illegalAt(text.size());
    } else if (padded && symbols != 0) {
        return illegalAt(text.size());
    }
    return SecretBytes(out.data(), length);
}

Result<SecretBytes> decodeKeyText(std::string_view b64) {
    std::size_t begin = 0, end = b64.size();
    while (begin < end && isSpace(b64[begin])) ++begin;
    while (end > begin && isSpace(b64[end - 1])) --end;
    const std::string_view trimmed = b64.substr(begin, end - begin);

    auto bytes = decodeBase64(trimmed, true);
    if (!bytes) bytes = decodeBase64(trimmed, false);
    return bytes;
}

Result<SecretString> base64ToHex(std::string_view b64) {
    auto bytes = decodeKeyText(b64);
    if (!bytes) return std::unexpected(bytes.error());
    static constexpr char digits[] = "0123456789abcdef";
    // Two hex digits per byte, so 32 key bytes give 64 characters.
    SecretString hex(bytes->size() * 2, '0');
    char* out = hex.data();
    for (std::size_t i = 0; i < bytes->size(); ++i) {
        const std::uint8_t c = (*bytes)[i];
        out[2 * i] = digits[c >> 4];
        out[2 * i + 1] = digits[c & 15];
    }
    return hex;
}

std::string encodeBase64(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every started group of three bytes gives four characters: 32 bytes give 44.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Only the last group can hold fewer than three bytes.
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (n > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (n > 2) group |= bytes[i + 2];
        out.push_back(alphabet[group >> 18 & 63]);
        out.push_back(alphabet[group >> 12 & 63]);
        // Missing bytes of the last group are written as '='.
        out.push_back(n > 1 ? alphabet[group >> 6 & 63] : '=');
        out.push_back(n > 2 ? alphabet[group & 63] : '=');
    }
    return out;
}

}  // namespace orvo
