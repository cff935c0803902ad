// Denial-of-service protection: mac1 on every handshake message (keyed with
// the receiver's public key), mac2 keyed with a cookie the responder gave us,
// and, as responder under load, cookie replies that bind a cookie to the
// sender's address.
#include <cstring>

#include "wireguard/engine_core.h"

namespace orvo::wg {
namespace {

// Takes exactly eight bytes with no terminator. Both labels are eight characters long.
constexpr char kLabelMac1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";

Bytes label(const char* text) { return Bytes(reinterpret_cast<const std::uint8_t*>(text), 8); }

}  // namespace

// mac1Key_ checks mac1 on messages sent to us, and cookieKey_ seals the cookie replies we send.
// Each is a hash of a label with our public key. Without an identity both are cleared.
void EngineCore::precomputeCookieKeys() {
    if (!hasIdentity_) {
        mac1Key_.clear();
        cookieKey_.clear();
        return;
    }
    hash(mac1Key_.data(), {label(kLabelMac1), Bytes(publicKey_)});
    hash(cookieKey_.data(), {label(kLabelCookie), Bytes(publicKey_)});
}

// The message ends in mac1 then mac2. mac1 covers every byte before it, and mac2 covers every byte
// before it including mac1, so mac1 is written first. mac1 is also kept, because a cookie reply is
// decrypted with it as associated data.
void EngineCore::addMacs(Peer& peer, std::uint8_t* message, std::size_t size, TimePoint now) {
    std::uint8_t* mac1 = message + size - 2 * kMacLen;
    std::uint8_t* mac2 = message + size - kMacLen;
    mac(mac1, peer.cookie.mac1Key.span(), {Bytes(message, size - 2 * kMacLen)});
    std::memcpy(peer.cookie.lastMac1Sent.data(), mac1, kMacLen);
    peer.cookie.haveSentMac1 = true;
    // With no cookie, or one older than kCookieSecretMaxAge, mac2 stays all zeros.
    if (peer.cookie.valid && now < peer.cookie.birthdate + kCookieSecretMaxAge) {
        mac(mac2, peer.cookie.cookie.span(), {Bytes(message, size - kMacLen)});
    } else {
        std::memset(mac2, 0, kMacLen);
    }
}

// The secret is renewed lazily when it is missing or kCookieSecretMaxAge old, which stops earlier
// cookies from matching. The cookie is a MAC over the sender's address bytes and its big-endian
// port; for example, port 51820 becomes 0xCA 0x6C.
void EngineCore::makeCookie(std::uint8_t out[kMacLen], const Endpoint& from, TimePoint now) {
    if (!cookieSecretBirth_ || now >= *cookieSecretBirth_ + kCookieSecretMaxAge) {
        random_.fill(cookieSecret_.data(), cookieSecret_.size());
        cookieSecretBirth_ = now;
    }
    const std::uint8_t port[2] = {static_cast<std::uint8_t>(from.port >> 8), static_cast<std::uint8_t>(from.port)};
    mac(out, cookieSecret_.span(), {Bytes(from.address.bytes.data(), from.address.size()), Bytes(port, 2)});
}

// A bad mac1 gives Invalid. A bad mac2 only downgrades the result to ValidNoCookie, so the caller
// can still answer with a cookie reply. Checking the cookie may renew the secret as a side effect.
MacState EngineCore::validateMacs(const std::uint8_t* message, std::size_t size, const Endpoint& from,
                                  bool checkCookie, TimePoint now) {
    if (!hasIdentity_) return MacState::Invalid;
    std::uint8_t computed[kMacLen];
    mac(computed, mac1Key_.span(), {Bytes(message, size - 2 * kMacLen)});
    if (!constantTimeEqual(computed, message + size - 2 * kMacLen, kMacLen)) return MacState::Invalid;
    if (!checkCookie) return MacState::ValidNoCookie;
    SecretArray<kMacLen> cookie;
    makeCookie(cookie.data(), from, now);
    mac(computed, cookie.span(), {Bytes(message, size - kMacLen)});
    if (!constantTimeEqual(computed, message + size - kMacLen, kMacLen)) return MacState::ValidNoCookie;
    return MacState::ValidWithCookie;
}

// The reply is addressed to the sender's index. Sealing the cookie with that message's mac1 as
// associated data binds the reply to that one message.
void EngineCore::createCookieReply(std::uint8_t out[kCookieReplySize], const std::uint8_t* message, std::size_t size,
                                   std::uint32_t senderIndex, const Endpoint& from, TimePoint now) {
    std::memset(out, 0, kCookieReplySize);
    storeLe32(out, kMessageCookieReply);
    storeLe32(out + kCookieReceiver, senderIndex);
    random_.fill(out + kCookieNonce, kXNonceLen);
    SecretArray<kMacLen> cookie;
    makeCookie(cookie.data(), from, now);
    const std::uint8_t* mac1 = message + size - 2 * kMacLen;
    xaeadSeal(out + kCookieEncrypted, cookie.span(), cookieKey_.data(), out + kCookieNonce, Bytes(mac1, kMacLen));
}

// The reply must name one of our indices and follow a mac1 we sent, since that mac1 is its
// associated data. Clearing haveSentMac1 afterwards makes further replies fail until the next
// handshake message is sent.
void EngineCore::consumeCookieReply(const std::uint8_t in[kCookieReplySize], TimePoint now) {
    const auto it = indices_.find(loadLe32(in + kCookieReceiver));
    if (it == indices_.end()) {
        logVerbose("Cookie reply for an unknown index, dropping");
        return;
    }
    Peer& peer = *it->second.peer;
    if (!peer.cookie.haveSentMac1) {
        logVerbose(peer.name + " - Cookie reply without a handshake message of ours, dropping");
        return;
    }
    SecretArray<kMacLen> cookie;
    if (!xaeadOpen(cookie.data(), Bytes(in + kCookieEncrypted, kMacLen + kTagLen), peer.cookie.decryptionKey.data(),
                   in + kCookieNonce, Bytes(peer.cookie.lastMac1Sent))) {
        logVerbose(peer.name + " - Could not decrypt cookie reply, dropping");
        return;
    }
    peer.cookie.cookie = cookie;
    peer.cookie.birthdate = now;
    peer.cookie.valid = true;
    peer.cookie.haveSentMac1 = false;
    logVerbose(peer.name + " - Received cookie reply");
}

}  // namespace orvo::wg
