// The tunnel network against a real TCP stack: the Linux kernel in a network
// namespace of the test's own, reached through a TUN device.
#include <gtest/gtest.h>

#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>
#include <tcp_isn.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "kernel_peer_fixture.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::KernelPeerTest;
using test::tcpSegment;

TEST_F(KernelPeerTest, EchoesOneHundredMegabytesVerified) {
    const auto connection = dialEcho();
    ASSERT_TRUE(connection);
    const auto transfer = echoThrough(connection, 100ull << 20, 120s);
    EXPECT_TRUE(transfer->done());
    EXPECT_EQ(transfer->writerError, "");
    EXPECT_EQ(transfer->readerError, "");
    EXPECT_EQ(transfer->received, transfer->total) << "the echo ends with the peer's FIN after every byte";
    std::printf("echo of 100 MB each way through the kernel peer: %.2f s, %.1f MB/s each way\n", transfer->seconds(),
                100 / transfer->seconds());
    connection->close();
}

// The kernel sends 16 MB; we only acknowledge. Segment by segment, lwIP
// answers every second one (and each one that leaves a hole). Delivered in
// the bursts that a batch read gives, each burst gets one answer, and the
// reader that then takes the burst's data may announce the window it frees.
TEST_F(KernelPeerTest, SegmentsDeliveredInABurstAreAcknowledgedTogether) {
    ASSERT_TRUE(peer_->run("socat TCP-LISTEN:9001,bind=" + peer_->peerIp() +
                           ",fork,reuseaddr SYSTEM:\"head -c 16777216 /dev/zero\" >/dev/null 2>&1 &"));
    ASSERT_TRUE(peer_->run("for i in $(seq 100); do ss -ltn | grep -q :9001 && exit 0; sleep 0.05; done; exit 1"));
    struct Case {
        int burst;
        double mostAcksPerSegment, leastAcksPerSegment;
    };
    for (const Case c : {Case{1, 1.0, 0.45}, Case{16, 0.3, 0.0}}) {
        SCOPED_TRACE("bursts of up to " + std::to_string(c.burst));
        burst_ = c.burst;
        bursts_ = 0;
        int segments = 0, acks = 0;
        inputFilter_ = [&](std::span<const std::uint8_t> packet) {
            if (auto segment = tcpSegment(packet); segment && segment->payload > 0) ++segments;
            return true;
        };
        outputFilter_ = [&](std::span<const std::uint8_t> packet) {
            if (auto segment = tcpSegment(packet); segment && segment->payload == 0) ++acks;
            return true;
        };
        auto dialed = await(network_->dial(target(9001), Clock::now() + 5s));
        ASSERT_TRUE(dialed) << dialed.error().message;
        std::shared_ptr<TunnelConnection> connection = *dialed;
        std::optional<Result<std::uint64_t>> read;
        asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> buffer(64 * 1024);
            std::uint64_t total = 0;
            for (;;) {
                auto n = co_await connection->readSome(buffer);
                if (!n) {
                    read.emplace(std::unexpected(n.error()));
                    co_return;
                }
                if (*n == 0) break;
                total += *n;
            }
            read.emplace(total);
        }, asio::detached);
        runUntil([&] { return read.has_value(); }, 60s);
        ASSERT_TRUE(read.has_value());
        ASSERT_TRUE(*read) << read->error().message;
        EXPECT_EQ(**read, 16u << 20);
        const double perSegment = double(acks) / segments;
        std::printf("bursts of up to %d: %d segments in %d bursts, answered by %d ACKs (%.3f a segment)\n", c.burst,
                    segments, bursts_, acks, perSegment);
        EXPECT_LE(perSegment, c.mostAcksPerSegment);
        EXPECT_GE(perSegment, c.leastAcksPerSegment);
        connection->close();
        inputFilter_ = nullptr;
        outputFilter_ = nullptr;
        io_.run_for(50ms);
    }
}

// Initial sequence numbers that lwIP made the last plus the ticks since let
// anyone who saw one connection guess the next, and so forge its segments or
// resets. Ours are a keyed hash of the addresses and ports plus a clock: from
// one connection to the next they jump anywhere in the 32-bit space.
TEST_F(KernelPeerTest, InitialSequenceNumbersDoNotFollowFromTheLastOne) {
    std::vector<std::uint32_t> initial;
    outputFilter_ = [&](std::span<const std::uint8_t> packet) {
        const auto segment = tcpSegment(packet);
        if (segment && (segment->flags & 0x12) == 0x02) initial.push_back(segment->seq);
        return true;
    };
    // Refused dials: each SYN is answered at once, by the kernel itself.
    constexpr int kConnections = 64;
    for (int i = 0; i < kConnections; ++i) {
        auto refused = await(network_->dial(target(9), Clock::now() + 5s));
        ASSERT_FALSE(refused);
    }
    ASSERT_EQ(initial.size(), std::size_t(kConnections));
    // A step below 2^26 comes one time in 64 by chance; the ticks of a few
    // seconds give nothing else.
    int near = 0;
    std::array<int, 4> quarters{};
    for (std::size_t i = 0; i < initial.size(); ++i) {
        ++quarters[initial[i] >> 30];
        if (i > 0 && initial[i] - initial[i - 1] < (1u << 26)) ++near;
    }
    std::printf("%d of %d steps below 2^26; quarters of the space: %d %d %d %d\n", near, kConnections - 1, quarters[0],
                quarters[1], quarters[2], quarters[3]);
    EXPECT_LE(near, 6) << "each connection's number lies just above the one before";
    for (int q = 0; q < 4; ++q) EXPECT_GT(quarters[q], 0) << "no number in quarter " << q << " of the space";
}

// For one pair of addresses and ports the number moves on with the clock (4 us
// steps), so a new connection of the same pair starts above the old one's.
TEST_F(KernelPeerTest, TheInitialSequenceNumberOfOnePairOfEndsMovesOnWithTheClock) {
    ip_addr_t local{}, remote{};
    ASSERT_TRUE(ipaddr_aton(peer_->localIp().c_str(), &local));
    ASSERT_TRUE(ipaddr_aton(peer_->peerIp().c_str(), &remote));
    const std::uint32_t first = lwip_hook_tcp_isn(&local, 40000, &remote, 7);
    const std::uint32_t other = lwip_hook_tcp_isn(&local, 40001, &remote, 7);
    const auto start = Clock::now();
    std::this_thread::sleep_for(50ms);
    const std::uint32_t later = lwip_hook_tcp_isn(&local, 40000, &remote, 7);
    const auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    const std::uint32_t step = later - first;
    std::printf("%u steps of 4 us in %lld ms\n", step, static_cast<long long>(slept.count()));
    EXPECT_GE(step, (slept.count() - 1) * 250u);
    EXPECT_LE(step, (slept.count() + 1) * 250u);
    EXPECT_GE(other - first, 1u << 20) << "the next port's number is near this one's: not a keyed hash";
}

TEST_F(KernelPeerTest, RefusedAndUnansweredDialsFail) {
    auto refused = await(network_->dial(target(9), Clock::now() + 5s));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "dial tcp " + target(9) + ": connection refused");

    // Nothing answers for this address inside the namespace.
    std::string silent = peer_->peerIp();
    silent.back() = '3';
    const auto start = Clock::now();
    auto unanswered = await(network_->dial(silent + ":7", Clock::now() + 500ms));
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error().message, "dial tcp " + silent + ":7: i/o timeout");
    EXPECT_GE(Clock::now() - start, 450ms);
}

TEST_F(KernelPeerTest, CloseFailsOpenConnectionsAndTheNextNetworkWorks) {
    auto dialed = await(network_->dial(target(7), Clock::now() + 5s));
    ASSERT_TRUE(dialed) << dialed.error().message;
    std::shared_ptr<TunnelConnection> connection = *dialed;

    std::optional<Result<std::size_t>> pendingRead;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
        std::uint8_t byte[1];
        pendingRead.emplace(co_await connection->readSome(byte));
    }, asio::detached);
    io_.run_for(50ms);
    ASSERT_FALSE(pendingRead.has_value()) << "nothing was sent, so the read waits";

    network_->close();
    runUntil([&] { return pendingRead.has_value(); }, 5s);
    ASSERT_TRUE(pendingRead.has_value());
    EXPECT_FALSE(*pendingRead);
    const std::uint8_t data[1] = {1};
    auto written = await(connection->writeAll(data));
    EXPECT_FALSE(written);

    network_.reset();
    openNetwork();
    auto again = await(network_->dial(target(7), Clock::now() + 5s));
    ASSERT_TRUE(again) << again.error().message;
    const std::uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(await((*again)->writeAll(hello)));
    std::uint8_t echoed[5] = {};
    std::size_t got = 0;
    while (got < 5) {
        auto n = await((*again)->readSome(std::span(echoed + got, 5 - got)));
        ASSERT_TRUE(n && *n > 0);
        got += *n;
    }
    EXPECT_EQ(std::memcmp(echoed, hello, 5), 0);
}

TEST_F(KernelPeerTest, AWriterWaitsWhileThePeerDoesNotRead) {
    auto dialed = await(network_->dial(target(9000), Clock::now() + 5s));
    ASSERT_TRUE(dialed) << dialed.error().message;
    std::shared_ptr<TunnelConnection> connection = *dialed;
    std::optional<Status> written;
    std::vector<std::uint8_t> data(64u << 20, 0x5A);
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { written.emplace(co_await connection->writeAll(data)); },
                   asio::detached);
    runUntil([&] { return written.has_value(); }, 2s);
    EXPECT_FALSE(written.has_value()) << "64 MB cannot be taken by a peer that reads nothing";
    network_->close();
    runUntil([&] { return written.has_value(); }, 5s);
    ASSERT_TRUE(written.has_value());
    EXPECT_FALSE(*written);
}



TEST_F(KernelPeerTest, AHalfClosedConnectionLetsGoOfItsPcbInTimeWait) {
    // Two ways a TIME_WAIT pcb disappears without a callback: lwIP's own
    // expiry, and the network's close.
    for (const bool expireInLwip : {true, false}) {
        SCOPED_TRACE(expireInLwip ? "expired by lwIP" : "aborted by the network's close");
        auto dialed = await(network_->dial(target(7), Clock::now() + 5s));
        ASSERT_TRUE(dialed) << dialed.error().message;
        std::shared_ptr<TunnelConnection> connection = *dialed;
        const std::uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
        ASSERT_TRUE(await(connection->writeAll(hello)));
        // 0 would mean the end of the stream, which has not come.
        auto empty = await(connection->readSome(std::span<std::uint8_t>()));
        EXPECT_FALSE(empty);
        if (!empty) {
            EXPECT_EQ(empty.error().message, "read tcp " + target(7) + ": empty read buffer");
        }
        connection->shutdownWrite();
        // The echo answers our FIN with its own after the data.
        std::string echoed;
        for (;;) {
            std::uint8_t buffer[64];
            auto n = await(connection->readSome(buffer));
            ASSERT_TRUE(n) << n.error().message;
            if (*n == 0) break;
            echoed.append(reinterpret_cast<const char*>(buffer), *n);
        }
        EXPECT_EQ(echoed, "hello");
        runUntil([] { return tcp_tw_pcbs != nullptr; }, 5s);
        ASSERT_NE(tcp_tw_pcbs, nullptr) << "both FINs are acknowledged: the pcb is in TIME_WAIT";
        EXPECT_FALSE(connection->isOpen()) << "the pcb is lwIP's now";

        if (expireInLwip) {
            // TIME_WAIT lasts 2 MSL in slow-timer ticks: let them pass.
            tcp_ticks += 2 * TCP_MSL / TCP_SLOW_INTERVAL + 1;
            runUntil([] { return tcp_tw_pcbs == nullptr; }, 5s);
            ASSERT_EQ(tcp_tw_pcbs, nullptr) << "lwIP freed the pcb";
        } else {
            network_->close();
        }
        // None of these may touch the freed pcb.
        auto written = await(connection->writeAll(hello));
        EXPECT_FALSE(written);
        std::uint8_t byte[1];
        auto read = await(connection->readSome(byte));
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, 0u);
        connection->close();
        connection->abort();
        connection.reset();
        if (!expireInLwip) {
            network_.reset();
            openNetwork();
        }
    }
}

// A one-shot lwIP timer that resets the connection, armed from the packet
// output at the moment the writer has just run out of send space: it fires
// in the timers that the writer runs right before it waits.
tcp_pcb* armedTarget = nullptr;
bool abortFired = false;
void abortArmedTarget(void*) {
    abortFired = true;
    if (armedTarget != nullptr) tcp_abort(armedTarget);
    armedTarget = nullptr;
}

TEST_F(KernelPeerTest, AWriterWakesWhenATimerEndsItsConnection) {
    auto dialed = await(network_->dial(target(9000), Clock::now() + 5s));
    ASSERT_TRUE(dialed) << dialed.error().message;
    std::shared_ptr<TunnelConnection> connection = *dialed;
    ASSERT_NE(tcp_active_pcbs, nullptr);
    tcp_pcb* pcb = tcp_active_pcbs;  // the one connection of this network
    bool armed = true;
    abortFired = false;
    const int fd = peer_->tunFd();
    network_->setPacketOutput([&, fd](std::span<const std::uint8_t> packet) {
        if (armed && tcp_sndbuf(pcb) == 0) {
            armed = false;
            armedTarget = pcb;
            sys_timeout(0, abortArmedTarget, nullptr);
        }
        (void)!::write(fd, packet.data(), packet.size());
    });

    std::optional<Status> written;
    std::vector<std::uint8_t> data(64u << 20, 0x5A);
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { written.emplace(co_await connection->writeAll(data)); },
                   asio::detached);
    runUntil([&] { return written.has_value(); }, 5s);
    EXPECT_TRUE(abortFired);
    ASSERT_TRUE(written.has_value()) << "the writer still waits for a connection that is gone";
    ASSERT_FALSE(*written);
    EXPECT_EQ(written->error().message, "write tcp " + target(9000) + ": connection aborted");
}

}  // namespace
}  // namespace orvo
