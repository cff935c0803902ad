/*
 * Hand-written parsers and formatters for IPv4 and IPv6 addresses, endpoints and prefixes, with no
 * socket library involved. parseIpAddress chooses the family by whether the text holds a colon;
 * parseV6 collects up to eight 16-bit groups, notes where "::" stood, may end in a dotted quad
 * parsed by parseV4, and then expands the gap with zero groups. parseEndpoint and parseIpPrefix
 * split their text and reuse parseIpAddress and parseDecimal. maskAddress serves both
 * parseIpPrefix and IpPrefix::contains, and formatIpAddress writes IPv6 with the longest run of
 * zero groups shortened to "::".
 */
#include "core/ip_endpoint.h"

#include <cstring>

namespace orvo {
namespace {

// Capping the text at five digits before the loop keeps the value at or below 99999, so the
// multiplication cannot overflow. Without allowLeadingZero, "01" is refused but "0" alone is
// accepted.
std::optional<unsigned> parseDecimal(std::string_view text, unsigned max, bool allowLeadingZero) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    if (!allowLeadingZero && text.size() > 1 && text[0] == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > max) return std::nullopt;
    return value;
}

// The first three parts end at a dot and the fourth is the rest, so "1.2.3" fails for a missing
// dot and "1.2.3.4.5" fails because "4.5" is not a number. On failure, out may already be partly
// written.
bool parseV4(std::string_view text, std::uint8_t out[4]) {
    for (int i = 0; i < 4; ++i) {
        const std::size_t dot = text.find('.');
        const std::string_view part = i < 3 ? text.substr(0, dot) : text;
        if (i < 3 && dot == std::string_view::npos) return false;
        const auto value = parseDecimal(part, 255, false);
        if (!value || part.size() > 3) return false;
        out[i] = static_cast<std::uint8_t>(*value);
        if (i < 3) text.remove_prefix(dot + 1);
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// For a text with "::", gap is the count of groups written before it. "::" alone is all zeros, and
// a single leading ':' is refused.
bool parseV6(std::string_view text, std::uint8_t out[16]) {
    std::uint16_t groups[8] = {};
    int count = 0;
    int gap = -1;  // index where "::" stands
    if (text.size() >= 2 && text.substr(0, 2) == "::") {
        gap = 0;
        text.remove_prefix(2);
        if (text.empty()) {
            std::memset(out, 0, 16);
            return true;
        }
    } else if (!text.empty() && text[0] == ':') {
        return false;
    }
    while (true) {
        // Checked before each write so groups[8] cannot overflow.
        if (count >= 8) return false;
        const std::size_t colon = text.find(':');
        const std::string_view part = text.substr(0, colon);
        if (colon == std::string_view::npos && part.find('.') != std::string_view::npos) {
            // A dotted quad fills two groups, so at most six may come before it.
            if (count > 6) return false;
            std::uint8_t v4[4];
            if (!parseV4(part, v4)) return false;
            groups[count++] = static_cast<std::uint16_t>((v4[0] << 8) | v4[1]);
            groups[count++] = static_cast<std::uint16_t>((v4[2] << 8) | v4[3]);
            break;
        }
        // An empty part comes from three colons in a row, e.g. "1:::2"; more than four hex digits
        // do not fit a group.
        if (part.empty() || part.size() > 4) return false;
        unsigned value = 0;
        for (char c : part) {
            const int h = hexValue(c);
            if (h < 0) return false;
            value = value * 16 + static_cast<unsigned>(h);
        }
        groups[count++] = static_cast<std::uint16_t>(value);
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
        if (!text.empty() && text[0] == ':') {
            // A second "::" is refused, as the number of zero groups it stands for would be
            // ambiguous.
            if (gap >= 0) return false;
            gap = count;
            text.remove_prefix(1);
            if (text.empty()) break;
        } else if (text.empty()) {
            // A single trailing colon, as in "1:", leaves nothing to parse.
            return false;
        }
    }
    std::uint16_t full[8] = {};
    if (gap >= 0) {
        // "::" must stand for at least one zero group, so seven groups plus a gap is the most
        // allowed.
        if (count > 7) return false;
        const int tail = count - gap;
        for (int i = 0; i < gap; ++i) full[i] = groups[i];
        // The groups after the gap go to the end. "1::2" gives count 2 and gap 1, so tail is 1:
        // full[0] = 1 and full[7] = 2, with zeros in between.
        for (int i = 0; i < tail; ++i) full[8 - tail + i] = groups[gap + i];
    } else {
        if (count != 8) return false;
        for (int i = 0; i < 8; ++i) full[i] = groups[i];
    }
    for (int i = 0; i < 8; ++i) {
        // Each group is stored big-endian, high byte first.
        out[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(full[i] & 0xff);
    }
    return true;
}

}  // namespace

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept {
    IpAddress r;
    r.family = Family::V4;
    r.bytes[0] = a;
    r.bytes[1] = b;
    r.bytes[2] = c;
    r.bytes[3] = d;
    return r;
}

// Bytes past the fourth stay zero from the default, which keeps == between IPv4 addresses exact.
IpAddress IpAddress::fromV4Bytes(const std::uint8_t* data) noexcept {
    IpAddress r;
    r.family = Family::V4;
    std::memcpy(r.bytes.data(), data, 4);
    return r;
}

IpAddress IpAddress::fromV6Bytes(const std::uint8_t* data) noexcept {
    IpAddress r;
    r.family = Family::V6;
    std::memcpy(r.bytes.data(), data, 16);
    return r;
}

// Bytes past the family's size are always zeroed. For IPv4 with length 20, bytes 0 and 1 stay;
// byte 2 starts at bit 16, so 4 bits remain, and 0xff << 4 cut to 8 bits is 0xf0; byte 3 is
// cleared. A length past the family's bit length keeps every byte.
IpAddress maskAddress(const IpAddress& address, unsigned length) noexcept {
    IpAddress r = address;
    const std::size_t size = address.size();
    for (std::size_t i = 0; i < 16; ++i) {
        const unsigned bitStart = static_cast<unsigned>(i * 8);
        if (i >= size || bitStart >= length) {
            r.bytes[i] = 0;
        } else if (length - bitStart < 8) {
            r.bytes[i] &= static_cast<std::uint8_t>(0xff << (8 - (length - bitStart)));
        }
    }
    return r;
}

bool IpPrefix::contains(const IpAddress& candidate) const noexcept {
    // Compares the masked candidate with the stored address, so the stored address must already be
    // masked to the length, as parseIpPrefix makes it.
    return candidate.family == address.family && maskAddress(candidate, length) == address;
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
    IpAddress r;
    if (text.find(':') != std::string_view::npos) {
        r.family = IpAddress::Family::V6;
        if (!parseV6(text, r.bytes.data())) return std::nullopt;
    } else {
        r.family = IpAddress::Family::V4;
        if (!parseV4(text, r.bytes.data())) return std::nullopt;
    }
    return r;
}

std::optional<Endpoint> parseEndpoint(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (host.find(':') == std::string_view::npos) return std::nullopt;
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
    }
    const auto address = parseIpAddress(host);
    const auto portValue = parseDecimal(port, 65535, true);
    if (!address || !portValue) return std::nullopt;
    return Endpoint{*address, static_cast<std::uint16_t>(*portValue)};
}

std::optional<IpPrefix> parseIpPrefix(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto address = parseIpAddress(text.substr(0, slash));
    if (!address) return std::nullopt;
    const auto length = parseDecimal(text.substr(slash + 1), static_cast<unsigned>(address->bitLength()), false);
    if (!length) return std::nullopt;
    return IpPrefix{maskAddress(*address, *length), static_cast<std::uint8_t>(*length)};
}

std::string formatIpAddress(const IpAddress& address) {
    const auto& b = address.bytes;
    if (address.isV4()) {
        return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
               std::to_string(b[3]);
    }
    std::uint16_t groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
    // IPv4-mapped addresses keep their dotted tail.
    const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                        groups[5] == 0xffff;
    if (mapped) {
        return "::ffff:" + formatIpAddress(IpAddress::fromV4Bytes(b.data() + 12));
    }
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // Only runs of two or more zero groups qualify, and a later run of the same length does
        // not replace an earlier one. For 1:0:0:2:0:0:0:3, the run at index 4 with length 3 wins,
        // giving "1:0:0:2::3".
        if (j - i > bestLen && j - i >= 2) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            // The loop's own increment then moves past the last zero group of the run.
            i += bestLen - 1;
            continue;
        }
        // After "::" the output already ends in a colon, so no third colon is added.
        if (!out.empty() && out.back() != ':') out.push_back(':');
        const std::uint16_t g = groups[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int nibble = (g >> shift) & 15;
            // Leading zero nibbles are skipped, and shift 0 still writes a digit, so a zero group
            // prints as "0".
            if (nibble != 0 || started || shift == 0) {
                out.push_back(digits[nibble]);
                started = true;
            }
        }
    }
    return out;
}

std::string formatEndpoint(const Endpoint& endpoint) {
    if (endpoint.address.isV4()) return formatIpAddress(endpoint.address) + ":" + std::to_string(endpoint.port);
    // Brackets keep the port's colon apart from the address's colons, the form parseEndpoint reads
    // back.
    return "[" + formatIpAddress(endpoint.address) + "]:" + std::to_string(endpoint.port);
}

std::string formatIpPrefix(const IpPrefix& prefix) {
    return formatIpAddress(prefix.address) + "/" + std::to_string(prefix.length);
}

}  // namespace orvo
