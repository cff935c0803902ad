// The Noise_IKpsk2 handshake: creating and consuming initiation and response
// messages, and deriving the session keys from the final chaining key.
#include <cstring>
#include <mutex>

#include "wireguard/engine_core.h"

namespace orvo::wg {
namespace {

// Both sides hash these same bytes into the starting chaining key and hash, so any change makes
// every handshake fail to verify.
constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

struct InitialState {
    std::uint8_t chainingKey[kHashLen];
    std::uint8_t hash[kHashLen];
};

// call_once builds the state exactly once even if threads race: ck = HASH(construction), then h =
// HASH(ck || identifier). The sizeof - 1 leaves out the terminating null.
const InitialState& initialState() {
    static InitialState state;
    static std::once_flag once;
    std::call_once(once, [] {
        hash(state.chainingKey, {Bytes(reinterpret_cast<const std::uint8_t*>(kConstruction), sizeof kConstruction - 1)});
        hash(state.hash, {Bytes(state.chainingKey, kHashLen),
                          Bytes(reinterpret_cast<const std::uint8_t*>(kIdentifier), sizeof kIdentifier - 1)});
    });
    return state;
}

// h = HASH(h || data), written back into h.
void mixHash(Key& h, Bytes data) { hash(h.data(), {h.span(), data}); }

// ck = KDF1(ck, ephemeral); h = HASH(h || ephemeral)
void mixEphemeral(Key& ck, Key& h, const std::uint8_t ephemeral[kKeyLen]) {
    mixHash(h, Bytes(ephemeral, kKeyLen));
    // kdf takes the chaining key first and the input second, then the outputs. Here its single
    // output replaces ck.
    kdf(ck.data(), Bytes(ephemeral, kKeyLen), ck.data());
}

// (ck, key) = KDF2(ck, DH(private, public)); false for a zero result.
bool mixDh(Key& ck, Key* key, const std::uint8_t privateKey[kKeyLen], const std::uint8_t publicKey[kKeyLen]) {
    Key shared;
    if (!x25519(shared.data(), privateKey, publicKey)) return false;
    // With a null key only the chaining key advances; the response's ee and se steps need no
    // encryption key.
    kdf(ck.data(), shared.span(), ck.data(), key != nullptr ? key->data() : nullptr);
    return true;
}

bool mixPrecomputedDh(Key& ck, Key& key, const Key& precomputed) {
    // A zero value means the static-static DH could not be computed, so the handshake is refused.
    if (precomputed.isZero()) return false;
    kdf(ck.data(), precomputed.span(), ck.data(), key.data());
    return true;
}

// (ck, tau, key) = KDF3(ck, psk); h = HASH(h || tau)
void mixPsk(Key& ck, Key& h, Key& key, const Key& psk) {
    // The middle output, tau, goes only into the hash. The last output becomes the key that seals
    // or opens the response's empty payload.
    Key tau;
    kdf(ck.data(), psk.span(), ck.data(), tau.data(), key.data());
    mixHash(h, tau.span());
}

void encryptAndHash(std::uint8_t* out, Bytes plain, const Key& key, Key& h) {
    // The nonce is always 0: every key used here comes fresh from a KDF step and seals one field.
    // Passing h as associated data binds the ciphertext to the transcript so far.
    aeadSeal(out, plain, key.data(), 0, h.span());
    // The hash covers the ciphertext with its tag: plain.size() + kTagLen bytes.
    mixHash(h, Bytes(out, plain.size() + kTagLen));
}

bool decryptAndHash(std::uint8_t* out, Bytes sealed, const Key& key, Key& h) {
    // On failure h is left unchanged; callers then drop their local state.
    if (!aeadOpen(out, sealed, key.data(), 0, h.span())) return false;
    mixHash(h, sealed);
    return true;
}

// Both sides mix in the responder's static key: the initiator passes the peer's key, the responder
// its own publicKey_.
void startHandshake(Key& ck, Key& h, const PublicKey& responderStatic) {
    const InitialState& s = initialState();
    ck.assign(s.chainingKey);
    h.assign(s.hash);
    mixHash(h, Bytes(responderStatic));
}

bool generateEphemeral(RandomSource& random, Key& privateKey, std::uint8_t publicKey[kKeyLen]) {
    random.fill(privateKey.data(), kKeyLen);
    clampPrivateKey(privateKey.data());
    return x25519Public(publicKey, privateKey.data());
}

}  // namespace

const std::uint8_t* initialChainingKey() { return initialState().chainingKey; }
const std::uint8_t* initialHash() { return initialState().hash; }

// Writes an initiation into out, filling the fields as it goes. On failure out holds a partial
// message and hs.ephemeralPrivate may already be replaced. The saved chaining key, hash, index and
// state change only at the end.
bool EngineCore::createInitiation(Peer& peer, std::uint8_t out[kInitiationSize], TimePoint now) {
    if (!hasIdentity_) return false;
    Handshake& hs = peer.handshake;
    // The mac1 and mac2 fields stay zero here.
    std::memset(out, 0, kInitiationSize);
    storeLe32(out, kMessageInitiation);
    Key ck, h, key;
    startHandshake(ck, h, peer.remoteStatic);

    // e
    if (!generateEphemeral(random_, hs.ephemeralPrivate, out + kInitEphemeral)) return false;
    mixEphemeral(ck, h, out + kInitEphemeral);
    // es
    if (!mixDh(ck, &key, hs.ephemeralPrivate.data(), peer.remoteStatic.data())) return false;
    // s
    encryptAndHash(out + kInitStatic, Bytes(publicKey_), key, h);
    // ss
    if (!mixPrecomputedDh(ck, key, peer.precomputedStaticStatic)) return false;
    // {t}
    const auto timestamp = nextTimestamp(now);
    encryptAndHash(out + kInitTimestamp, Bytes(timestamp), key, h);

    // Releasing the earlier index means a response to an older initiation no longer finds this
    // handshake in consumeResponse.
    if (hs.hasLocalIndex) releaseIndex(hs.localIndex);
    hs.localIndex = allocateIndex(IndexEntry{&peer, nullptr});
    hs.hasLocalIndex = true;
    storeLe32(out + kInitSender, hs.localIndex);
    hs.chainingKey = ck;
    hs.hash = h;
    hs.state = HandshakeState::CreatedInitiation;
    return true;
}

// The sender is unknown until the static field decrypts. Failed decryption, an unknown key, a
// replayed timestamp or a too-early initiation each return null and leave the peer's handshake
// untouched.
Peer* EngineCore::consumeInitiation(const std::uint8_t in[kInitiationSize], TimePoint now) {
    if (!hasIdentity_) return nullptr;
    Key ck, h, key;
    startHandshake(ck, h, publicKey_);
    const std::uint8_t* ephemeral = in + kInitEphemeral;
    // e
    mixEphemeral(ck, h, ephemeral);
    // es
    if (!mixDh(ck, &key, privateKey_.data(), ephemeral)) return nullptr;
    // s
    PublicKey initiatorStatic{};
    // The sealed static key is kKeyLen + kTagLen = 48 bytes.
    if (!decryptAndHash(initiatorStatic.data(), Bytes(in + kInitStatic, kKeyLen + kTagLen), key, h)) return nullptr;
    Peer* peer = findPeer(initiatorStatic);
    if (peer == nullptr) {
        logVerbose("Handshake initiation from an unknown peer " + peerName(initiatorStatic));
        return nullptr;
    }
    // ss
    if (!mixPrecomputedDh(ck, key, peer->precomputedStaticStatic)) return nullptr;
    // {t}
    std::array<std::uint8_t, kTimestampLen> timestamp{};
    if (!decryptAndHash(timestamp.data(), Bytes(in + kInitTimestamp, kTimestampLen + kTagLen), key, h)) return nullptr;

    Handshake& hs = peer->handshake;
    // nextTimestamp writes seconds, then nanoseconds, most significant byte first, so memcmp
    // orders timestamps by time.
    const bool replay = std::memcmp(timestamp.data(), hs.latestTimestamp.data(), kTimestampLen) <= 0;
    // For example, an initiation 10 ms after the last accepted one is dropped, since the minimum
    // interval is 20 ms.
    const bool flood = hs.lastInitiationConsumption && now < *hs.lastInitiationConsumption + kInitiationMinInterval;
    if (replay || flood) {
        logVerbose(peer->name + " - Handshake initiation " + (replay ? "replayed (timestamp not newer)" : "too soon") +
                   ", dropping");
        return nullptr;
    }

    std::memcpy(hs.remoteEphemeral.data(), ephemeral, kKeyLen);
    hs.latestTimestamp = timestamp;
    hs.hash = h;
    hs.chainingKey = ck;
    // The initiator's sender index. createResponse echoes it in the response's receiver field.
    hs.remoteIndex = loadLe32(in + kInitSender);
    hs.lastInitiationConsumption = now;
    hs.state = HandshakeState::ConsumedInitiation;
    return peer;
}

// Continues from the chaining key and hash that consumeInitiation saved, and fails in any other
// state.
bool EngineCore::createResponse(Peer& peer, std::uint8_t out[kResponseSize]) {
    Handshake& hs = peer.handshake;
    if (hs.state != HandshakeState::ConsumedInitiation) return false;
    std::memset(out, 0, kResponseSize);
    storeLe32(out, kMessageResponse);
    storeLe32(out + kRespReceiver, hs.remoteIndex);
    Key ck = hs.chainingKey;
    Key h = hs.hash;
    Key key;
    // e
    if (!generateEphemeral(random_, hs.ephemeralPrivate, out + kRespEphemeral)) return false;
    mixEphemeral(ck, h, out + kRespEphemeral);
    // ee
    if (!mixDh(ck, nullptr, hs.ephemeralPrivate.data(), hs.remoteEphemeral.data())) return false;
    // se
    if (!mixDh(ck, nullptr, hs.ephemeralPrivate.data(), peer.remoteStatic.data())) return false;
    // psk
    mixPsk(ck, h, key, peer.presharedKey);
    // {}
    encryptAndHash(out + kRespEmpty, Bytes(), key, h);

    // Replaces any index left from an earlier handshake, so the table does not gain a second entry
    // for this peer's handshake.
    if (hs.hasLocalIndex) releaseIndex(hs.localIndex);
    hs.localIndex = allocateIndex(IndexEntry{&peer, nullptr});
    hs.hasLocalIndex = true;
    storeLe32(out + kRespSender, hs.localIndex);
    hs.chainingKey = ck;
    hs.hash = h;
    hs.state = HandshakeState::CreatedResponse;
    return true;
}

// The receiver index must name a handshake (keypair null) in CreatedInitiation. An unknown index,
// one naming a keypair, or a response to a finished handshake is dropped.
Peer* EngineCore::consumeResponse(const std::uint8_t in[kResponseSize]) {
    if (!hasIdentity_) return nullptr;
    const auto it = indices_.find(loadLe32(in + kRespReceiver));
    if (it == indices_.end() || it->second.keypair != nullptr) return nullptr;
    Peer* peer = it->second.peer;
    Handshake& hs = peer->handshake;
    if (hs.state != HandshakeState::CreatedInitiation) return nullptr;

    Key ck = hs.chainingKey;
    Key h = hs.hash;
    Key key;
    const std::uint8_t* ephemeral = in + kRespEphemeral;
    // e
    mixEphemeral(ck, h, ephemeral);
    // ee
    if (!mixDh(ck, nullptr, hs.ephemeralPrivate.data(), ephemeral)) return nullptr;
    // se
    if (!mixDh(ck, nullptr, privateKey_.data(), ephemeral)) return nullptr;
    // psk
    mixPsk(ck, h, key, peer->presharedKey);
    // {}
    if (!decryptAndHash(nullptr, Bytes(in + kRespEmpty, kTagLen), key, h)) return nullptr;

    std::memcpy(hs.remoteEphemeral.data(), ephemeral, kKeyLen);
    hs.hash = h;
    hs.chainingKey = ck;
    hs.remoteIndex = loadLe32(in + kRespSender);
    hs.state = HandshakeState::ConsumedResponse;
    return peer;
}

// Splits the final chaining key into two keys with an empty input. The first is the initiator's
// sending key and the second the responder's sending key.
bool EngineCore::beginSession(Peer& peer, TimePoint now) {
    Handshake& hs = peer.handshake;
    if (hs.state != HandshakeState::CreatedResponse && hs.state != HandshakeState::ConsumedResponse) return false;
    const bool initiator = hs.state == HandshakeState::ConsumedResponse;
    Key first, second;
    kdf(hs.chainingKey.data(), Bytes(), first.data(), second.data());

    auto keypair = std::make_unique<Keypair>();
    const bool keyed = initiator ? keypair->sending.setKey(first.data()) && keypair->receiving.setKey(second.data())
                                 : keypair->sending.setKey(second.data()) && keypair->receiving.setKey(first.data());
    if (!keyed) {
        logError(peer.name + " - Could not set up the session keys");
        clearHandshake(peer);
        return false;
    }
    keypair->birthdate = now;
    keypair->initiator = initiator;
    keypair->remoteIndex = hs.remoteIndex;
    // The handshake's index now names the keypair.
    keypair->localIndex = hs.localIndex;
    Keypair* raw = keypair.get();
    // The same index now maps to the keypair. hasLocalIndex must be cleared before clearHandshake,
    // or it would release the index the keypair now owns.
    indices_[hs.localIndex] = IndexEntry{&peer, raw};
    hs.hasLocalIndex = false;
    addNewKeypair(peer, std::move(keypair));
    clearHandshake(peer);
    // The keypair is installed and the handshake cleared before the timers are told.
    onSessionDerived(peer, now);
    return true;
}

}  // namespace orvo::wg
