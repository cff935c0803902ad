// Literal IP addresses and "host:port" texts as the tunnel network takes them:
// no name resolution, IPv6 in brackets with a port.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvo {

struct IpAddress {
    bool isV6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

    bool operator==(const IpAddress&) const = default;
    std::string toString() const;
};

struct IpEndpoint {
    IpAddress address;
    std::uint16_t port = 0;

    bool operator==(const IpEndpoint&) const = default;
    std::string toString() const;  // a.b.c.d:port or [v6]:port
};

// One bare IPv4 or IPv6 address: no prefix length, no port, no zone.
Result<IpAddress> parseIpAddress(std::string_view text);

// "a.b.c.d:port" or "[v6]:port" with a literal address and a decimal port.
Result<IpEndpoint> parseHostPort(std::string_view text);

}  // namespace orvo
