// The engine's UDP transport over loopback: what arrives on its two sockets
// reaches the receiver intact, and what it sends in one batch leaves even
// when the system refuses one datagram of it.
#include "tunnel/udp_transport.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <map>
#include <vector>

namespace orvo {
namespace {

using namespace std::chrono_literals;

// Datagram `index` of a family: its first byte names the family, the next
// two its index, and its length and every further byte follow from both.
std::vector<std::uint8_t> taggedDatagram(std::uint8_t family, int index) {
    std::vector<std::uint8_t> bytes(64 + static_cast<std::size_t>((index * 37 + family * 11) % 1300));
    bytes[0] = family;
    bytes[1] = static_cast<std::uint8_t>(index >> 8);
    bytes[2] = static_cast<std::uint8_t>(index);
    for (std::size_t i = 3; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(family * 31 + index + i);
    return bytes;
}

void runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) io.run_one_for(50ms);
}

TEST(UdpTransport, BothFamiliesAtOnceArriveIntact) {
    asio::io_context io;
    constexpr int kPerFamily = 400;
    std::map<std::uint8_t, int> intact;
    std::vector<std::string> broken;
    UdpTransport transport(
        io,
        [&](std::span<std::uint8_t> datagram, const wg::Endpoint& from) {
            if (datagram.size() < 3) {
                broken.push_back("short datagram");
                return;
            }
            const std::uint8_t family = datagram[0];
            const int index = (datagram[1] << 8) | datagram[2];
            const auto expected = taggedDatagram(family, index);
            const bool fromRightFamily = (family == 4) == from.address.isV4();
            if (std::vector<std::uint8_t>(datagram.begin(), datagram.end()) != expected || !fromRightFamily) {
                broken.push_back("family " + std::to_string(family) + " #" + std::to_string(index) + ", " +
                                 std::to_string(datagram.size()) + " bytes");
                return;
            }
            ++intact[family];
        },
        nullptr);
    ASSERT_TRUE(transport.open(0));

    asio::ip::udp::socket sender4(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::error_code ec;
    asio::ip::udp::socket sender6(io);
    sender6.open(asio::ip::udp::v6(), ec);
    if (!ec) sender6.bind({asio::ip::address_v6::loopback(), 0}, ec);
    // Linux and Wine both have it; without it the test cannot say anything.
    ASSERT_FALSE(ec) << "no IPv6 loopback to send from: " << ec.message();
    const asio::ip::udp::endpoint to4(asio::ip::address_v4::loopback(), transport.port());
    const asio::ip::udp::endpoint to6(asio::ip::address_v6::loopback(), transport.port());

    // Everything is queued on both sockets before the transport runs, so
    // both have completions ready at the same time.
    for (int i = 0; i < kPerFamily; ++i) {
        const auto a = taggedDatagram(4, i);
        const auto b = taggedDatagram(6, i);
        sender4.send_to(asio::buffer(a), to4);
        sender6.send_to(asio::buffer(b), to6);
    }
    runUntil(io, [&] { return intact[4] + intact[6] + static_cast<int>(broken.size()) >= 2 * kPerFamily; }, 10s);

    EXPECT_TRUE(broken.empty()) << broken.size() << " mixed up, the first: " << broken.front();
    EXPECT_EQ(intact[4], kPerFamily);
    EXPECT_EQ(intact[6], kPerFamily);
    transport.close();
}

#ifdef __linux__
// Before the tunnel's TCP timers run, the transport takes in what already
// waits on its sockets, in bursts, without its own handler having run: the
// ACKs that arrived while the thread slept come before any timeout.
TEST(UdpTransport, WhatWaitsOnTheSocketIsTakenInWithoutAWait) {
    asio::io_context io;
    constexpr int kWaiting = 150;
    int intact = 0, bursts = 0;
    UdpTransport transport(
        io,
        [&](std::span<std::uint8_t> datagram, const wg::Endpoint&) {
            const int index = datagram.size() >= 3 ? (datagram[1] << 8) | datagram[2] : -1;
            if (index >= 0 && std::vector<std::uint8_t>(datagram.begin(), datagram.end()) == taggedDatagram(4, index)) {
                ++intact;
            }
        },
        [&] { ++bursts; });
    ASSERT_TRUE(transport.open(0));
    asio::ip::udp::socket sender(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), transport.port());
    for (int i = 0; i < kWaiting; ++i) sender.send_to(asio::buffer(taggedDatagram(4, i)), to);

    // The loop has not run: only receivePending can have taken them.
    transport.receivePending();
    EXPECT_EQ(intact, kWaiting);
    EXPECT_GE(bursts, 3) << "taken in bursts, each answered at its end";
    transport.receivePending();
    EXPECT_EQ(intact, kWaiting) << "nothing more waits";
    transport.close();
}
#endif

TEST(UdpTransport, ARefusedDatagramDropsOnlyItself) {
    asio::io_context io;
    UdpTransport transport(io, [](std::span<std::uint8_t>, const wg::Endpoint&) {}, nullptr);
    ASSERT_TRUE(transport.open(0));

    asio::ip::udp::socket receiver(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    receiver.non_blocking(true);
    wg::Endpoint good{wg::IpAddress::v4(127, 0, 0, 1), receiver.local_endpoint().port()};
    // Port 0 is no destination: the system refuses that datagram alone.
    wg::Endpoint refused{wg::IpAddress::v4(127, 0, 0, 1), 0};

    // Sent from one handler, so the datagrams leave together in one batch
    // where the system batches.
    asio::post(io, [&] {
        for (int i = 0; i < 10; ++i) {
            const std::uint8_t payload[2] = {static_cast<std::uint8_t>(i), 0xAB};
            transport.send(i == 4 ? refused : good, payload);
        }
    });
    std::vector<int> arrived;
    runUntil(io, [&] {
        std::uint8_t buffer[16];
        std::error_code ec;
        for (;;) {
            const std::size_t n = receiver.receive(asio::buffer(buffer), 0, ec);
            if (ec) break;
            if (n == 2) arrived.push_back(buffer[0]);
        }
        return arrived.size() >= 9;
    }, 5s);
    EXPECT_EQ(arrived, (std::vector<int>{0, 1, 2, 3, 5, 6, 7, 8, 9}));
    transport.close();
}

TEST(UdpTransport, RunsOfEqualSizeLeaveAsTheDatagramsTheyWere) {
    // Runs of equal size to one destination may leave as one segmented
    // message; each still arrives as the datagram it was, in order, and
    // a change of size or destination starts a new run.
    asio::io_context io;
    UdpTransport transport(io, [](std::span<std::uint8_t>, const wg::Endpoint&) {}, nullptr);
    ASSERT_TRUE(transport.open(0));
    asio::ip::udp::socket a(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::udp::socket b(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    a.non_blocking(true);
    b.non_blocking(true);
    const wg::Endpoint toA{wg::IpAddress::v4(127, 0, 0, 1), a.local_endpoint().port()};
    const wg::Endpoint toB{wg::IpAddress::v4(127, 0, 0, 1), b.local_endpoint().port()};

    struct Run {
        int count;
        std::size_t size;
        bool toA;
    };
    const std::vector<Run> runs = {{20, 1452, true}, {1, 700, true}, {10, 1452, false}, {5, 300, true},
                                   {1, 1452, true},  {2, 1, false},  {24, 1452, true}};
    std::vector<std::vector<std::uint8_t>> expectA, expectB;
    int index = 0;
    for (const Run& run : runs) {
        for (int i = 0; i < run.count; ++i, ++index) {
            std::vector<std::uint8_t> d(run.size);
            for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<std::uint8_t>(index * 7 + k);
            (run.toA ? expectA : expectB).push_back(std::move(d));
        }
    }
    // From one handler, so they leave together in one batch.
    asio::post(io, [&] {
        std::size_t ia = 0, ib = 0;
        for (const Run& run : runs) {
            for (int i = 0; i < run.count; ++i) {
                if (run.toA) transport.send(toA, expectA[ia++]);
                else transport.send(toB, expectB[ib++]);
            }
        }
    });
    std::vector<std::vector<std::uint8_t>> gotA, gotB;
    const auto drain = [](asio::ip::udp::socket& s, std::vector<std::vector<std::uint8_t>>& into) {
        std::vector<std::uint8_t> buffer(65536);
        std::error_code ec;
        for (;;) {
            const std::size_t n = s.receive(asio::buffer(buffer), 0, ec);
            if (ec) break;
            into.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
    };
    runUntil(io, [&] {
        drain(a, gotA);
        drain(b, gotB);
        return gotA.size() >= expectA.size() && gotB.size() >= expectB.size();
    }, 5s);
    EXPECT_EQ(gotA.size(), expectA.size());
    EXPECT_EQ(gotB.size(), expectB.size());
    EXPECT_TRUE(gotA == expectA) << "the datagrams to the first destination differ";
    EXPECT_TRUE(gotB == expectB) << "the datagrams to the second destination differ";
    transport.close();
}

}  // namespace
}  // namespace orvo
