#include "core/ip_address.h"

#include <charconv>
#include <cstdio>

namespace orvo {
namespace {

bool parseV4(std::string_view text, std::uint8_t out[4]) {
    int part = 0;
    std::size_t i = 0;
    while (part < 4) {
        const std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        const std::size_t digits = i - start;
        if (digits == 0 || value > 255) return false;
        if (digits > 1 && text[start] == '0') return false;  // no octal-looking parts
        out[part++] = static_cast<std::uint8_t>(value);
        if (part < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    return i == text.size();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parseV6(std::string_view text, std::uint8_t out[16]) {
    std::uint16_t groups[8] = {};
    int count = 0;
    int gap = -1;  // index where "::" stands
    std::size_t i = 0;
    if (text.starts_with("::")) {
        gap = 0;
        i = 2;
        if (i == text.size()) {
            std::fill(out, out + 16, 0);
            return true;
        }
    } else if (text.starts_with(":")) {
        return false;
    }
    while (i < text.size()) {
        if (count == 8) return false;
        // An embedded IPv4 tail (::ffff:1.2.3.4).
        const std::size_t nextColon = text.find(':', i);
        const std::string_view piece = text.substr(i, nextColon == std::string_view::npos ? std::string_view::npos : nextColon - i);
        if (piece.find('.') != std::string_view::npos) {
            if (nextColon != std::string_view::npos || count > 6) return false;
            std::uint8_t v4[4];
            if (!parseV4(piece, v4)) return false;
            groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
            groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
            i = text.size();
            break;
        }
        if (piece.empty() || piece.size() > 4) return false;
        unsigned value = 0;
        for (char c : piece) {
            const int h = hexValue(c);
            if (h < 0) return false;
            value = value * 16 + static_cast<unsigned>(h);
        }
        groups[count++] = static_cast<std::uint16_t>(value);
        i += piece.size();
        if (i == text.size()) break;
        ++i;  // the ':'
        if (i < text.size() && text[i] == ':') {
            if (gap >= 0) return false;
            gap = count;
            ++i;
            if (i == text.size()) break;
        } else if (i == text.size()) {
            return false;  // trailing single ':'
        }
    }
    if (gap < 0 && count != 8) return false;
    if (gap >= 0 && count == 8) return false;
    std::uint16_t full[8] = {};
    if (gap < 0) {
        std::copy(groups, groups + 8, full);
    } else {
        const int tail = count - gap;
        std::copy(groups, groups + gap, full);
        std::copy(groups + gap, groups + count, full + 8 - tail);
    }
    for (int k = 0; k < 8; ++k) {
        out[2 * k] = static_cast<std::uint8_t>(full[k] >> 8);
        out[2 * k + 1] = static_cast<std::uint8_t>(full[k] & 0xFF);
    }
    return true;
}

}  // namespace

std::string IpAddress::toString() const {
    char buffer[64];
    if (!isV6) {
        std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
        return buffer;
    }
    // Shortest form: the longest run of two or more zero groups becomes "::".
    std::uint16_t groups[8];
    for (int k = 0; k < 8; ++k) groups[k] = static_cast<std::uint16_t>(bytes[2 * k] << 8 | bytes[2 * k + 1]);
    int bestStart = -1, bestLength = 0;
    for (int k = 0; k < 8;) {
        if (groups[k] != 0) {
            ++k;
            continue;
        }
        int end = k;
        while (end < 8 && groups[end] == 0) ++end;
        if (end - k > bestLength && end - k >= 2) {
            bestStart = k;
            bestLength = end - k;
        }
        k = end;
    }
    std::string out;
    for (int k = 0; k < 8; ++k) {
        if (k == bestStart) {
            out += "::";
            k += bestLength - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buffer, sizeof buffer, "%x", groups[k]);
        out += buffer;
    }
    return out;
}

std::string IpEndpoint::toString() const {
    if (address.isV6) return "[" + address.toString() + "]:" + std::to_string(port);
    return address.toString() + ":" + std::to_string(port);
}

Result<IpAddress> parseIpAddress(std::string_view text) {
    IpAddress address;
    if (text.find(':') == std::string_view::npos) {
        if (parseV4(text, address.bytes.data())) return address;
    } else if (parseV6(text, address.bytes.data())) {
        address.isV6 = true;
        return address;
    }
    return fail("invalid IP address \"" + std::string(text) + "\": not a bare IPv4 or IPv6 address");
}

Result<IpEndpoint> parseHostPort(std::string_view text) {
    const auto bad = [&](const std::string& why) { return fail("address " + std::string(text) + ": " + why); };
    std::string_view host, port;
    if (text.starts_with("[")) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return bad("missing ']' in address");
        host = text.substr(1, close - 1);
        if (close + 1 >= text.size() || text[close + 1] != ':') return bad("missing port in address");
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return bad("missing port in address");
        host = text.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
        port = text.substr(colon + 1);
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
        return bad("invalid port \"" + std::string(port) + "\"");
    }
    auto address = parseIpAddress(host);
    if (!address) {
        if (host.empty()) return bad("missing host");
        return bad("\"" + std::string(host) + "\" is not a literal IP address (no name servers are configured)");
    }
    if (text.starts_with("[") && !address->isV6) return bad("IPv4 address in brackets");
    return IpEndpoint{*address, static_cast<std::uint16_t>(value)};
}

}  // namespace orvo
