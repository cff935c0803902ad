// Address values of our own (engine, configuration protocol, tunnel network):
// an IPv4 or IPv6 address, an address with a UDP port (an endpoint), and an
// address prefix. No operating-system socket types: the transport converts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

struct IpAddress {
    enum class Family : std::uint8_t { V4 = 4, V6 = 6 };

    Family family = Family::V4;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four, network order

    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept;
    static IpAddress fromV4Bytes(const std::uint8_t* data) noexcept;
    static IpAddress fromV6Bytes(const std::uint8_t* data) noexcept;

    bool isV4() const noexcept { return family == Family::V4; }
    std::size_t size() const noexcept { return isV4() ? 4 : 16; }
    std::size_t bitLength() const noexcept { return isV4() ? 32 : 128; }

    friend bool operator==(const IpAddress& a, const IpAddress& b) noexcept {
        return a.family == b.family && a.bytes == b.bytes;
    }
};

struct Endpoint {
    IpAddress address;
    std::uint16_t port = 0;

    friend bool operator==(const Endpoint& a, const Endpoint& b) noexcept {
        return a.address == b.address && a.port == b.port;
    }
};

struct IpPrefix {
    IpAddress address;  // masked to the length
    std::uint8_t length = 0;

    friend bool operator==(const IpPrefix& a, const IpPrefix& b) noexcept {
        return a.address == b.address && a.length == b.length;
    }
    bool contains(const IpAddress& address) const noexcept;
};

// Keeps the first `length` bits of an address and zeroes the rest.
IpAddress maskAddress(const IpAddress& address, unsigned length) noexcept;

// Strict textual forms: dotted quad without leading zeros; IPv6 with at most
// one "::" and an optional trailing dotted quad, no zone.
std::optional<IpAddress> parseIpAddress(std::string_view text);
// "a.b.c.d:port" or "[v6]:port".
std::optional<Endpoint> parseEndpoint(std::string_view text);
// "address/length"; the address is masked to the length.
std::optional<IpPrefix> parseIpPrefix(std::string_view text);

// Canonical forms (IPv6 as RFC 5952 recommends).
std::string formatIpAddress(const IpAddress& address);
std::string formatEndpoint(const Endpoint& endpoint);
std::string formatIpPrefix(const IpPrefix& prefix);

}  // namespace orvo
