// The protocol's timers, as named hooks called by the send and receive paths
// and per-peer deadlines that tick() runs when they are due.
//
//  retransmit handshake  REKEY_TIMEOUT + jitter after an initiation; gives up
//                        after REKEY_ATTEMPT_TIME worth of attempts
//  send keepalive        KEEPALIVE_TIMEOUT after receiving data without
//                        sending anything back (a keepalive never answers a
//                        keepalive: only data arms it)
//  new handshake         KEEPALIVE_TIMEOUT + REKEY_TIMEOUT + jitter after
//                        sending data without hearing anything back
//  zero key material     3 * REJECT_AFTER_TIME after the last new session
//  persistent keepalive  the configured interval after any authenticated
//                        packet went either way
#include <string>

#include "wireguard/engine_core.h"

namespace orvo::wg {

void EngineCore::timerSet(Peer& peer, TimerId id, TimePoint when) {
    if (!up_) return;
    peer.timers[id] = when;
}

std::chrono::microseconds EngineCore::jitter() {
    const auto range = std::chrono::duration_cast<std::chrono::microseconds>(kRekeyTimeoutJitterMax).count() + 1;
    return std::chrono::microseconds(random_.uniform(static_cast<std::uint32_t>(range)));
}

void EngineCore::onDataSent(Peer& peer, TimePoint now) {
    if (!timerPending(peer, kTimerNewHandshake)) {
        timerSet(peer, kTimerNewHandshake, now + kKeepaliveTimeout + kRekeyTimeout + jitter());
    }
}

void EngineCore::onDataReceived(Peer& peer, TimePoint now) {
    if (!timerPending(peer, kTimerSendKeepalive)) {
        timerSet(peer, kTimerSendKeepalive, now + kKeepaliveTimeout);
    } else {
        peer.needAnotherKeepalive = true;
    }
}

void EngineCore::onAnyAuthenticatedPacketSent(Peer& peer) { timerStop(peer, kTimerSendKeepalive); }

void EngineCore::onAnyAuthenticatedPacketReceived(Peer& peer) { timerStop(peer, kTimerNewHandshake); }

void EngineCore::onHandshakeInitiated(Peer& peer, TimePoint now) {
    timerSet(peer, kTimerRetransmitHandshake, now + kRekeyTimeout + jitter());
}

void EngineCore::onHandshakeComplete(Peer& peer, TimePoint now) {
    timerStop(peer, kTimerRetransmitHandshake);
    peer.handshakeAttempts = 0;
    peer.sentLastMinuteHandshake = false;
    peer.lastHandshake = wallAt(now);
}

void EngineCore::onSessionDerived(Peer& peer, TimePoint now) {
    timerSet(peer, kTimerZeroKeyMaterial, now + 3 * kRejectAfterTime);
}

void EngineCore::onAnyAuthenticatedPacketTraversal(Peer& peer, TimePoint now) {
    if (peer.persistentKeepaliveInterval != 0) {
        timerSet(peer, kTimerPersistentKeepalive, now + std::chrono::seconds(peer.persistentKeepaliveInterval));
    }
}

void EngineCore::fireTimer(Peer& peer, TimerId id, TimePoint now) {
    switch (id) {
    case kTimerRetransmitHandshake:
        if (peer.handshakeAttempts > kMaxHandshakeAttempts) {
            logVerbose(peer.name + " - Handshake did not complete after " +
                       std::to_string(kMaxHandshakeAttempts + 2) + " attempts, giving up");
            timerStop(peer, kTimerSendKeepalive);
            if (!peer.staged.empty()) {
                logVerbose(peer.name + " - Dropping " + std::to_string(peer.staged.size()) +
                           " packets that waited for the handshake");
            }
            peer.staged.clear();
            if (!timerPending(peer, kTimerZeroKeyMaterial)) {
                timerSet(peer, kTimerZeroKeyMaterial, now + 3 * kRejectAfterTime);
            }
        } else {
            ++peer.handshakeAttempts;
            logVerbose(peer.name + " - Handshake did not complete after " +
                       std::to_string(kRekeyTimeout.count()) + " seconds, retrying (try " +
                       std::to_string(peer.handshakeAttempts + 1) + ")");
            sendQueuedHandshakeInitiation(peer, now, true);
        }
        break;
    case kTimerSendKeepalive:
        sendKeepalive(peer, now);
        if (peer.needAnotherKeepalive) {
            peer.needAnotherKeepalive = false;
            timerSet(peer, kTimerSendKeepalive, now + kKeepaliveTimeout);
        }
        break;
    case kTimerNewHandshake:
        logVerbose(peer.name + " - Retrying handshake because we stopped hearing back after " +
                   std::to_string((kKeepaliveTimeout + kRekeyTimeout).count()) + " seconds");
        sendQueuedHandshakeInitiation(peer, now, false);
        break;
    case kTimerZeroKeyMaterial:
        logVerbose(peer.name + " - Removing all keys, since we haven't received a new one in " +
                   std::to_string((3 * kRejectAfterTime).count()) + " seconds");
        clearHandshake(peer);
        clearKeypairs(peer);
        break;
    case kTimerPersistentKeepalive:
        if (peer.persistentKeepaliveInterval != 0) sendKeepalive(peer, now);
        break;
    case kTimerCount:
        break;
    }
}

void EngineCore::tick(TimePoint now) {
    if (!up_) return;
    // A peer may be removed by nothing here, but firing can re-arm timers:
    // run the earliest due timer of each peer until none is due.
    for (std::size_t p = 0; p < peers_.size(); ++p) {
        Peer& peer = *peers_[p];
        for (int guard = 0; guard < 4 * static_cast<int>(kTimerCount); ++guard) {
            std::size_t due = kTimerCount;
            for (std::size_t id = 0; id < kTimerCount; ++id) {
                if (peer.timers[id] && *peer.timers[id] <= now &&
                    (due == kTimerCount || *peer.timers[id] < *peer.timers[due])) {
                    due = id;
                }
            }
            if (due == kTimerCount) break;
            peer.timers[due].reset();
            fireTimer(peer, static_cast<TimerId>(due), now);
        }
    }
}

std::optional<TimePoint> EngineCore::nextDeadline() const {
    if (!up_) return std::nullopt;
    std::optional<TimePoint> earliest;
    for (const auto& peer : peers_) {
        for (const auto& t : peer->timers) {
            if (t && (!earliest || *t < *earliest)) earliest = t;
        }
    }
    return earliest;
}

}  // namespace orvo::wg
