// The tunnel network without a peer: what it sends, how dials fail, and that
// closing leaves lwIP ready for the next network.
#include "netstack/tunnel_network.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <arch/cc.h>
#include <lwip/priv/tcp_priv.h>

#include <optional>

namespace orvo {
namespace {

using namespace std::chrono_literals;

IpAddress address(const char* text) { return *parseBareAddress(text); }

// Runs one coroutine to completion (lwIP's periodic timers keep the
// io_context busy, so it never runs out of work by itself).
template <typename T>
T runOn(asio::io_context& io, asio::awaitable<T> task) {
    // Stays empty until the task finishes, and the loop below checks it after each single handler,
    // so it stops as soon as the value is set even though lwIP's timers are still queued.
    std::optional<T> result;
    // Capturing result and task by reference works because runOn does not return until this
    // coroutine has set result.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); }, asio::detached);
    while (!result) io.run_one();
    return std::move(*result);
}

TEST(TunnelNetwork, DialSendsASynAndFailsAtItsDeadline) {
    asio::io_context io;
    auto network = TunnelNetwork::create(io.get_executor(), address("10.77.0.2"), 1420);
    ASSERT_TRUE(network) << network.error().message;
    std::vector<std::vector<std::uint8_t>> sent;
    (*network)->setPacketOutput([&](std::span<const std::uint8_t> packet) { sent.emplace_back(packet.begin(), packet.end()); });

    // Nothing answers the SYN, since the output only records packets, so the dial runs to its 300
    // ms deadline and fails with a timeout message.
    auto result = runOn(io, (*network)->dial("10.77.0.1:7", std::chrono::steady_clock::now() + 300ms));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "dial tcp 10.77.0.1:7: i/o timeout");
    ASSERT_FALSE(sent.empty());
    const auto& syn = sent.front();
    ASSERT_GE(syn.size(), 40u);
    EXPECT_EQ(syn[0] >> 4, 4);   // IPv4
    EXPECT_EQ(syn[9], 6);        // TCP
    EXPECT_EQ(std::vector<std::uint8_t>(syn.begin() + 12, syn.begin() + 16), (std::vector<std::uint8_t>{10, 77, 0, 2}));
    EXPECT_EQ(std::vector<std::uint8_t>(syn.begin() + 16, syn.begin() + 20), (std::vector<std::uint8_t>{10, 77, 0, 1}));
    // The header length field counts 32-bit words, so 5 gives 20 bytes; from there, offsets 2 and
    // 3 hold the destination port and offset 13 the flags, where 0x02 is SYN.
    const std::size_t tcp = (syn[0] & 15) * 4;
    EXPECT_EQ(syn[tcp + 2] << 8 | syn[tcp + 3], 7);
    EXPECT_TRUE(syn[tcp + 13] & 0x02) << "SYN flag";
    EXPECT_EQ((*network)->openConnections(), 0u) << "the timed-out attempt is gone";
}

// lwIP starts its local port counter at a random port of 0xc000..0xffff.
// From the last one, the first dial must wrap to the range's first port, not
// fail every dial of the process with "buffer error".
TEST(TunnelNetwork, APortCounterStartingAtTheLastPortWrapsIntoTheRange) {
    asio::io_context io;
    auto network = TunnelNetwork::create(io.get_executor(), address("10.77.0.2"), 1420);
    ASSERT_TRUE(network) << network.error().message;
    std::vector<std::uint16_t> sourcePorts;
    (*network)->setPacketOutput([&](std::span<const std::uint8_t> packet) {
        const std::size_t tcp = (packet[0] & 15) * 4;
        // Keeps the source port of TCP packets only, and only when the packet is long enough to
        // hold a 20-byte TCP header.
        if (packet.size() >= tcp + 20 && packet[9] == 6) sourcePorts.push_back(packet[tcp] << 8 | packet[tcp + 1]);
    });
    // With the next random draw set to 0xffff, the tcp_init below starts the port counter at the
    // range's last port.
    orvoLwipSetNextRandom(0xffff);
    tcp_init();  // draws the counter's start again

    // Both dials time out after 50 ms; the first packet must come from 0xc000 and the last, from
    // the second dial, from 0xc001, with any retransmissions in between keeping their dial's port.
    for (int dial = 0; dial < 2; ++dial) {
        auto result = runOn(io, (*network)->dial("10.77.0.1:7", std::chrono::steady_clock::now() + 50ms));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "dial tcp 10.77.0.1:7: i/o timeout");
    }
    ASSERT_FALSE(sourcePorts.empty());
    EXPECT_EQ(sourcePorts.front(), 0xc000);
    EXPECT_EQ(sourcePorts.back(), 0xc001);
}

TEST(TunnelNetwork, DialErrorsAreValues) {
    asio::io_context io;
    auto network = TunnelNetwork::create(io.get_executor(), address("10.77.0.2"), 1420);
    ASSERT_TRUE(network);
    // Each target fails before any connection is made; the IPv6 target finds no route because this
    // network's own address is IPv4.
    const std::pair<const char*, const char*> cases[] = {
        {"server.example:22", "not a literal IP address"},
        {"10.77.0.1", "missing port"},
        {"[fd77::1]:22", "no route"},
    };
    for (const auto& [target, why] : cases) {
        auto result = runOn(io, (*network)->dial(target, std::chrono::steady_clock::now() + 1s));
        ASSERT_FALSE(result) << target;
        EXPECT_NE(result.error().message.find(why), std::string::npos) << result.error().message;
    }
}

TEST(TunnelNetwork, OnlyOneAtATimeAndReusableAfterClose) {
    asio::io_context io;
    auto first = TunnelNetwork::create(io.get_executor(), address("10.77.0.2"), 1420);
    ASSERT_TRUE(first);
    // A second network cannot be created while the first still exists, even with a different
    // address.
    EXPECT_FALSE(TunnelNetwork::create(io.get_executor(), address("10.77.0.3"), 1420));
    (*first)->close();
    // A dial on a closed network fails at once, so no deadline is needed.
    auto dialClosed = runOn(io, (*first)->dial("10.77.0.1:7"));
    ASSERT_FALSE(dialClosed);
    EXPECT_NE(dialClosed.error().message.find("closed"), std::string::npos);
    // Releasing the closed network is what lets the next create succeed.
    first->reset();

    // Each iteration's network is dropped at the end of that iteration, and the next create still
    // succeeds, first with an IPv6 address and then with IPv4.
    for (const char* local : {"fd77::2", "10.77.0.2"}) {
        auto next = TunnelNetwork::create(io.get_executor(), address(local), 1420);
        ASSERT_TRUE(next) << local << ": " << next.error().message;
        int packets = 0;
        (*next)->setPacketOutput([&](std::span<const std::uint8_t>) { ++packets; });
        // A colon marks an IPv6 local address, which needs a bracketed IPv6 target of the same
        // family.
        const std::string target = std::string(local).find(':') != std::string::npos ? "[fd77::1]:7" : "10.77.0.1:7";
        auto result = runOn(io, (*next)->dial(target, std::chrono::steady_clock::now() + 100ms));
        EXPECT_FALSE(result);
        EXPECT_GT(packets, 0) << local;
    }
}

TEST(TunnelNetwork, CloseFailsAPendingDial) {
    asio::io_context io;
    auto network = TunnelNetwork::create(io.get_executor(), address("10.77.0.2"), 1420);
    ASSERT_TRUE(network);
    // The timer fires after 50 ms, while the dial below, which has no deadline, is still waiting
    // for a reply.
    asio::steady_timer closer(io);
    closer.expires_after(50ms);
    closer.async_wait([&](std::error_code) { (*network)->close(); });
    // The dial is under way when the close comes.
    auto result = runOn(io, (*network)->dial("10.77.0.1:7"));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("closed network connection"), std::string::npos) << result.error().message;
}

TEST(TunnelNetwork, RefusesABadMtu) {
    asio::io_context io;
    // An MTU of 100 is refused, so no network is created.
    EXPECT_FALSE(TunnelNetwork::create(io.get_executor(), address("10.77.0.2"), 100));
}

}  // namespace
}  // namespace orvo
