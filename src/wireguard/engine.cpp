/*
 * Engine is a thin front that forwards to an EngineCore it owns through a unique pointer. It
 * handles bringing the interface up and down, the wall-clock anchor, the load and MTU settings,
 * and a per-peer status snapshot itself. Datagrams, packets and timer ticks pass straight to the
 * core. base64Encode and peerName build printable keys. stateDigest renders the core's handshake,
 * keypair, cookie and timer state as text, one block per peer.
 */
#include "wireguard/engine.h"

#include <string>

#include "wireguard/engine_core.h"

namespace orvo::wg {

// Reserves the padded length. For example, a 32-byte key is ten full 3-byte groups giving 40
// characters, plus a 2-byte tail giving three characters and one '=', for 44 in all.
std::string base64Encode(std::span<const std::uint8_t> data) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Each group of three bytes forms a 24-bit value, which is split into four 6-bit alphabet
        // indices.
        const std::uint32_t v = (static_cast<std::uint32_t>(data[i]) << 16) | (data[i + 1] << 8) | data[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    // One leftover byte gives two characters and "==", and two leftover bytes give three
    // characters and "=". Nothing is added when the length divides by three.
    if (i + 1 == data.size()) {
        const std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out += "==";
    } else if (i + 2 == data.size()) {
        const std::uint32_t v = (static_cast<std::uint32_t>(data[i]) << 16) | (data[i + 1] << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

// Relies on the 44-character encoding of a 32-byte key. It joins the first four characters with
// characters 39..42, the last four before the '=' pad, using a fixed separator sequence.
std::string peerName(const PublicKey& key) {
    const std::string b64 = base64Encode(key);
    return "peer(" + b64.substr(0, 4) + "\xE2\x80\xA6" + b64.substr(39, 4) + ")";
}

Engine::Engine(EngineOutput& output, LogSink& log, RandomSource& random)
    : core_(std::make_unique<EngineCore>(output, log, random)) {}

Engine::~Engine() = default;

Status Engine::applyConfig(std::string_view text, TimePoint now) { return core_->applyConfig(text, now); }

std::string Engine::configText() const { return core_->configText(); }

// Does nothing if already up. On coming up, each peer with a persistent keepalive interval gets a
// keepalive right away.
void Engine::up(TimePoint now) {
    if (core_->up_) return;
    core_->up_ = true;
    core_->logVerbose("Interface up");
    for (std::size_t i = 0; i < core_->peers_.size(); ++i) {
        Peer& peer = *core_->peers_[i];
        if (peer.persistentKeepaliveInterval != 0) core_->sendKeepalive(peer, now);
    }
}

// Clears every peer's timers, staged packets, handshake and keypairs, and forgets when a handshake
// was last sent. Endpoints and byte counters are kept.
void Engine::down() {
    if (!core_->up_) return;
    core_->logVerbose("Interface down");
    for (auto& peer : core_->peers_) {
        peer->timers = {};
        peer->staged.clear();
        core_->clearHandshake(*peer);
        core_->clearKeypairs(*peer);
        peer->lastSentHandshake.reset();
    }
    core_->up_ = false;
}

bool Engine::isUp() const noexcept { return core_->up_; }

// Stores a matching pair of anchors, so monotonic times can be related to wall time.
void Engine::setWallClock(WallTime wall, TimePoint now) {
    core_->wallAnchor_ = wall;
    core_->monoAnchor_ = now;
}

void Engine::setUnderLoad(bool underLoad) { core_->underLoad_ = underLoad; }

void Engine::setMtu(std::size_t mtu) { core_->mtu_ = mtu; }

void Engine::receiveDatagram(std::span<std::uint8_t> datagram, const Endpoint& from, TimePoint now) {
    core_->receiveDatagram(datagram, from, now);
}

void Engine::sendPacket(std::span<const std::uint8_t> packet, TimePoint now) { core_->sendPacket(packet, now); }

void Engine::tick(TimePoint now) { core_->tick(now); }

std::optional<TimePoint> Engine::nextDeadline() const { return core_->nextDeadline(); }

std::optional<PublicKey> Engine::publicKey() const {
    if (!core_->hasIdentity_) return std::nullopt;
    return core_->publicKey_;
}

std::uint16_t Engine::listenPort() const noexcept { return core_->listenPort_; }

std::vector<PeerInfo> Engine::peers() const {
    std::vector<PeerInfo> out;
    for (const auto& peer : core_->peers_) {
        PeerInfo info;
        info.publicKey = peer->remoteStatic;
        info.endpoint = peer->endpoint;
        // A session counts only when there is a current keypair that may still send.
        info.hasSession = peer->current != nullptr && peer->current->sendingValid;
        info.txBytes = peer->txBytes;
        info.rxBytes = peer->rxBytes;
        info.lastHandshake = peer->lastHandshake;
        info.persistentKeepaliveInterval = peer->persistentKeepaliveInterval;
        info.stagedPackets = peer->staged.size();
        out.push_back(info);
    }
    return out;
}

std::string Engine::stateDigest() const { return core_->stateDigest(); }

// Times print as microseconds since the clock's epoch, or "-" when unset. Each keypair shows its
// indices, its send counter and the next receive counter, and is marked invalid when that
// direction is disabled.
std::string EngineCore::stateDigest() const {
    auto time = [](const std::optional<TimePoint>& t) {
        return t ? std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(t->time_since_epoch()).count())
                 : std::string("-");
    };
    auto keypair = [](const char* name, const std::unique_ptr<Keypair>& kp) {
        if (!kp) return std::string(name) + "=none ";
        return std::string(name) + "=" + std::to_string(kp->localIndex) + "/" + std::to_string(kp->remoteIndex) +
               " send " + std::to_string(kp->sendingCounter) + (kp->sendingValid ? "" : " invalid") + " recv " +
               std::to_string(kp->receivingCounter.next()) + (kp->receivingValid ? " " : " invalid ");
    };
    std::string out = "up=" + std::to_string(up_) + " identity=" + std::to_string(hasIdentity_) +
                      " indices=" + std::to_string(indices_.size()) + " ts=" + base64Encode(lastTimestamp_) + "\n";
    for (const auto& peer : peers_) {
        const Handshake& hs = peer->handshake;
        out += peer->name + " hs=" + std::to_string(static_cast<int>(hs.state)) + " li=" +
               (hs.hasLocalIndex ? std::to_string(hs.localIndex) : std::string("-")) +
               " ri=" + std::to_string(hs.remoteIndex) + " latest=" + base64Encode(hs.latestTimestamp) +
               " consumed=" + time(hs.lastInitiationConsumption) + "\n  ";
        out += keypair("current", peer->current) + keypair("previous", peer->previous) + keypair("next", peer->next);
        out += "\n  endpoint=" + (peer->endpoint ? formatEndpoint(*peer->endpoint) : std::string("-")) +
               " tx=" + std::to_string(peer->txBytes) + " rx=" + std::to_string(peer->rxBytes) +
               " staged=" + std::to_string(peer->staged.size()) + " attempts=" + std::to_string(peer->handshakeAttempts) +
               " cookie=" + std::to_string(peer->cookie.valid) + " sentmac1=" + std::to_string(peer->cookie.haveSentMac1) +
               " lastsent=" + time(peer->lastSentHandshake) + "\n  timers=";
        for (const auto& t : peer->timers) out += time(t) + " ";
        out += "\n";
    }
    return out;
}

}  // namespace orvo::wg
