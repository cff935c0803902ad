// The engine's inner state and the functions that work on it, split by
// concern over noise.cpp (handshake messages), cookie.cpp (MACs and cookie
// replies), timers.cpp, send.cpp, receive.cpp, peers.cpp and uapi.cpp.
// Only the engine's own files include this header.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "wireguard/allowed_ips.h"
#include "wireguard/crypto.h"
#include "wireguard/engine.h"
#include "wireguard/messages.h"
#include "wireguard/replay.h"
#include "wireguard/secret_array.h"

namespace orvo::wg {

using Key = SecretArray<kKeyLen>;

// One session: a sending and a receiving key with their counters.
struct Keypair {
    // The two directions' ciphers. beginSession gives the initiator the first KDF output for
    // sending and the second for receiving, and the responder the reverse, so each side's sending
    // key is the other side's receiving key.
    TransportCipher sending;
    TransportCipher receiving;
    // Counter for the next outgoing message under this keypair. It starts at 0 for every new
    // keypair.
    std::uint64_t sendingCounter = 0;
    ReplayWindow receivingCounter;
    // Set to the `now` passed to beginSession.
    TimePoint birthdate{};
    // True when this side consumed the response. addNewKeypair makes an initiator keypair current
    // at once, but keeps a responder keypair as next.
    bool initiator = false;
    // expireCurrentKeypairs clears this on next and current when the private key changes.
    bool sendingValid = true;
    bool receivingValid = true;
    // The handshake's index, reused. beginSession points indices_ at this keypair under it, and
    // dropKeypair releases it.
    std::uint32_t localIndex = 0;
    std::uint32_t remoteIndex = 0;
};

// Zeroed means no handshake, and clearHandshake returns the state here. The initiator's path is
// CreatedInitiation then ConsumedResponse. The responder's is ConsumedInitiation then
// CreatedResponse. beginSession accepts only the last state of either path.
enum class HandshakeState : std::uint8_t {
    Zeroed,
    CreatedInitiation,
    ConsumedInitiation,
    CreatedResponse,
    ConsumedResponse,
};

struct Handshake {
    HandshakeState state = HandshakeState::Zeroed;
    // Replaced by generateEphemeral in createInitiation and createResponse, and wiped by
    // clearHandshake.
    Key ephemeralPrivate;
    // Each noise.cpp step works on local copies of the chaining key and hash. It stores them back
    // only after the whole message succeeds, so a failed step leaves these untouched.
    Key chainingKey;
    Key hash;
    PublicKey remoteEphemeral{};
    // Whether localIndex is registered in indices_. It is checked so the old index is released
    // before a new one is allocated. beginSession clears it once the index belongs to the keypair.
    bool hasLocalIndex = false;
    std::uint32_t localIndex = 0;
    std::uint32_t remoteIndex = 0;
    // Compared bytewise with each new initiation's timestamp. An equal or smaller one is dropped
    // as a replay.
    std::array<std::uint8_t, kTimestampLen> latestTimestamp{};
    // Set only when an initiation is accepted. Another initiation within kInitiationMinInterval of
    // it is dropped.
    std::optional<TimePoint> lastInitiationConsumption;
};

// Our side of the cookie mechanism towards one peer: the keys derived from
// its public key, the last mac1 we sent (the associated data of a cookie
// reply) and the latest cookie it gave us.
struct PeerCookie {
    // HASH of the 8-byte mac1 label and this peer's public key, computed once in addPeer.
    Key mac1Key;
    // HASH of the 8-byte cookie label and this peer's public key, computed once in addPeer.
    Key decryptionKey;
    SecretArray<kMacLen> cookie;
    TimePoint birthdate{};
    bool valid = false;
    std::array<std::uint8_t, kMacLen> lastMac1Sent{};
    bool haveSentMac1 = false;
};

// Indexes Peer::timers. kTimerCount sizes that array and must stay last.
enum TimerId : std::size_t {
    kTimerRetransmitHandshake,
    kTimerSendKeepalive,
    kTimerNewHandshake,
    kTimerZeroKeyMaterial,
    kTimerPersistentKeepalive,
    kTimerCount,
};

// Owned through unique_ptr in peers_, so its address does not change when other peers are added or
// erased. indices_ and allowedIps_ hold raw pointers to it, and removePeer clears both before
// erasing it.
struct Peer {
    PublicKey remoteStatic{};
    std::string name;  // peer(abcd…wxyz)
    Key presharedKey;
    // X25519 of our private key and the peer's static key, set in addPeer and redone in
    // setPrivateKey. It stays zero without an identity or when the DH fails, and then
    // mixPrecomputedDh refuses every handshake with this peer.
    Key precomputedStaticStatic;
    Handshake handshake;
    // Rotation slots. current is the keypair in use and previous the one it replaced. next holds a
    // responder keypair until receivedWithKeypair promotes it on its first received packet.
    std::unique_ptr<Keypair> current;
    std::unique_ptr<Keypair> previous;
    std::unique_ptr<Keypair> next;
    PeerCookie cookie;
    std::optional<Endpoint> endpoint;
    std::uint16_t persistentKeepaliveInterval = 0;

    // One deadline per TimerId; an empty optional means the timer is stopped.
    std::array<std::optional<TimePoint>, kTimerCount> timers{};
    std::uint32_t handshakeAttempts = 0;
    bool needAnotherKeepalive = false;
    bool sentLastMinuteHandshake = false;
    std::optional<TimePoint> lastSentHandshake;

    std::deque<std::vector<std::uint8_t>> staged;
    std::uint64_t txBytes = 0;
    std::uint64_t rxBytes = 0;
    std::optional<WallTime> lastHandshake;
};

// What a local index names: a peer's pending handshake or one of its keypairs.
struct IndexEntry {
    // Never null in an entry stored in indices_; allocateIndex is only given the peer that owns
    // the handshake or keypair.
    Peer* peer = nullptr;
    Keypair* keypair = nullptr;  // null: the peer's handshake
};

enum class MacState { Invalid, ValidNoCookie, ValidWithCookie };

class EngineCore {
public:
    EngineCore(EngineOutput& output, LogSink& log, RandomSource& random);
    ~EngineCore();

    // --- peers.cpp: identity, peers, indices, keypairs
    void setPrivateKey(const std::uint8_t key[kKeyLen], TimePoint now);
    Peer* findPeer(const PublicKey& key);
    Peer* addPeer(const PublicKey& key);
    void removePeer(Peer* peer);
    void removeAllPeers();
    std::uint32_t allocateIndex(IndexEntry entry);
    void releaseIndex(std::uint32_t index);
    void dropKeypair(std::unique_ptr<Keypair>& slot);
    void clearHandshake(Peer& peer);
    void clearKeypairs(Peer& peer);
    void expireCurrentKeypairs(Peer& peer);
    void addNewKeypair(Peer& peer, std::unique_ptr<Keypair> keypair);
    bool receivedWithKeypair(Peer& peer, Keypair* keypair);
    void setEndpoint(Peer& peer, const Endpoint& from);
    WallTime wallAt(TimePoint now) const;
    std::array<std::uint8_t, kTimestampLen> nextTimestamp(TimePoint now);

    // --- noise.cpp: the Noise_IKpsk2 handshake
    bool createInitiation(Peer& peer, std::uint8_t out[kInitiationSize], TimePoint now);
    Peer* consumeInitiation(const std::uint8_t in[kInitiationSize], TimePoint now);
    bool createResponse(Peer& peer, std::uint8_t out[kResponseSize]);
    Peer* consumeResponse(const std::uint8_t in[kResponseSize]);
    bool beginSession(Peer& peer, TimePoint now);

    // --- cookie.cpp
    void addMacs(Peer& peer, std::uint8_t* message, std::size_t size, TimePoint now);
    MacState validateMacs(const std::uint8_t* message, std::size_t size, const Endpoint& from, bool checkCookie,
                          TimePoint now);
    void createCookieReply(std::uint8_t out[kCookieReplySize], const std::uint8_t* message, std::size_t size,
                           std::uint32_t senderIndex, const Endpoint& from, TimePoint now);
    void consumeCookieReply(const std::uint8_t in[kCookieReplySize], TimePoint now);
    void makeCookie(std::uint8_t out[kMacLen], const Endpoint& from, TimePoint now);
    void precomputeCookieKeys();

    // --- timers.cpp
    void timerSet(Peer& peer, TimerId id, TimePoint when);
    void timerStop(Peer& peer, TimerId id) { peer.timers[id].reset(); }
    bool timerPending(const Peer& peer, TimerId id) const { return peer.timers[id].has_value(); }
    std::chrono::microseconds jitter();
    void onDataSent(Peer& peer, TimePoint now);
    void onDataReceived(Peer& peer, TimePoint now);
    void onAnyAuthenticatedPacketSent(Peer& peer);
    void onAnyAuthenticatedPacketReceived(Peer& peer);
    void onHandshakeInitiated(Peer& peer, TimePoint now);
    void onHandshakeComplete(Peer& peer, TimePoint now);
    void onSessionDerived(Peer& peer, TimePoint now);
    void onAnyAuthenticatedPacketTraversal(Peer& peer, TimePoint now);
    void tick(TimePoint now);
    std::optional<TimePoint> nextDeadline() const;
    void fireTimer(Peer& peer, TimerId id, TimePoint now);

    // --- send.cpp
    void sendPacket(std::span<const std::uint8_t> packet, TimePoint now);
    void sendStagedPackets(Peer& peer, TimePoint now);
    void sendKeepalive(Peer& peer, TimePoint now);
    void sendQueuedHandshakeInitiation(Peer& peer, TimePoint now, bool isRetry);
    void sendHandshakeInitiation(Peer& peer, TimePoint now);
    void sendHandshakeResponse(Peer& peer, TimePoint now);
    void sendDatagram(Peer& peer, const std::uint8_t* data, std::size_t size);
    bool sendData(Peer& peer, Keypair& keypair, const std::uint8_t* data, std::size_t size, TimePoint now);
    void keepKeyFreshSending(Peer& peer, TimePoint now);
    bool canSendDirectly(const Peer& peer, TimePoint now) const;

    // --- receive.cpp
    void receiveDatagram(std::span<std::uint8_t> datagram, const Endpoint& from, TimePoint now);
    void receiveHandshake(std::uint32_t type, std::span<std::uint8_t> datagram, const Endpoint& from, TimePoint now);
    void receiveData(std::span<std::uint8_t> datagram, const Endpoint& from, TimePoint now);
    void keepKeyFreshReceiving(Peer& peer, TimePoint now);

    // --- uapi.cpp
    Status applyConfig(std::string_view text, TimePoint now);
    std::string configText() const;

    std::string stateDigest() const;

    void logVerbose(std::string_view line) { log_.verbose(line); }
    void logError(std::string_view line) { log_.error(line); }

    // References, not owned: the objects given to the constructor must outlive the core.
    EngineOutput& output_;
    LogSink& log_;
    RandomSource& random_;

    bool up_ = false;
    bool underLoad_ = false;
    std::size_t mtu_ = Engine::kDefaultMtu;
    std::uint16_t listenPort_ = 0;

    // False until setPrivateKey accepts a nonzero key whose public key can be computed.
    // createInitiation, consumeInitiation and consumeResponse refuse to run while it is false.
    bool hasIdentity_ = false;
    Key privateKey_;
    PublicKey publicKey_{};
    Key mac1Key_;          // HASH(label-mac1 || our public key)
    Key cookieKey_;        // HASH(label-cookie || our public key)
    Key cookieSecret_;
    std::optional<TimePoint> cookieSecretBirth_;

    // wallAt returns wallAnchor_ + (now - monoAnchor_). Without an anchor it treats the steady
    // clock's own epoch as the wall epoch.
    std::optional<WallTime> wallAnchor_;
    TimePoint monoAnchor_{};
    // The last TAI64N timestamp handed out. nextTimestamp always returns one strictly greater, so
    // initiations keep increasing even if the wall anchor moves back.
    std::array<std::uint8_t, kTimestampLen> lastTimestamp_{};

    std::vector<std::unique_ptr<Peer>> peers_;  // in the order they were added
    // Random 32-bit local indices. Each names a peer's handshake (keypair null) or one of its
    // keypairs. allocateIndex draws again until it finds an unused value.
    std::unordered_map<std::uint32_t, IndexEntry> indices_;
    AllowedIps<Peer> allowedIps_;

    // Sized to 65536 + kDataMinSize in the constructor.
    std::vector<std::uint8_t> sendBuffer_;  // every outgoing transport datagram is built here
};

// The chaining key and hash every handshake starts from.
const std::uint8_t* initialChainingKey();
// Both point into a process-wide state built on first use from the construction and identifier
// strings.
const std::uint8_t* initialHash();

}  // namespace orvo::wg
