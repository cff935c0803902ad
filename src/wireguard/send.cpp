// Outgoing traffic: routing IP packets to a peer, staging them while no
// session exists, sealing transport data, keepalives and handshake messages.
#include <cstring>

#include "wireguard/engine_core.h"

namespace orvo::wg {
namespace {

// The padding brings the plaintext up to a multiple of kPaddingMultiple, never past the MTU, and
// with an MTU of 0 it only rounds. For example, with a multiple of 16 and an MTU of 1420, size 100
// gets 12 bytes and size 1415 gets 5 bytes, since 1424 is capped to 1420. Sizes above the MTU are
// padded by their remainder.
std::size_t paddingFor(std::size_t size, std::size_t mtu) {
    if (mtu == 0) return (kPaddingMultiple - size % kPaddingMultiple) % kPaddingMultiple;
    std::size_t last = size;
    if (last > mtu) last %= mtu;
    const std::size_t aligned = (last + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
    const std::size_t padded = aligned < mtu ? aligned : mtu;
    return padded - last;
}

}  // namespace

// Bytes are counted only when a send is handed to the output.
void EngineCore::sendDatagram(Peer& peer, const std::uint8_t* data, std::size_t size) {
    if (!peer.endpoint) {
        logVerbose(peer.name + " - No known endpoint, not sending");
        return;
    }
    peer.txBytes += size;
    output_.sendDatagram(*peer.endpoint, std::span<const std::uint8_t>(data, size));
}

// A direct send needs all of these: a current key that can send, is younger than REJECT_AFTER_TIME
// and is under the message limit, plus a known endpoint.
bool EngineCore::canSendDirectly(const Peer& peer, TimePoint now) const {
    const Keypair* kp = peer.current.get();
    return kp != nullptr && kp->sendingValid && now < kp->birthdate + kRejectAfterTime &&
           kp->sendingCounter < kRejectAfterMessages && peer.endpoint.has_value();
}

bool EngineCore::sendData(Peer& peer, Keypair& kp, const std::uint8_t* data, std::size_t size, TimePoint now) {
    // At the limit, sending is switched off, so later sends stage packets and ask for a handshake.
    if (kp.sendingCounter >= kRejectAfterMessages) {
        kp.sendingValid = false;
        return false;
    }
    // The counter is taken before sealing, so no counter value is used twice, even when sealing
    // fails.
    const std::uint64_t counter = kp.sendingCounter++;
    const std::size_t padded = size + paddingFor(size, mtu_);
    const std::size_t total = kDataHeaderSize + padded + kTagLen;
    // sendBuffer_ is reused across calls and only grows, so its contents hold only until the next
    // send.
    if (sendBuffer_.size() < total) sendBuffer_.resize(total);
    std::uint8_t* out = sendBuffer_.data();
    storeLe32(out, kMessageData);
    storeLe32(out + kDataReceiver, kp.remoteIndex);
    storeLe64(out + kDataCounter, counter);
    std::uint8_t* payload = out + kDataHeaderSize;
    if (!kp.sending.sealFrom(counter, data, size, padded - size, payload)) {
        logError(peer.name + " - Could not encrypt a packet");
        return false;
    }
    sendDatagram(peer, out, total);
    onAnyAuthenticatedPacketTraversal(peer, now);
    onAnyAuthenticatedPacketSent(peer);
    // Only real data arms the new-handshake timer; a keepalive does not.
    if (size > 0) onDataSent(peer, now);
    keepKeyFreshSending(peer, now);
    return true;
}

void EngineCore::keepKeyFreshSending(Peer& peer, TimePoint now) {
    const Keypair* kp = peer.current.get();
    if (kp == nullptr || !kp->sendingValid) return;
    // A rekey is asked for after REKEY_AFTER_MESSAGES, or, for the initiator, after
    // REKEY_AFTER_TIME. The calls are rate-limited by REKEY_TIMEOUT, so checking on every packet
    // sends at most one initiation per timeout.
    if (kp->sendingCounter > kRekeyAfterMessages || (kp->initiator && now >= kp->birthdate + kRekeyAfterTime)) {
        sendQueuedHandshakeInitiation(peer, now, false);
    }
}

// The destination address sits at offset 16 for IPv4 and offset 24 for IPv6. Packets too short to
// hold that header are dropped.
void EngineCore::sendPacket(std::span<const std::uint8_t> packet, TimePoint now) {
    if (!up_) return;
    if (packet.empty()) return;
    IpAddress destination;
    const unsigned version = packet[0] >> 4;
    if (version == 4 && packet.size() >= 20) {
        destination = IpAddress::fromV4Bytes(packet.data() + 16);
    } else if (version == 6 && packet.size() >= 40) {
        destination = IpAddress::fromV6Bytes(packet.data() + 24);
    } else {
        logVerbose("Dropping an outgoing packet that is not IPv4 or IPv6");
        return;
    }
    Peer* peer = allowedIps_.lookup(destination);
    if (peer == nullptr) {
        logVerbose("No peer has allowed IPs for " + formatIpAddress(destination) + ", dropping packet");
        return;
    }
    if (!peer->endpoint) {
        logVerbose(peer->name + " - No valid endpoint has been configured or discovered, dropping packet");
        return;
    }
    // The common case: a session is up and nothing waits before this packet.
    if (peer->staged.empty() && canSendDirectly(*peer, now)) {
        // When sendData fails, the packet falls through to staging, which also asks for a
        // handshake.
        if (sendData(*peer, *peer->current, packet.data(), packet.size(), now)) return;
    }
    peer->staged.emplace_back(packet.begin(), packet.end());
    while (peer->staged.size() > Engine::kMaxStagedPackets) peer->staged.pop_front();
    sendStagedPackets(*peer, now);
}

void EngineCore::sendStagedPackets(Peer& peer, TimePoint now) {
    if (!up_) return;
    Keypair* kp = peer.current.get();
    // An expired key is marked unusable here, so the loop below never sends under it.
    if (kp != nullptr && kp->sendingValid && now >= kp->birthdate + kRejectAfterTime) kp->sendingValid = false;
    if (kp == nullptr || !kp->sendingValid || !peer.endpoint) {
        // Staged packets wait until a session exists. The receive path calls this again once the
        // handshake completes.
        if (!peer.staged.empty()) sendQueuedHandshakeInitiation(peer, now, false);
        return;
    }
    while (!peer.staged.empty()) {
        const std::vector<std::uint8_t>& packet = peer.staged.front();
        // On failure the packet stays at the front and goes out first under the next session.
        if (!sendData(peer, *kp, packet.data(), packet.size(), now)) {
            sendQueuedHandshakeInitiation(peer, now, false);
            return;
        }
        peer.staged.pop_front();
        if (peer.current.get() != kp) return;  // cannot happen today; keeps the loop honest
    }
}

void EngineCore::sendKeepalive(Peer& peer, TimePoint now) {
    if (peer.staged.empty()) {
        // An empty vector becomes a zero-length plaintext, which is a keepalive. It is added only
        // when nothing else is waiting.
        peer.staged.emplace_back();
        logVerbose(peer.name + " - Sending keepalive packet");
    }
    sendStagedPackets(peer, now);
}

void EngineCore::sendQueuedHandshakeInitiation(Peer& peer, TimePoint now, bool isRetry) {
    // A fresh trigger restarts the retransmit count. Retries from the timer keep counting up
    // toward the give-up limit.
    if (!isRetry) peer.handshakeAttempts = 0;
    if (peer.lastSentHandshake && now < *peer.lastSentHandshake + kRekeyTimeout) return;
    sendHandshakeInitiation(peer, now);
}

void EngineCore::sendHandshakeInitiation(Peer& peer, TimePoint now) {
    if (!up_) return;
    if (peer.lastSentHandshake && now < *peer.lastSentHandshake + kRekeyTimeout) return;
    if (!peer.endpoint) {
        logVerbose(peer.name + " - No known endpoint, cannot send handshake initiation");
        return;
    }
    std::uint8_t message[kInitiationSize];
    // The time is recorded before creation, so even a failed creation holds off further
    // initiations for REKEY_TIMEOUT.
    peer.lastSentHandshake = now;
    logVerbose(peer.name + " - Sending handshake initiation");
    if (!createInitiation(peer, message, now)) {
        logVerbose(peer.name + " - Could not create a handshake initiation");
        return;
    }
    addMacs(peer, message, sizeof message, now);
    onAnyAuthenticatedPacketTraversal(peer, now);
    onAnyAuthenticatedPacketSent(peer);
    sendDatagram(peer, message, sizeof message);
    // This arms the retransmit timer for REKEY_TIMEOUT plus jitter.
    onHandshakeInitiated(peer, now);
}

void EngineCore::sendHandshakeResponse(Peer& peer, TimePoint now) {
    std::uint8_t message[kResponseSize];
    // Recording the time here also holds off our own initiations for REKEY_TIMEOUT after we answer
    // one.
    peer.lastSentHandshake = now;
    logVerbose(peer.name + " - Sending handshake response");
    if (!createResponse(peer, message)) {
        logVerbose(peer.name + " - Could not create a handshake response");
        return;
    }
    addMacs(peer, message, sizeof message, now);
    // The session is derived before the response leaves; if that fails, the response is never
    // sent.
    if (!beginSession(peer, now)) return;
    onAnyAuthenticatedPacketTraversal(peer, now);
    onAnyAuthenticatedPacketSent(peer);
    sendDatagram(peer, message, sizeof message);
}

}  // namespace orvo::wg
