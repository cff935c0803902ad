// Two (or more) engines joined by an in-memory network and a manual clock.
// Datagrams wait in a queue until the test pumps them; the test can drop or
// hold any of them, and moves the clock from one engine deadline to the next.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto_init.h"
#include "hex.h"
#include "wireguard/engine.h"
#include "wireguard/messages.h"

namespace orvo::wg::test {

using namespace std::chrono_literals;

// A deterministic generator (splitmix64) with a jitter that can be pinned.
class TestRandom final : public RandomSource {
public:
    // Each node gets its own seed, so its keys and jitter repeat identically from run to run.
    explicit TestRandom(std::uint64_t seed) : state_(seed) {}
    // Every eight bytes a fresh 64-bit word is drawn and its bytes are handed out lowest first; a
    // 10-byte request uses two words and drops the last six bytes of the second. Each call starts
    // a new word at i = 0.
    void fill(std::uint8_t* out, std::size_t size) override {
        for (std::size_t i = 0; i < size; ++i) {
            if (i % 8 == 0) word_ = next();
            out[i] = static_cast<std::uint8_t>(word_ >> (8 * (i % 8)));
        }
    }
    // A pinned fraction bypasses the generator: the result is fraction * (bound - 1), truncated,
    // so 0.0 gives 0, 1.0 gives bound - 1, and 0.5 with bound 1000 gives 499 (from 499.5).
    std::uint32_t uniform(std::uint32_t bound) override {
        // Counted for pinned and random draws alike.
        ++uniformCalls;
        if (pinnedFraction) return static_cast<std::uint32_t>(*pinnedFraction * (bound - 1));
        return static_cast<std::uint32_t>(next() % bound);
    }
    std::optional<double> pinnedFraction;  // 0.0 = no jitter, 1.0 = the most
    int uniformCalls = 0;

private:
    // The state moves by a fixed increment per call and the output is a mix of it, so the sequence
    // depends only on the seed.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t state_;
    std::uint64_t word_ = 0;
};

class RecordingLog final : public LogSink {
public:
    // The level prefix keeps both levels in one list; contains() matches a substring of any line
    // ever logged, since lines is never cleared.
    void verbose(std::string_view line) override { lines.push_back("DEBUG " + std::string(line)); }
    void error(std::string_view line) override { lines.push_back("ERROR " + std::string(line)); }
    bool contains(std::string_view part) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    std::vector<std::string> lines;
};

struct Datagram {
    Endpoint from;
    Endpoint to;
    std::vector<std::uint8_t> bytes;
    TimePoint at;
    // The message type is the first four bytes read little-endian; a datagram shorter than four
    // bytes reports 0.
    std::uint32_t type() const { return bytes.size() >= 4 ? loadLe32(bytes.data()) : 0; }
};

class Network;

// The engine's output side: datagrams it sends go into the network's queue, and decrypted packets
// it hands back are kept in delivered.
struct Node : EngineOutput {
    Node(Network& net, std::string nodeName, std::uint64_t seed, Endpoint addr);

    void sendDatagram(const Endpoint& to, std::span<const std::uint8_t> datagram) override;
    void deliverPacket(std::span<const std::uint8_t> packet) override {
        delivered.emplace_back(packet.begin(), packet.end());
    }

    std::string privateHex() const { return toHex(privateKey); }
    std::string publicHex() const { return toHex(publicKey); }

    Network& network;
    std::string name;
    TestRandom random;
    RecordingLog log;
    std::array<std::uint8_t, 32> privateKey{};
    PublicKey publicKey{};
    Endpoint address;
    std::vector<std::vector<std::uint8_t>> delivered;
    // This also holds datagrams the network filter dropped.
    std::vector<Datagram> sent;  // everything this node ever sent
    // Declared last so it is destroyed first, while the log and random source it holds references
    // to still exist.
    std::unique_ptr<Engine> engine;
};

class Network {
public:
    Network() {
        EXPECT_TRUE(initCrypto());
        // A manual clock: it moves only through advance() or direct assignment by a test.
        now = TimePoint{} + 1000h;  // away from zero so "never" is distinct
    }

    Node& addNode(const std::string& name, Endpoint address) {
        // Seeds are 1000, 1077, 1154, … by position, so the first two nodes always get the same
        // distinct keys.
        nodes.push_back(std::make_unique<Node>(*this, name, 1000 + nodes.size() * 77, address));
        // Every node starts from the same wall-clock time, 50 × 365 days after the WallTime epoch.
        nodes.back()->engine->setWallClock(WallTime{} + std::chrono::hours(24 * 365 * 50), now);
        return *nodes.back();
    }

    void post(Node& from, const Endpoint& to, std::span<const std::uint8_t> bytes) {
        Datagram d{from.address, to, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), now};
        // Recording comes before the filter, so countSent and sendTimes include lost datagrams.
        from.sent.push_back(d);
        if (filter && !filter(d)) return;  // lost on the way
        queue.push_back(std::move(d));
    }

    // Delivers queued datagrams (and whatever they cause) until none is left.
    int pump() {
        // The clock does not move here: a whole handshake and the staged data it releases complete
        // at one instant. Datagrams posted while receiving join the back of the same queue and are
        // handled in this loop. A datagram addressed to no node is dropped without being counted.
        int moved = 0;
        while (!queue.empty()) {
            Datagram d = std::move(queue.front());
            queue.pop_front();
            for (auto& node : nodes) {
                if (node->address == d.to) {
                    node->engine->receiveDatagram(d.bytes, d.from, now);
                    ++moved;
                    break;
                }
            }
        }
        return moved;
    }

    // The earliest deadline over all engines, or nullopt when none has one.
    std::optional<TimePoint> nextDeadline() const {
        std::optional<TimePoint> best;
        for (const auto& node : nodes) {
            const auto d = node->engine->nextDeadline();
            if (d && (!best || *d < *best)) best = d;
        }
        return best;
    }

    // Moves the clock to `until`, stopping at every engine deadline on the way.
    void advance(std::chrono::steady_clock::duration span) {
        const TimePoint until = now + span;
        pump();
        while (true) {
            const auto d = nextDeadline();
            if (!d || *d > until) break;
            // The max keeps the clock from going backwards when a deadline is already past. All
            // nodes are ticked, not only the one that is due.
            now = std::max(now, *d);
            for (auto& node : nodes) node->engine->tick(now);
            pump();
        }
        // A final tick at the target time, so deadlines falling exactly on it fire even when
        // handled in the loop already.
        now = until;
        for (auto& node : nodes) node->engine->tick(now);
        pump();
    }

    std::function<bool(const Datagram&)> filter;  // false: drop
    std::deque<Datagram> queue;
    std::vector<std::unique_ptr<Node>> nodes;
    TimePoint now;
};

inline Node::Node(Network& net, std::string nodeName, std::uint64_t seed, Endpoint addr)
    : network(net), name(std::move(nodeName)), random(seed), address(addr) {
    random.fill(privateKey.data(), privateKey.size());
    // X25519 clamping: clear the low three bits, clear the top bit and set the one below it.
    privateKey[0] &= 248;
    privateKey[31] = static_cast<std::uint8_t>((privateKey[31] & 127) | 64);
    EXPECT_TRUE(x25519Public(publicKey.data(), privateKey.data()));
    // Created only after the keys exist.
    engine = std::make_unique<Engine>(*this, log, random);
}

inline void Node::sendDatagram(const Endpoint& to, std::span<const std::uint8_t> datagram) {
    network.post(*this, to, datagram);
}

inline Endpoint endpointOf(const char* text) { return *parseEndpoint(text); }

// An IPv4 packet with a correct total length and a recognisable payload.
inline std::vector<std::uint8_t> ipv4Packet(const char* source, const char* destination, std::size_t payload = 20,
                                            std::uint8_t fill = 0xab) {
    // Bytes not set below keep the fill value, including the header checksum; the payload starts
    // at byte 20, so byte 30 of a delivered packet carries the fill tests use to tell packets
    // apart.
    std::vector<std::uint8_t> p(20 + payload, fill);
    p[0] = 0x45;
    p[1] = 0;
    // Total length, big-endian, covers header and payload; TTL 64, protocol 17.
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[8] = 64;
    p[9] = 17;
    const auto s = *parseIpAddress(source);
    const auto d = *parseIpAddress(destination);
    std::copy_n(s.bytes.begin(), 4, p.begin() + 12);
    std::copy_n(d.bytes.begin(), 4, p.begin() + 16);
    return p;
}

inline std::vector<std::uint8_t> ipv6Packet(const char* source, const char* destination, std::size_t payload = 20) {
    std::vector<std::uint8_t> p(40 + payload, 0xcd);
    p[0] = 0x60;
    p[1] = p[2] = p[3] = 0;
    // Unlike IPv4, this length field counts only the payload after the 40-byte header; next header
    // 17, hop limit 64, fill 0xcd.
    p[4] = static_cast<std::uint8_t>(payload >> 8);
    p[5] = static_cast<std::uint8_t>(payload);
    p[6] = 17;
    p[7] = 64;
    const auto s = *parseIpAddress(source);
    const auto d = *parseIpAddress(destination);
    std::copy_n(s.bytes.begin(), 16, p.begin() + 8);
    std::copy_n(d.bytes.begin(), 16, p.begin() + 24);
    return p;
}

// The since bound is inclusive; its epoch default counts every datagram of that type.
inline std::size_t countSent(const Node& node, std::uint32_t type, TimePoint since = TimePoint{}) {
    return static_cast<std::size_t>(std::count_if(node.sent.begin(), node.sent.end(), [&](const Datagram& d) {
        return d.type() == type && d.at >= since;
    }));
}

inline std::vector<TimePoint> sendTimes(const Node& node, std::uint32_t type) {
    std::vector<TimePoint> out;
    for (const auto& d : node.sent) {
        if (d.type() == type) out.push_back(d.at);
    }
    return out;
}

// A client "a" (10.0.0.1, knows b's endpoint) and a server "b" (10.0.0.2,
// learns a's endpoint from the handshake).
struct PairFixture : ::testing::Test {
    Network net;
    // The Node objects are owned through unique_ptr, so these references stay valid when tests add
    // more nodes.
    Node& a = net.addNode("a", endpointOf("127.0.0.1:40001"));
    Node& b = net.addNode("b", endpointOf("127.0.0.1:51820"));

    std::string configA(const std::string& extra = "") const {
        return "private_key=" + a.privateHex() + "\npublic_key=" + b.publicHex() +
               "\nendpoint=127.0.0.1:51820\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n" + extra;
    }
    std::string configB(const std::string& extra = "") const {
        // No endpoint is given for a, so b can reply only after learning a's address from a
        // received handshake.
        return "private_key=" + b.privateHex() + "\nlisten_port=51820\npublic_key=" + a.publicHex() +
               "\nallowed_ip=10.0.0.1/32\nallowed_ip=fd00::1/128\n" + extra;
    }

    void configure(const std::string& extraA = "", const std::string& extraB = "") {
        ASSERT_TRUE(a.engine->applyConfig(configA(extraA), net.now));
        ASSERT_TRUE(b.engine->applyConfig(configB(extraB), net.now));
        a.engine->up(net.now);
        b.engine->up(net.now);
    }

    // a sends one packet to b; the handshake runs and the packet arrives.
    void establish() {
        // One pump is enough because the clock stands still while the handshake and the data
        // complete.
        configure();
        a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
        net.pump();
        ASSERT_EQ(b.delivered.size(), 1u);
    }

    // The engine's first peer; at() throws when the engine has none.
    PeerInfo infoOf(const Node& n) const { return n.engine->peers().at(0); }
};

}  // namespace orvo::wg::test
