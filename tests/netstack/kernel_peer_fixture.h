// The fixture for tests of the tunnel network against the Linux kernel's
// TCP: a KernelPeer with an echo service (port 7) and a service that never
// reads (port 9000), a tunnel network on the TUN device, and filters that can
// drop chosen packets on the way in either direction. Helpers dial the echo
// service and echo a checked pattern through it.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <lwip/tcp.h>

#include "kernel_peer.h"
#include "netstack/tunnel_network.h"
#include "support/echo_transfer.h"

namespace orvo::test {

using namespace std::chrono_literals;

// What a test looks at in an IPv4 TCP segment.
struct Segment {
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;                // FIN 0x01, SYN 0x02, RST 0x04, ACK 0x10
    std::uint16_t window = 0;              // as sent, before scaling
    std::optional<std::uint8_t> wscale;    // the window scale option, on a SYN
    std::size_t payload = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sacks;  // SACK blocks [left, right), in order
};

inline std::optional<Segment> tcpSegment(std::span<const std::uint8_t> packet) {
    if (packet.size() < 20 || (packet[0] >> 4) != 4 || packet[9] != 6) return std::nullopt;
    const std::size_t ipHeader = (packet[0] & 0x0F) * 4u;
    const std::size_t total = (std::size_t(packet[2]) << 8) | packet[3];
    if (packet.size() < ipHeader + 20 || total > packet.size()) return std::nullopt;
    const std::uint8_t* tcp = packet.data() + ipHeader;
    const std::size_t tcpHeader = (tcp[12] >> 4) * 4u;
    if (tcpHeader < 20 || total < ipHeader + tcpHeader) return std::nullopt;
    Segment segment;
    std::uint32_t word;
    std::memcpy(&word, tcp + 4, 4);
    segment.seq = ntohl(word);
    std::memcpy(&word, tcp + 8, 4);
    segment.ack = ntohl(word);
    segment.flags = tcp[13];
    segment.window = static_cast<std::uint16_t>((tcp[14] << 8) | tcp[15]);
    segment.payload = total - ipHeader - tcpHeader;
    for (std::size_t i = 20; i < tcpHeader;) {
        const std::uint8_t kind = tcp[i];
        if (kind == 0) break;
        if (kind == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= tcpHeader || tcp[i + 1] < 2) break;
        if (kind == 3 && tcp[i + 1] == 3 && i + 2 < tcpHeader) segment.wscale = tcp[i + 2];
        if (kind == 5 && i + tcp[i + 1] <= tcpHeader) {
            for (std::size_t b = i + 2; b + 8 <= i + tcp[i + 1]; b += 8) {
                std::uint32_t left, right;
                std::memcpy(&left, tcp + b, 4);
                std::memcpy(&right, tcp + b + 4, 4);
                segment.sacks.emplace_back(ntohl(left), ntohl(right));
            }
        }
        i += tcp[i + 1];
    }
    return segment;
}

// The congestion window a sender is working to. In fast recovery lwIP lends
// the window a segment for each duplicate ACK (the flight stays where it
// was), so cwnd there can be far above the window that recovery returns to:
// the slow start threshold is that window.
inline std::uint32_t windowInUse(const tcp_pcb* pcb) {
    if ((pcb->flags & TF_INFR) != 0) return std::min<std::uint32_t>(pcb->cwnd, pcb->ssthresh);
    return pcb->cwnd;
}

// What the sender was doing when it sent a lost segment again: a fast
// retransmission (inside fast recovery) or one after a timeout.
struct Resend {
    std::chrono::steady_clock::time_point at;
    bool inFastRecovery = false;
    bool afterTimeout = false;
};

// A timeout has fired and its resending is under way: the whole flight
// again (TF_RTO), or first its first segment alone, until the ACKs tell
// whether the timeout was needless (frto).
inline bool afterTimeout(const tcp_pcb* pcb) { return (pcb->flags & TF_RTO) != 0 || pcb->frto != 0; }

inline Resend resendOf(const tcp_pcb* pcb) {
    return Resend{std::chrono::steady_clock::now(), (pcb->flags & TF_INFR) != 0, afterTimeout(pcb)};
}

// A data segment whose first transmission was lost: when, and how it first
// went again.
struct LostSegment {
    std::optional<std::chrono::steady_clock::time_point> lostAt;
    std::optional<Resend> resent;
};

class KernelPeerTest : public testing::Test {
protected:
    using Clock = std::chrono::steady_clock;

    void SetUp() override {
        auto created = KernelPeer::create();
        // This tier runs as root; a peer that cannot be made is a failure.
        ASSERT_TRUE(created) << created.error().message;
        peer_ = std::move(*created);
        ASSERT_TRUE(peer_->run("socat TCP-LISTEN:7,bind=" + peer_->peerIp() + ",fork,reuseaddr EXEC:cat,nofork >/dev/null 2>&1 &"));
        ASSERT_TRUE(peer_->run("socat TCP-LISTEN:9000,bind=" + peer_->peerIp() + ",fork,reuseaddr EXEC:\"sleep 60\" >/dev/null 2>&1 &"));
        ASSERT_TRUE(peer_->run("for i in $(seq 100); do ss -ltn | grep -q :9000 && ss -ltn | grep -q \":7 \" && exit 0; sleep 0.05; done; exit 1"));
        tun_.emplace(io_, ::dup(peer_->tunFd()));
        std::error_code ec;
        tun_->non_blocking(true, ec);
        openNetwork();
        asio::co_spawn(io_, pumpFromKernel(), asio::detached);
    }

    void TearDown() override {
        // The filters may hold the ended test's locals.
        outputFilter_ = nullptr;
        inputFilter_ = nullptr;
        kernelReceives_ = nullptr;
        held_.clear();
        heldTimer_.cancel();
        if (network_) network_->close();
        network_.reset();
        if (tun_) tun_->close();
        io_.run_for(50ms);
    }

    void openNetwork() {
        auto network = TunnelNetwork::create(io_.get_executor(), *parseBareAddress(peer_->localIp()), 1420);
        ASSERT_TRUE(network) << network.error().message;
        network_ = std::move(*network);
        const int fd = peer_->tunFd();
        network_->setPacketOutput([this, fd](std::span<const std::uint8_t> packet) {
            if (outputFilter_ && !outputFilter_(packet)) return;  // lost on the way
            if (outputDelay_.count() > 0) {
                holdForKernel(packet);
                return;
            }
            writeToKernel(fd, packet);
        });
    }

    // Lets the network take in what waits on the device before it runs due
    // timers, as the tunnel's transport does. Off by default: the recovery
    // tests were measured with one packet delivered per turn of the loop.
    void takePendingInputFirst() {
        pendingInputFirst_ = true;
        network_->setPendingInput([this] { takePendingInput(); });
    }

    void writeToKernel(int fd, std::span<const std::uint8_t> packet) {
        if (kernelReceives_) kernelReceives_(packet);
        // A full device queue drops the packet, as a network would.
        (void)!::write(fd, packet.data(), packet.size());
    }

    // Keeps the packet for outputDelay_, in order, as a long path would.
    void holdForKernel(std::span<const std::uint8_t> packet) {
        const bool idle = held_.empty();
        held_.push_back({Clock::now() + outputDelay_, std::vector<std::uint8_t>(packet.begin(), packet.end())});
        if (idle) releaseHeld();
    }

    void releaseHeld() {
        while (!held_.empty() && held_.front().due <= Clock::now()) {
            writeToKernel(peer_->tunFd(), held_.front().packet);
            held_.pop_front();
        }
        if (held_.empty()) return;
        heldTimer_.expires_at(held_.front().due);
        heldTimer_.async_wait([this](const std::error_code& ec) {
            if (!ec) releaseHeld();
        });
    }

    // Loses the first transmission of our data segment at `seq` and notes in
    // `lost` when that was and how the segment first went again (pcb is the
    // connection's). Everything else passes.
    void loseFirstSend(std::uint32_t seq, const tcp_pcb* pcb, LostSegment& lost) {
        outputFilter_ = [seq, pcb, &lost](std::span<const std::uint8_t> packet) {
            const auto segment = tcpSegment(packet);
            if (!segment || segment->payload == 0 || segment->seq != seq) return true;
            if (!lost.lostAt) {
                lost.lostAt = Clock::now();
                return false;
            }
            if (!lost.resent) lost.resent = resendOf(pcb);
            return true;
        };
    }

    // Lets `packet` reach the kernel `delay` from now, after the ones sent
    // in between: a segment held back on the way.
    void reachKernelLater(std::span<const std::uint8_t> packet, std::chrono::milliseconds delay) {
        auto timer = std::make_shared<asio::steady_timer>(io_, delay);
        timer->async_wait([this, timer, copy = std::vector<std::uint8_t>(packet.begin(), packet.end())](
                              const std::error_code& ec) {
            if (!ec && tun_ && tun_->is_open()) (void)!::write(peer_->tunFd(), copy.data(), copy.size());
        });
    }

    // The network's pending input, taken before its timers run: what the
    // pump holds and what waits on the device, as one burst when the kernel's
    // packets come in bursts.
    // True when the device had no more.
    bool takePendingInput() {
        if (!network_) return true;
        if (burst_ > 1) network_->beginBurst();
        holdInput_ = false;
        for (auto& packet : std::exchange(heldInput_, {})) deliverFromKernel(packet);
        bool drained = false;
        for (int i = 0; i < 1024 && !drained; ++i) {
            std::error_code ec;
            const std::size_t n = tun_->read_some(asio::buffer(pendingBuffer_), ec);
            drained = ec.value() != 0;
            if (!drained) deliverFromKernel(std::span(pendingBuffer_.data(), n));
        }
        if (burst_ > 1) network_->endBurst();
        return drained;
    }

    // Waits until the device has packets and reads them only then, so that
    // none is ever read and not yet delivered: the network's pending input
    // reads the same device, and the packets keep their order. The wait
    // reports only packets that arrive after it began: everything already
    // there is read first.
    asio::awaitable<void> pumpFromKernel() {
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            std::error_code ec;
            co_await tun_->async_wait(asio::posix::descriptor_base::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            for (bool drained = false; !drained && tun_->is_open();) {
                if (holdInput_) {
                    std::size_t n;
                    while ((n = tun_->read_some(asio::buffer(buffer), ec)), !ec) {
                        heldInput_.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
                    }
                    drained = true;
                } else if (burst_ <= 1) {
                    drained = pendingInputFirst_ ? takePendingInput() : deliverOne(buffer);
                } else {
                    drained = deliverBurst(buffer);
                }
                if (!drained) co_await asio::post(io_, asio::use_awaitable);
            }
        }
    }

    // One packet from the device. True when the device had none.
    bool deliverOne(std::vector<std::uint8_t>& buffer) {
        std::error_code ec;
        const std::size_t n = tun_->read_some(asio::buffer(buffer), ec);
        if (ec) return true;
        deliverFromKernel(std::span(buffer.data(), n));
        return false;
    }

    // Up to burst_ packets that arrive within a millisecond, as one burst (a
    // socket's batch under load). True when the device had no more.
    bool deliverBurst(std::vector<std::uint8_t>& buffer) {
        std::error_code ec;
        std::size_t n = tun_->read_some(asio::buffer(buffer), ec);
        if (ec) return true;
        if (network_) network_->beginBurst();
        deliverFromKernel(std::span(buffer.data(), n));
        const auto gatherEnd = Clock::now() + 1ms;
        bool drained = false;
        for (int i = 1; i < burst_;) {
            n = tun_->read_some(asio::buffer(buffer), ec);
            if (!ec) {
                deliverFromKernel(std::span(buffer.data(), n));
                ++i;
                continue;
            }
            drained = ec == asio::error::would_block;
            if (!drained || Clock::now() >= gatherEnd) break;
            pollfd ready{tun_->native_handle(), POLLIN, 0};
            (void)::poll(&ready, 1, 1);
        }
        if (network_) network_->endBurst();
        ++bursts_;
        return drained;
    }

    void deliverFromKernel(std::span<std::uint8_t> packet) {
        if (inputFilter_ && !inputFilter_(packet)) return;
        if (network_) network_->deliverPacket(packet);
    }

    // Runs the io_context until done() or the limit.
    template <typename Done>
    void runUntil(Done done, std::chrono::milliseconds limit = 60s) {
        const auto end = Clock::now() + limit;
        while (!done() && Clock::now() < end) io_.run_one_for(100ms);
    }

    template <typename T>
    T await(asio::awaitable<T> task) {
        std::optional<T> result;
        asio::co_spawn(io_, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); }, asio::detached);
        runUntil([&] { return result.has_value(); });
        EXPECT_TRUE(result.has_value()) << "the operation did not finish";
        return result ? std::move(*result) : T(orvo::fail("did not finish"));
    }

    std::string target(int port) const { return peer_->peerIp() + ":" + std::to_string(port); }

    // A connection to the peer's service on `port`, or null (the test has
    // failed) when it cannot be made.
    std::shared_ptr<TunnelConnection> dialPeer(int port) {
        auto dialed = await(network_->dial(target(port), Clock::now() + 5s));
        if (!dialed) {
            ADD_FAILURE() << dialed.error().message;
            return nullptr;
        }
        return *dialed;
    }

    // As above, with `pcb` set to the connection's pcb (the newest active
    // one); null when there is none.
    std::shared_ptr<TunnelConnection> dialPeer(int port, const tcp_pcb*& pcb) {
        auto connection = dialPeer(port);
        if (!connection) return nullptr;
        pcb = tcp_active_pcbs;
        if (pcb == nullptr) {
            ADD_FAILURE() << "no active pcb for the new connection";
            return nullptr;
        }
        return connection;
    }

    // A connection to the echo service, or null; with its pcb.
    std::shared_ptr<TunnelConnection> dialEcho() { return dialPeer(7); }
    std::shared_ptr<TunnelConnection> dialEcho(const tcp_pcb*& pcb) { return dialPeer(7, pcb); }

    // A connection to `port` with a round-trip estimate: 32 KB written and
    // acknowledged first. `pcb` is set to its pcb. Null (the test has
    // failed) when any step fails.
    std::shared_ptr<TunnelConnection> dialMeasured(int port, const tcp_pcb*& pcb) {
        auto connection = dialPeer(port, pcb);
        if (!connection) return nullptr;
        if (!writeAcknowledged(connection, pcb, 32 * 1024, 0x33)) {
            ADD_FAILURE() << "the first 32 KB were not acknowledged in time";
            return nullptr;
        }
        return connection;
    }

    // Writes `bytes` through the connection and waits until all of it is
    // acknowledged (pcb is the connection's); false when it is not in time.
    bool writeAcknowledged(const std::shared_ptr<TunnelConnection>& connection, const tcp_pcb* pcb,
                           std::size_t bytes, std::uint8_t fill) {
        std::vector<std::uint8_t> data(bytes, fill);
        std::optional<Status> written;
        asio::co_spawn(io_, [&]() -> asio::awaitable<void> { written.emplace(co_await connection->writeAll(data)); },
                       asio::detached);
        runUntil([&] { return written.has_value() && pcb->unacked == nullptr && pcb->unsent == nullptr; }, 10s);
        return written && *written && pcb->unacked == nullptr && pcb->unsent == nullptr;
    }

    // Echoes `bytes` of a checked pattern through the connection, waiting at
    // most `limit` for both directions to end.
    std::shared_ptr<EchoTransfer> echoThrough(std::shared_ptr<TunnelConnection> connection, std::uint64_t bytes,
                                              std::chrono::milliseconds limit) {
        auto transfer = std::make_shared<EchoTransfer>();
        transfer->total = bytes;
        startEchoTransfer(io_.get_executor(), std::move(connection), transfer);
        runUntil([&] { return transfer->done(); }, limit);
        return transfer;
    }

    asio::io_context io_;
    std::unique_ptr<KernelPeer> peer_;
    std::optional<asio::posix::stream_descriptor> tun_;
    std::unique_ptr<TunnelNetwork> network_;
    // What the tunnel network sends and what the kernel answers passes these
    // first, when set; false drops the packet. The input filter may change
    // the kernel's packet on its way in.
    std::function<bool(std::span<const std::uint8_t>)> outputFilter_;
    std::function<bool(std::span<std::uint8_t>)> inputFilter_;
    // Above 0, what the tunnel network sends reaches the kernel this much
    // later: a path whose round trip is about that long. kernelReceives_, when
    // set, sees each packet as it reaches the kernel.
    std::chrono::microseconds outputDelay_{0};
    std::function<void(std::span<const std::uint8_t>)> kernelReceives_;
    struct HeldPacket {
        Clock::time_point due;
        std::vector<std::uint8_t> packet;
    };
    std::deque<HeldPacket> held_;
    asio::steady_timer heldTimer_{io_};
    // Above 1, the kernel's packets are delivered in bursts of at most this
    // many, gathered for a millisecond at most, as the tunnel device delivers
    // a batch from its socket; bursts_ counts them.
    int burst_ = 1;
    int bursts_ = 0;
    // While set, what the kernel sends waits here instead of being delivered,
    // as packets wait in a socket for a thread that has not woken yet; the
    // network's pending input takes it in.
    bool pendingInputFirst_ = false;
    bool holdInput_ = false;
    std::vector<std::vector<std::uint8_t>> heldInput_;
    std::vector<std::uint8_t> pendingBuffer_ = std::vector<std::uint8_t>(65536);
};

}  // namespace orvo::test
