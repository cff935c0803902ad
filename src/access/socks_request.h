// Reading a SOCKS4 or SOCKS5 request, apart from any socket. The reader asks
// for one field at a time with its exact length and is handed exactly those
// bytes, so the caller never reads past the request: whatever the client sends
// after it belongs to the relay. Tests and the fuzzer feed it from memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace orvo {

// The replies the proxy sends, byte for byte.
inline constexpr std::uint8_t kSocks4Granted[8] = {0x00, 0x5A, 0, 0, 0, 0, 0, 0};
inline constexpr std::uint8_t kSocks4Rejected[8] = {0x00, 0x5B, 0, 0, 0, 0, 0, 0};
inline constexpr std::uint8_t kSocks5MethodChoice[2] = {0x05, 0x00};
inline constexpr std::uint8_t kSocks5Succeeded[10] = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr std::uint8_t kSocks5Failed[10] = {0x05, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

// The largest field the reader ever asks for (a SOCKS5 name or method list).
inline constexpr std::size_t kSocksLongestField = 255;

class SocksRequestReader {
public:
    // What the caller does after handing over a field.
    enum class Next {
        Read,              // read wanted() more bytes
        SendMethodChoice,  // send 05 00, then read wanted() more bytes
        Connect,           // the request is complete: dial target()
        Close,             // not a SOCKS request: close without a reply
    };

    // The exact number of bytes the next field needs (1 to 255), or 0 once
    // the request is complete or refused.
    std::size_t wanted() const { return wanted_; }

    // Hands over exactly wanted() bytes.
    Next take(std::span<const std::uint8_t> field);

    // After Connect: 4 or 5, and "host:port" with the port in decimal.
    int version() const { return version_; }
    const std::string& target() const { return target_; }

private:
    enum class Stage {
        Version,
        Socks4Command,
        Socks4Port,
        Socks4Address,
        Socks4UserId,
        Socks5MethodCount,
        Socks5Methods,
        Socks5Header,
        Socks5Address,
        Socks5NameLength,
        Socks5Port,
        Done,
    };

    Next expect(Stage stage, std::size_t bytes);
    Next expectPort();
    Next finish();

    Stage stage_ = Stage::Version;
    std::size_t wanted_ = 1;
    int version_ = 0;
    std::uint8_t addressType_ = 0;
    std::uint16_t port_ = 0;
    std::string host_;
    std::string target_;
};

}  // namespace orvo
