// Identity, peers, the local index table and keypair rotation.
#include <algorithm>
#include <cstring>

#include "wireguard/engine_core.h"

namespace orvo::wg {

namespace {
constexpr std::uint64_t kTai64Base = 0x400000000000000aull;
}

EngineCore::EngineCore(EngineOutput& output, LogSink& log, RandomSource& random)
    : output_(output), log_(log), random_(random) {
    sendBuffer_.resize(65536 + kDataMinSize);
}

EngineCore::~EngineCore() { removeAllPeers(); }

void EngineCore::setPrivateKey(const std::uint8_t key[kKeyLen], TimePoint now) {
    (void)now;
    Key candidate;
    candidate.assign(key);
    if (hasIdentity_ && constantTimeEqual(candidate.data(), privateKey_.data(), kKeyLen)) return;
    if (candidate.isZero()) {
        hasIdentity_ = false;
        privateKey_.clear();
        publicKey_.fill(0);
    } else {
        // Kept as given (the configuration text reads it back); X25519
        // clamps a copy at every use.
        PublicKey pub{};
        if (!x25519Public(pub.data(), candidate.data())) {
            hasIdentity_ = false;
            privateKey_.clear();
            publicKey_.fill(0);
        } else {
            privateKey_ = candidate;
            publicKey_ = pub;
            hasIdentity_ = true;
        }
    }
    // A peer with our own public key cannot be talked to.
    if (hasIdentity_) {
        if (Peer* self = findPeer(publicKey_)) removePeer(self);
    }
    precomputeCookieKeys();
    for (auto& peer : peers_) {
        if (!hasIdentity_ || !x25519(peer->precomputedStaticStatic.data(), privateKey_.data(), peer->remoteStatic.data())) {
            peer->precomputedStaticStatic.clear();
        }
        expireCurrentKeypairs(*peer);
    }
}

Peer* EngineCore::findPeer(const PublicKey& key) {
    for (auto& peer : peers_) {
        if (peer->remoteStatic == key) return peer.get();
    }
    return nullptr;
}

Peer* EngineCore::addPeer(const PublicKey& key) {
    auto peer = std::make_unique<Peer>();
    peer->remoteStatic = key;
    peer->name = peerName(key);
    if (!hasIdentity_ || !x25519(peer->precomputedStaticStatic.data(), privateKey_.data(), key.data())) {
        peer->precomputedStaticStatic.clear();
    }
    static const char labelMac1[] = "mac1----";
    static const char labelCookie[] = "cookie--";
    hash(peer->cookie.mac1Key.data(), {Bytes(reinterpret_cast<const std::uint8_t*>(labelMac1), 8), Bytes(key)});
    hash(peer->cookie.decryptionKey.data(), {Bytes(reinterpret_cast<const std::uint8_t*>(labelCookie), 8), Bytes(key)});
    peers_.push_back(std::move(peer));
    return peers_.back().get();
}

void EngineCore::removePeer(Peer* peer) {
    clearHandshake(*peer);
    clearKeypairs(*peer);
    allowedIps_.removeByOwner(peer);
    std::erase_if(peers_, [peer](const std::unique_ptr<Peer>& p) { return p.get() == peer; });
}

void EngineCore::removeAllPeers() {
    while (!peers_.empty()) removePeer(peers_.back().get());
    indices_.clear();
    allowedIps_.clear();
}

std::uint32_t EngineCore::allocateIndex(IndexEntry entry) {
    while (true) {
        const std::uint32_t index = random_.nextU32();
        if (indices_.try_emplace(index, entry).second) return index;
    }
}

void EngineCore::releaseIndex(std::uint32_t index) { indices_.erase(index); }

void EngineCore::dropKeypair(std::unique_ptr<Keypair>& slot) {
    if (!slot) return;
    releaseIndex(slot->localIndex);
    slot.reset();  // closing the ciphers wipes the keys
}

void EngineCore::clearHandshake(Peer& peer) {
    Handshake& hs = peer.handshake;
    if (hs.hasLocalIndex) releaseIndex(hs.localIndex);
    hs.hasLocalIndex = false;
    hs.localIndex = 0;
    hs.remoteIndex = 0;
    hs.ephemeralPrivate.clear();
    hs.chainingKey.clear();
    hs.hash.clear();
    hs.remoteEphemeral.fill(0);
    hs.state = HandshakeState::Zeroed;
    // The latest timestamp and the time of the last initiation stay: they
    // protect against replayed and flooded initiations across sessions.
}

void EngineCore::clearKeypairs(Peer& peer) {
    dropKeypair(peer.current);
    dropKeypair(peer.previous);
    dropKeypair(peer.next);
}

void EngineCore::expireCurrentKeypairs(Peer& peer) {
    clearHandshake(peer);
    if (peer.next) peer.next->sendingValid = false;
    if (peer.current) peer.current->sendingValid = false;
}

// Rotation as in the Linux module: an initiator can use its new keypair at
// once; a responder keeps it as "next" until the first packet under it
// arrives, which confirms the initiator has it too.
void EngineCore::addNewKeypair(Peer& peer, std::unique_ptr<Keypair> keypair) {
    if (keypair->initiator) {
        if (peer.next) {
            dropKeypair(peer.previous);
            peer.previous = std::move(peer.next);
            dropKeypair(peer.current);
        } else {
            dropKeypair(peer.previous);
            peer.previous = std::move(peer.current);
        }
        peer.current = std::move(keypair);
    } else {
        dropKeypair(peer.next);
        peer.next = std::move(keypair);
        dropKeypair(peer.previous);
    }
}

bool EngineCore::receivedWithKeypair(Peer& peer, Keypair* keypair) {
    if (!peer.next || peer.next.get() != keypair) return false;
    dropKeypair(peer.previous);
    peer.previous = std::move(peer.current);
    peer.current = std::move(peer.next);
    return true;
}

void EngineCore::setEndpoint(Peer& peer, const Endpoint& from) {
    if (peer.endpoint && *peer.endpoint == from) return;
    if (peer.endpoint) {
        logVerbose(peer.name + " - Endpoint changed to " + formatEndpoint(from));
    }
    peer.endpoint = from;
}

WallTime EngineCore::wallAt(TimePoint now) const {
    if (!wallAnchor_) return WallTime{} + std::chrono::duration_cast<WallTime::duration>(now.time_since_epoch());
    return *wallAnchor_ + std::chrono::duration_cast<WallTime::duration>(now - monoAnchor_);
}

// TAI64N of the wall clock, with the nanoseconds rounded down to 2^24 ns so
// the exact time of day does not leak, and never below the last one sent.
std::array<std::uint8_t, kTimestampLen> EngineCore::nextTimestamp(TimePoint now) {
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(wallAt(now).time_since_epoch());
    std::int64_t ns = sinceEpoch.count();
    if (ns < 0) ns = 0;
    std::uint64_t secs = kTai64Base + static_cast<std::uint64_t>(ns / 1000000000);
    std::uint32_t nanos = static_cast<std::uint32_t>(ns % 1000000000) & ~((1u << 24) - 1);
    std::array<std::uint8_t, kTimestampLen> t{};
    auto encode = [&t](std::uint64_t s, std::uint32_t n) {
        for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(s >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    };
    encode(secs, nanos);
    if (std::memcmp(t.data(), lastTimestamp_.data(), kTimestampLen) <= 0) {
        // Not newer than the previous one: one nanosecond past it.
        secs = 0;
        for (int i = 0; i < 8; ++i) secs = (secs << 8) | lastTimestamp_[i];
        nanos = 0;
        for (int i = 0; i < 4; ++i) nanos = (nanos << 8) | lastTimestamp_[8 + i];
        if (++nanos >= 1000000000u) {
            nanos = 0;
            ++secs;
        }
        encode(secs, nanos);
    }
    lastTimestamp_ = t;
    return t;
}

}  // namespace orvo::wg
