// How the tunnel network's TCP keeps to the window that the Linux kernel's
// receiver announces, while the kernel sends to it at the same time: data
// never goes past the announced right edge, and acknowledgements go on
// reaching a receiver whose window has closed.
#include <gtest/gtest.h>

#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernel_peer_fixture.h"
#include "support/temporary_folder.h"
#include "support/tcp_state.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::KernelPeerTest;
using test::tcpSegment;

constexpr std::uint8_t kSyn = 0x02, kAck = 0x10, kFinSynRst = 0x07;

// Sequence number order, modulo 2^32.
bool seqAfter(std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) > 0; }

// The right edge of the window the kernel announces, read off its segments:
// the scale comes from its SYN, whose own window is not scaled.
struct AnnouncedWindow {
    std::optional<std::uint8_t> scale;

    // The window a segment announces, in bytes; none for a SYN or before it.
    std::optional<std::uint32_t> of(const test::Segment& segment) {
        if (segment.flags & kSyn) {
            scale = segment.wscale.value_or(0);
            return std::nullopt;
        }
        if (!(segment.flags & kAck) || !scale) return std::nullopt;
        return std::uint32_t(segment.window) << *scale;
    }
};

// A service in the kernel's namespace that sends TOTAL bytes to the one
// client it accepts and reads 4 KB of what the client sends every READ_MS
// milliseconds (never, when 0), from a receive buffer of RCVBUF bytes: a
// slow or stuck reader on the far side of a busy connection.
constexpr const char* kSendingService = R"(import select, socket, sys, time
ip, port, rcvbuf, read_ms, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
listener.bind((ip, port))
listener.listen(1)
client, _ = listener.accept()
client.setblocking(False)
block = bytes(65536)
sent = 0
next_read = time.monotonic()
while True:
    if sent < total:
        try:
            sent += client.send(block[:min(len(block), total - sent)])
        except BlockingIOError:
            pass
    if read_ms > 0 and time.monotonic() >= next_read:
        try:
            if client.recv(4096) == b"":
                break
        except BlockingIOError:
            pass
        next_read = time.monotonic() + read_ms / 1000.0
    select.select([], [client] if sent < total else [], [], 0.0005)
)";

class KernelWindowTest : public KernelPeerTest {
protected:
    // Starts the sending service on port 9100 and dials it.
    std::shared_ptr<TunnelConnection> dialSendingService(int rcvbuf, double readMs, std::uint64_t total) {
        test::writeText(folder_.file("service.py"), kSendingService);
        const Status started = peer_->run("python3 " + folder_.file("service.py") + " " + peer_->peerIp() + " 9100 " +
                                          std::to_string(rcvbuf) + " " + std::to_string(readMs) + " " +
                                          std::to_string(total) + " >/dev/null 2>&1 &");
        if (!started) {
            ADD_FAILURE() << started.error().message;
            return nullptr;
        }
        if (!peer_->run("for i in $(seq 100); do ss -ltn | grep -q :9100 && exit 0; sleep 0.05; done; exit 1")) {
            ADD_FAILURE() << "the sending service did not start";
            return nullptr;
        }
        auto dialed = await(network_->dial(target(9100), Clock::now() + 5s));
        if (!dialed) {
            ADD_FAILURE() << dialed.error().message;
            return nullptr;
        }
        return *dialed;
    }

    // Writes up to `bytes` while reading everything the service sends,
    // until `want` bytes have arrived (and `more` says enough) or the limit;
    // returns what arrived.
    std::uint64_t writeAndRead(const std::shared_ptr<TunnelConnection>& connection, std::uint64_t bytes,
                               std::uint64_t want, std::chrono::milliseconds limit,
                               std::function<bool()> more = [] { return true; }) {
        auto received = std::make_shared<std::uint64_t>(0);
        asio::co_spawn(io_, [connection, bytes]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> block(64 * 1024, 0x5a);
            for (std::uint64_t sent = 0; sent < bytes && connection->isOpen(); sent += block.size()) {
                if (!co_await connection->writeAll(block)) co_return;
            }
        }, asio::detached);
        asio::co_spawn(io_, [connection, received]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> buffer(64 * 1024);
            for (;;) {
                auto n = co_await connection->readSome(buffer);
                if (!n || *n == 0) co_return;
                *received += *n;
            }
        }, asio::detached);
        runUntil([&] { return *received >= want && more(); }, limit);
        return *received;
    }

    test::TemporaryFolder folder_{"orvo-kp-window-"};
};

// Every data segment we send ends at or before the right edge of the
// window that the kernel last announced (Linux never moves that edge back).
// The kernel's own data is lost now and then on the way to us, so its
// retransmissions, with older sequence numbers than what it sent since,
// carry its newest acknowledgements and windows.
TEST_F(KernelWindowTest, DataNeverGoesPastTheWindowTheKernelAnnounced) {
    AnnouncedWindow announced;
    std::optional<std::uint32_t> rightEdge;  // the furthest the kernel has announced
    int kernelSegments = 0, overshoots = 0, dataSegments = 0;
    int atEdge = 0;  // data segments that end less than a segment short of the edge
    std::uint32_t worst = 0;
    inputFilter_ = [&](std::span<const std::uint8_t> packet) {
        auto segment = tcpSegment(packet);
        if (!segment) return true;
        if (auto window = announced.of(*segment)) {
            const std::uint32_t edge = segment->ack + *window;
            if (!rightEdge || seqAfter(edge, *rightEdge)) rightEdge = edge;
        }
        // One data segment in 40 lost on its first way: the kernel resends it.
        return segment->payload == 0 || ++kernelSegments % 40 != 0;
    };
    outputFilter_ = [&](std::span<const std::uint8_t> packet) {
        auto segment = tcpSegment(packet);
        if (!segment || segment->payload == 0 || !rightEdge) return true;
        ++dataSegments;
        const std::uint32_t end = segment->seq + std::uint32_t(segment->payload);
        if (!seqAfter(end, *rightEdge) && *rightEdge - end < 1380) ++atEdge;
        if (seqAfter(end, *rightEdge)) {
            ++overshoots;
            worst = std::max(worst, end - *rightEdge);
        }
        return true;
    };

    // A slow reader keeps our side at the edge of its window all along.
    const auto connection = dialSendingService(64 * 1024, 2, 24ull << 20);
    ASSERT_TRUE(connection);
    // The run lasts until enough of our own data has gone too: how soon the
    // kernel's 24 MB arrive depends on the machine.
    const std::uint64_t received =
        writeAndRead(connection, 64ull << 20, 24ull << 20, 60s, [&] { return dataSegments >= 300; });
    std::printf("%d data segments sent, %d of them up to the window's edge and %d past it (by up to %u bytes); "
                "%.1f MB received\n",
                dataSegments, atEdge, overshoots, worst, received / 1e6);
    EXPECT_EQ(received, 24ull << 20);
    // Each read of the slow reader opens the window by a few segments, and
    // the last of them reaches the edge: about one in three of all. How many
    // go in all depends on how fast the kernel's data arrives and ends the
    // run; a sender held back by its own window instead would reach the
    // edge almost never.
    EXPECT_GE(dataSegments, 300) << "too few data segments to judge";
    EXPECT_GT(atEdge * 10, dataSegments) << "the window was not what held our data back";
    EXPECT_EQ(overshoots, 0) << "data went past the right edge of the kernel's window";
    connection->abort();
}

// Puts a new window field into an IPv4 TCP segment, keeping its checksum
// right (the one's complement sum changes by the difference).
void setWindow(std::span<std::uint8_t> packet, std::uint16_t window) {
    std::uint8_t* tcp = packet.data() + (packet[0] & 0x0F) * 4u;
    const std::uint16_t old = static_cast<std::uint16_t>((tcp[14] << 8) | tcp[15]);
    std::uint32_t sum = static_cast<std::uint16_t>(~((tcp[16] << 8) | tcp[17]));
    sum += static_cast<std::uint16_t>(~old);
    sum += window;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const std::uint16_t checksum = static_cast<std::uint16_t>(~sum);
    tcp[14] = static_cast<std::uint8_t>(window >> 8);
    tcp[15] = static_cast<std::uint8_t>(window);
    tcp[16] = static_cast<std::uint8_t>(checksum >> 8);
    tcp[17] = static_cast<std::uint8_t>(checksum);
}

// A receiver that takes back part of a window it offered (RFC 9293 lets
// it; a middlebox can make it look so): once, the kernel's window arrives
// 48 KB larger than it announced. We send into it, the kernel keeps to its
// real window, and its service never reads, so the window closes with our
// data already sent past its edge. Linux drops a segment whose sequence
// number lies beyond a closed window without looking at its
// acknowledgement; our acknowledgements must carry one inside the window
// for the kernel's data to us to keep flowing.
TEST_F(KernelWindowTest, AcknowledgementsReachAKernelWhoseWindowClosedBelowWhatWeSent) {
    AnnouncedWindow announced;
    std::optional<std::uint32_t> edge;  // the kernel's real window, as last announced
    bool enlarged = false;
    // Until a segment with a newer sequence or acknowledgement number comes
    // after the enlarged one, a sender rightly believes the larger window
    // (lwIP and Linux take a smaller window only from such a segment).
    bool misled = false;
    std::uint32_t enlargedSeq = 0, enlargedAck = 0;
    int beyondEdge = 0;  // pure ACKs we sent with a sequence number past that edge, once it was told
    int dataBeyond = 0;  // data segments that went past it
    inputFilter_ = [&](std::span<std::uint8_t> packet) {
        auto segment = tcpSegment(packet);
        if (!segment) return true;
        const auto window = announced.of(*segment);
        if (!window) return true;
        edge = segment->ack + *window;
        if (misled && (seqAfter(segment->seq, enlargedSeq) || seqAfter(segment->ack, enlargedAck))) misled = false;
        // While data waits for the window, so that it goes into the part
        // that is not really there.
        if (!enlarged && *window > 0 && *window < 32 * 1024 && tcp_active_pcbs && tcp_active_pcbs->unsent) {
            enlarged = true;
            misled = true;
            enlargedSeq = segment->seq;
            enlargedAck = segment->ack;
            setWindow(packet, static_cast<std::uint16_t>((*window + 48 * 1024) >> *announced.scale));
        }
        return true;
    };
    outputFilter_ = [&](std::span<const std::uint8_t> packet) {
        auto segment = tcpSegment(packet);
        if (!segment || !edge) return true;
        if (segment->payload == 0 && (segment->flags & kFinSynRst) == 0 && !misled && seqAfter(segment->seq, *edge))
            ++beyondEdge;
        if (segment->payload > 0 && seqAfter(segment->seq + std::uint32_t(segment->payload), *edge)) ++dataBeyond;
        return true;
    };

    const auto connection = dialSendingService(1024 * 1024, 0, 32ull << 20);
    ASSERT_TRUE(connection);
    const std::uint64_t received = writeAndRead(connection, 16ull << 20, 32ull << 20, 20s);
    ASSERT_TRUE(enlarged) << "no window to enlarge came by";
    std::printf("%d data segments went past the kernel's real window; %.1f MB of 33.6 received; %d pure ACKs sent past "
                "the window's edge\n",
                dataBeyond, received / 1e6, beyondEdge);
    ASSERT_GT(dataBeyond, 0) << "no data went past the kernel's real window, so the case did not arise\n"
                             << test::describeTcpConnections();
    EXPECT_EQ(received, 32ull << 20) << "the kernel's data stopped: it no longer took our acknowledgements";
    EXPECT_EQ(beyondEdge, 0);
    connection->abort();
}

}  // namespace
}  // namespace orvo
