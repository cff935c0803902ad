// The WireGuard engine: a pure state machine with no socket, thread or clock
// of its own. The device layer feeds it datagrams from the UDP transport, IP
// packets from the tunnel's network stack and timer ticks, each with the
// current time; the engine answers through an EngineOutput (datagrams to
// send, IP packets to deliver) and a LogSink, and tells when it next wants a
// tick.
//
// Every call runs to completion on the caller's thread; the engine is not
// safe for concurrent calls (the device runs it on its network thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "wireguard/crypto.h"
#include "wireguard/endpoint.h"

namespace orvo::wg {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Where the engine's results go. The spans are valid only during the call:
// they point into the engine's own buffer (datagrams) or into the caller's
// datagram buffer (decrypted packets), so nothing is copied on the way.
class EngineOutput {
public:
    virtual ~EngineOutput() = default;
    virtual void sendDatagram(const Endpoint& to, std::span<const std::uint8_t> datagram) = 0;
    virtual void deliverPacket(std::span<const std::uint8_t> packet) = 0;
};

// The engine's log: verbose lines (handshakes, drops, timers) and errors.
// No line ever carries a private, preshared or session key.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void verbose(std::string_view line) = 0;
    virtual void error(std::string_view line) = 0;
};

// What the device and diagnostics may read about one peer.
struct PeerInfo {
    PublicKey publicKey{};
    std::optional<Endpoint> endpoint;
    bool hasSession = false;  // a current key that may send
    std::uint64_t txBytes = 0;
    std::uint64_t rxBytes = 0;
    std::optional<WallTime> lastHandshake;
    std::uint16_t persistentKeepaliveInterval = 0;
    std::size_t stagedPackets = 0;
};

class EngineCore;

// errno-style codes of the configuration protocol (the values Linux uses,
// which is what the protocol's peers expect on every platform).
inline constexpr int kConfigErrorInvalid = 22;   // EINVAL: unknown key or bad value
inline constexpr int kConfigErrorProtocol = 71;  // EPROTO: a line that is not key=value

class Engine {
public:
    // The packet size the stack uses; transport data is padded up to it.
    static constexpr std::size_t kDefaultMtu = 1420;
    // Packets kept per peer while a handshake is under way.
    static constexpr std::size_t kMaxStagedPackets = 128;

    Engine(EngineOutput& output, LogSink& log, RandomSource& random = systemRandom());
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The configuration protocol ("set"): key=value lines, applied in order.
    // A failing line stops the apply with an errno-style code in the error
    // (22 invalid key or value, 71 malformed line); earlier lines stay applied.
    Status applyConfig(std::string_view text, TimePoint now);
    // The configuration protocol's "get" text, ending in "errno=0" and a
    // blank line. It holds the private key: never log it.
    std::string configText() const;

    // Down: nothing is sent or accepted. Up: traffic flows, and peers with a
    // persistent keepalive start a handshake at once.
    void up(TimePoint now);
    void down();
    bool isUp() const noexcept;

    // Anchors the wall clock used for handshake timestamps and the last
    // handshake time: `wall` is the real time at the monotonic `now`. The
    // device calls this at start (and may again later); timestamps never go
    // backwards even if the anchor does.
    void setWallClock(WallTime wall, TimePoint now);
    // Under load, handshake messages without a valid cookie MAC are answered
    // with a cookie reply instead of being processed.
    void setUnderLoad(bool underLoad);
    void setMtu(std::size_t mtu);

    // A datagram from the UDP transport. The buffer is decrypted in place
    // (its contents are unspecified afterwards).
    void receiveDatagram(std::span<std::uint8_t> datagram, const Endpoint& from, TimePoint now);
    // An IP packet from the stack, routed to a peer by its destination.
    void sendPacket(std::span<const std::uint8_t> packet, TimePoint now);
    // Runs every timer that is due.
    void tick(TimePoint now);
    // When tick() should be called next; none if no timer is set.
    std::optional<TimePoint> nextDeadline() const;

    std::optional<PublicKey> publicKey() const;
    std::uint16_t listenPort() const noexcept;
    std::vector<PeerInfo> peers() const;
    // The engine's observable non-secret state as text (indices, counters,
    // timers, endpoints), for tests that check a datagram changed nothing.
    std::string stateDigest() const;

private:
    std::unique_ptr<EngineCore> core_;
};

// "peer(abcd…wxyz)": the abbreviated base64 public key wireguard-go prints.
std::string peerName(const PublicKey& key);
std::string base64Encode(std::span<const std::uint8_t> data);

}  // namespace orvo::wg
