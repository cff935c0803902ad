/*
 * Puts error messages on top of the quiet parsers of ip_endpoint.h. parseBareAddress only wraps
 * parseIpAddress. parseHostPort splits host and port itself, checks the port first and then hands
 * the host to parseIpAddress, so each failure says which part was wrong.
 */
#include "core/ip_address.h"

#include <charconv>
#include <string>

namespace orvo {

Result<IpAddress> parseBareAddress(std::string_view text) {
    if (auto address = parseIpAddress(text)) return *address;
    return fail("invalid IP address \"" + std::string(text) + "\": not a bare IPv4 or IPv6 address");
}

Result<Endpoint> parseHostPort(std::string_view text) {
    // Every message starts with the whole input text, e.g. "address [::1]: missing port in
    // address".
    const auto bad = [&](const std::string& why) { return fail("address " + std::string(text) + ": " + why); };
    std::string_view host, port;
    const bool bracketed = text.starts_with("[");
    if (bracketed) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return bad("missing ']' in address");
        // The text starts with '[', so close is at least 1; "[]:80" gives an empty host, reported
        // below as a missing host.
        host = text.substr(1, close - 1);
        // "[::1]" ends at the bracket, so close + 1 equals the size and the port is missing.
        if (close + 1 >= text.size() || text[close + 1] != ':') return bad("missing port in address");
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return bad("missing port in address");
        host = text.substr(0, colon);
        // The host is cut at the last colon, so an unbracketed IPv6 text such as "::1:80" leaves
        // the host "::1" and is refused here.
        if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
        port = text.substr(colon + 1);
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The checks catch a trailing non-digit ("80x"), an empty port, a value past 65535 ("70000")
    // and a number too large for unsigned, which from_chars reports as out of range.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
        return bad("invalid port \"" + std::string(port) + "\"");
    }
    auto address = parseIpAddress(host);
    if (!address) {
        if (host.empty()) return bad("missing host");
        // A name such as "example.com:80" lands here, since only literal addresses are parsed.
        return bad("\"" + std::string(host) + "\" is not a literal IP address (no name servers are configured)");
    }
    if (bracketed && address->isV4()) return bad("IPv4 address in brackets");
    return Endpoint{*address, static_cast<std::uint16_t>(value)};
}

}  // namespace orvo
