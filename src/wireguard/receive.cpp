// Incoming datagrams: handshake messages (after their MACs are checked) and
// transport data (replay window, decryption in place, source filtering).
// Anything malformed is dropped with a verbose line and changes nothing.
#include <cstring>
#include <string>

#include "wireguard/engine_core.h"

namespace orvo::wg {

// Every incoming datagram enters here, and nothing happens while the engine is down. The first
// four bytes, read little-endian, give the message type that picks the handler. Anything shorter
// than four bytes is dropped before loadLe32, which would otherwise read past the end.
void EngineCore::receiveDatagram(std::span<std::uint8_t> datagram, const Endpoint& from, TimePoint now) {
    if (!up_) return;
    if (datagram.size() < 4) {
        logVerbose("Dropping a " + std::to_string(datagram.size()) + "-byte datagram from " + formatEndpoint(from));
        return;
    }
    const std::uint32_t type = loadLe32(datagram.data());
    switch (type) {
    case kMessageData:
        receiveData(datagram, from, now);
        return;
    case kMessageInitiation:
    case kMessageResponse:
    case kMessageCookieReply:
        receiveHandshake(type, datagram, from, now);
        return;
    default:
        logVerbose("Dropping a datagram of unknown type from " + formatEndpoint(from));
        return;
    }
}

void EngineCore::receiveHandshake(std::uint32_t type, std::span<std::uint8_t> datagram, const Endpoint& from,
                                  TimePoint now) {
    // Each handshake type has one fixed length, and the check is for equality. A datagram that is
    // one byte short or long is dropped here, before any MAC or cryptographic work is spent on it.
    const std::size_t expected = type == kMessageInitiation ? kInitiationSize
                                 : type == kMessageResponse ? kResponseSize
                                                            : kCookieReplySize;
    // names is indexed directly by the numeric message type, so its entries must line up with the
    // type constants.
    static const char* const names[] = {"", "handshake initiation", "handshake response", "cookie reply"};
    if (datagram.size() != expected) {
        logVerbose(std::string("Dropping a ") + names[type] + " of " + std::to_string(datagram.size()) +
                   " bytes (want " + std::to_string(expected) + ") from " + formatEndpoint(from));
        return;
    }
    const std::uint8_t* message = datagram.data();
    // Cookie replies take no MAC check here and go straight to consumeCookieReply. No peer hooks
    // run for them.
    if (type == kMessageCookieReply) {
        logVerbose("Receiving cookie reply from " + formatEndpoint(from));
        consumeCookieReply(message, now);
        return;
    }

    // Only two combinations proceed with the handshake: under load with a valid cookie MAC, or not
    // under load with a valid MAC and no cookie. Under load without a cookie, the sender gets a
    // cookie reply instead. Any other combination is dropped as an invalid MAC.
    const MacState macs = validateMacs(message, expected, from, underLoad_, now);
    bool needsCookie = false;
    if ((underLoad_ && macs == MacState::ValidWithCookie) || (!underLoad_ && macs == MacState::ValidNoCookie)) {
        needsCookie = false;
    } else if (underLoad_ && macs == MacState::ValidNoCookie) {
        needsCookie = true;
    } else {
        logVerbose(std::string("Invalid MAC of ") + names[type] + " from " + formatEndpoint(from) + ", dropping");
        return;
    }
    // The sender index is read at offset 4, right after the type. In this method it serves only to
    // address the cookie reply.
    const std::uint32_t senderIndex = loadLe32(message + 4);
    if (needsCookie) {
        // The cookie reply is built on the stack and sent straight back to the source address. No
        // peer state changes.
        std::uint8_t reply[kCookieReplySize];
        createCookieReply(reply, message, expected, senderIndex, from, now);
        logVerbose("Under load: sending cookie reply to " + formatEndpoint(from));
        output_.sendDatagram(from, std::span<const std::uint8_t>(reply, sizeof reply));
        return;
    }

    // The received-packet hooks run before anything is sent in answer: what
    // is sent arms timers (a new handshake when data gets no reply) that
    // these hooks would otherwise cancel at once.
    const auto received = [&](Peer& peer) {
        // This runs only after consumeInitiation or consumeResponse has returned a peer, so only
        // an accepted handshake message can change where the peer is reached. rxBytes counts the
        // whole fixed-size message.
        setEndpoint(peer, from);
        peer.rxBytes += expected;
        onAnyAuthenticatedPacketReceived(peer);
        onAnyAuthenticatedPacketTraversal(peer, now);
    };
    if (type == kMessageInitiation) {
        // A null peer means the initiation was not accepted. Nothing is sent back and no hooks
        // run.
        Peer* peer = consumeInitiation(message, now);
        if (peer == nullptr) {
            logVerbose("Invalid handshake initiation from " + formatEndpoint(from));
            return;
        }
        logVerbose(peer->name + " - Received handshake initiation");
        received(*peer);
        // sendHandshakeResponse derives the session itself and sends nothing if that fails.
        sendHandshakeResponse(*peer, now);
    } else {
        Peer* peer = consumeResponse(message);
        if (peer == nullptr) {
            logVerbose("Invalid handshake response from " + formatEndpoint(from));
            return;
        }
        logVerbose(peer->name + " - Received handshake response");
        received(*peer);
        // When beginSession fails, the received hooks have already run, but completion and the
        // confirming keepalive are skipped.
        if (beginSession(*peer, now)) {
            onHandshakeComplete(*peer, now);
            // Sends what waited for the session, or a keepalive, so the
            // responder learns at once that the session is confirmed.
            sendKeepalive(*peer, now);
        }
    }
}

// This starts one extra handshake when our own initiated keypair nears REJECT_AFTER_TIME, leaving
// room for a keepalive timeout plus a rekey timeout. For example, with 180 s, 10 s and 5 s it
// fires from 165 s after the keypair's birthdate. The flag makes it fire only once;
// onHandshakeComplete clears it.
void EngineCore::keepKeyFreshReceiving(Peer& peer, TimePoint now) {
    if (peer.sentLastMinuteHandshake) return;
    const Keypair* kp = peer.current.get();
    if (kp != nullptr && kp->sendingValid && kp->initiator &&
        now >= kp->birthdate + kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
        peer.sentLastMinuteHandshake = true;
        sendQueuedHandshakeInitiation(peer, now, false);
    }
}

// A datagram below kDataMinSize cannot hold both the header and the tag. The subtraction that
// computes size below would also wrap around.
void EngineCore::receiveData(std::span<std::uint8_t> datagram, const Endpoint& from, TimePoint now) {
    if (datagram.size() < kDataMinSize) {
        logVerbose("Dropping a truncated data packet of " + std::to_string(datagram.size()) + " bytes from " +
                   formatEndpoint(from));
        return;
    }
    // The receiver index maps to a peer and a keypair. An entry without a keypair cannot carry
    // data.
    const auto it = indices_.find(loadLe32(datagram.data() + kDataReceiver));
    if (it == indices_.end() || it->second.keypair == nullptr) {
        logVerbose("Dropping a data packet with an unknown receiver index from " + formatEndpoint(from));
        return;
    }
    Peer& peer = *it->second.peer;
    Keypair& kp = *it->second.keypair;
    // These expiry checks come before any decryption: receiving is disabled, the key is older than
    // REJECT_AFTER_TIME, or the window has reached the message limit.
    if (!kp.receivingValid || now >= kp.birthdate + kRejectAfterTime ||
        kp.receivingCounter.next() >= kRejectAfterMessages) {
        logVerbose(peer.name + " - Dropping a data packet under an expired key");
        return;
    }
    const std::uint64_t counter = loadLe64(datagram.data() + kDataCounter);
    // The order is check, then decrypt, then record. The window is only peeked at before
    // authentication, so a packet that fails open never moves it. accept then makes the binding
    // decision.
    if (!kp.receivingCounter.wouldAccept(counter)) {
        logVerbose(peer.name + " - Packet has invalid nonce " + std::to_string(counter) + " (replayed or too old)");
        return;
    }
    // Decryption happens in place. The ciphertext runs from the header to the tag at payload +
    // size, and after open succeeds the first size bytes are plaintext.
    std::uint8_t* payload = datagram.data() + kDataHeaderSize;
    const std::size_t size = datagram.size() - kDataMinSize;
    if (!kp.receiving.open(counter, payload, size, payload + size)) {
        logVerbose(peer.name + " - Dropping a data packet that failed authentication, from " + formatEndpoint(from));
        return;
    }
    if (!kp.receivingCounter.accept(counter)) {
        logVerbose(peer.name + " - Packet has invalid nonce " + std::to_string(counter));
        return;
    }

    // Authenticated: the peer may have roamed. The received-packet hooks
    // come before the staged packets leave (see receiveHandshake).
    setEndpoint(peer, from);
    // The byte count covers the whole datagram, including the header, the tag and any padding.
    peer.rxBytes += datagram.size();
    onAnyAuthenticatedPacketReceived(peer);
    onAnyAuthenticatedPacketTraversal(peer, now);
    // When receivedWithKeypair reports true, the handshake counts as complete, and packets that
    // waited are sent under the confirmed keypair.
    if (receivedWithKeypair(peer, &kp)) {
        onHandshakeComplete(peer, now);
        sendStagedPackets(peer, now);
    }
    keepKeyFreshReceiving(peer, now);

    // A zero-length plaintext is a keepalive. It refreshes the hooks above but never calls
    // onDataReceived, so it does not arm a keepalive in reply.
    if (size == 0) {
        logVerbose(peer.name + " - Receiving keepalive packet");
        return;
    }
    onDataReceived(peer, now);

    IpAddress source;
    std::size_t length = 0;
    // The IP version is the top nibble. IPv4 carries its total length big-endian in bytes 2–3; a
    // value below the 20-byte header is forced to size + 1 so the check below drops it. IPv6
    // carries its payload length in bytes 4–5, so the 40-byte fixed header is added.
    const unsigned version = payload[0] >> 4;
    if (version == 4 && size >= 20) {
        length = (static_cast<std::size_t>(payload[2]) << 8) | payload[3];
        if (length < 20) length = size + 1;  // dishonest length
        source = IpAddress::fromV4Bytes(payload + 12);
    } else if (version == 6 && size >= 40) {
        length = ((static_cast<std::size_t>(payload[4]) << 8) | payload[5]) + 40;
        source = IpAddress::fromV6Bytes(payload + 8);
    } else {
        logVerbose(peer.name + " - Packet is neither IPv4 nor IPv6, dropping");
        return;
    }
    // A claimed length larger than the plaintext is refused. A shorter one is fine: the trailing
    // bytes are sender padding and are cut off at delivery. For example, an IPv4 length of 84 with
    // a size of 96 delivers 84 bytes.
    if (length > size) {
        logVerbose(peer.name + " - Packet has a dishonest length, dropping");
        return;
    }
    // The source address must map back to this very peer in the allowed IPs, not just to some
    // known peer.
    if (allowedIps_.lookup(source) != &peer) {
        logVerbose(peer.name + " - Packet has unallowed src IP " + formatIpAddress(source) + ", dropping");
        return;
    }
    // The delivered span points into the caller's datagram buffer, which now holds plaintext.
    output_.deliverPacket(std::span<const std::uint8_t>(payload, length));
}

}  // namespace orvo::wg
