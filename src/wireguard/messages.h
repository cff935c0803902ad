// Wire layout of the four WireGuard message types and the protocol's
// constants. All integers on the wire are little-endian.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvo::wg {

// Carried as the first four bytes of every message, little-endian; for example type 1 is the bytes
// 01 00 00 00.
inline constexpr std::uint32_t kMessageInitiation = 1;
inline constexpr std::uint32_t kMessageResponse = 2;
inline constexpr std::uint32_t kMessageCookieReply = 3;
inline constexpr std::uint32_t kMessageData = 4;

// Full sizes, including the two 16-byte MACs ending handshake messages. An initiation is 4 type +
// 4 sender + 32 ephemeral + 48 static + 28 timestamp + 16 + 16 = 148 bytes.
inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kDataHeaderSize = 16;
// The smallest data message: the 16-byte header plus a payload that is only the 16-byte tag, so 32
// bytes.
inline constexpr std::size_t kDataMinSize = kDataHeaderSize + 16;
inline constexpr std::size_t kTimestampLen = 12;

// Handshake initiation.
inline constexpr std::size_t kInitSender = 4;
// Each offset is the previous one plus that field's size. For example, kInitStatic is 8 plus the
// 32-byte ephemeral, and kInitMac1 is 88 plus the 28-byte sealed timestamp.
inline constexpr std::size_t kInitEphemeral = 8;
inline constexpr std::size_t kInitStatic = 40;     // 32 + tag
inline constexpr std::size_t kInitTimestamp = 88;  // 12 + tag
inline constexpr std::size_t kInitMac1 = 116;
inline constexpr std::size_t kInitMac2 = 132;

// Handshake response.
inline constexpr std::size_t kRespSender = 4;
inline constexpr std::size_t kRespReceiver = 8;
inline constexpr std::size_t kRespEphemeral = 12;
// 12 plus the 32-byte ephemeral. The empty payload seals to just a 16-byte tag, so mac1 follows at
// 60.
inline constexpr std::size_t kRespEmpty = 44;  // tag only
inline constexpr std::size_t kRespMac1 = 60;
inline constexpr std::size_t kRespMac2 = 76;

// Cookie reply.
inline constexpr std::size_t kCookieReceiver = 4;
// A 24-byte nonce at 8 and 32 sealed bytes at 32 give the 64-byte total.
inline constexpr std::size_t kCookieNonce = 8;
inline constexpr std::size_t kCookieEncrypted = 32;  // 16 + tag

// Transport data.
inline constexpr std::size_t kDataReceiver = 4;
// A 64-bit counter at 8; the ciphertext starts at kDataHeaderSize.
inline constexpr std::size_t kDataCounter = 8;

inline constexpr std::size_t kPaddingMultiple = 16;

// Timer and limit constants of the whitepaper.
using std::chrono::milliseconds;
using std::chrono::seconds;
// 2^60 messages.
inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
inline constexpr seconds kRekeyAfterTime{120};
inline constexpr seconds kRejectAfterTime{180};
inline constexpr seconds kRekeyAttemptTime{90};
inline constexpr seconds kRekeyTimeout{5};
inline constexpr milliseconds kRekeyTimeoutJitterMax{333};
inline constexpr seconds kKeepaliveTimeout{10};
inline constexpr seconds kCookieSecretMaxAge{120};
inline constexpr milliseconds kInitiationMinInterval{20};  // at most 50 initiations a second per peer
// 90 s / 5 s = 18 attempts.
inline constexpr std::uint32_t kMaxHandshakeAttempts = kRekeyAttemptTime / kRekeyTimeout;

// Byte 0 is the least significant.
inline std::uint32_t loadLe32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The low 32 bits come from the first four bytes.
inline std::uint64_t loadLe64(const std::uint8_t* p) noexcept {
    return static_cast<std::uint64_t>(loadLe32(p)) | (static_cast<std::uint64_t>(loadLe32(p + 4)) << 32);
}

inline void storeLe32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline void storeLe64(std::uint8_t* p, std::uint64_t v) noexcept {
    storeLe32(p, static_cast<std::uint32_t>(v));
    storeLe32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace orvo::wg
