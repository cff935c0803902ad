// Windows that grow with the path, against the Linux kernel's TCP over a
// path with a long round trip: the window we announce grows while our reader
// keeps up and stays at its start while the reader is slow, our send buffer
// grows so that more than the starting buffer is in flight, and what the
// window lets out leaves spread over the round trip.
#include <gtest/gtest.h>

#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arch/cc.h"
#include "kernel_peer_fixture.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::KernelPeerTest;
using test::tcpSegment;
using test::windowInUse;

constexpr std::uint8_t kSyn = 0x02, kAck = 0x10;
constexpr std::uint32_t kStartWindow = 512 * 1024;
constexpr auto kPathDelay = 100ms;

// Sequence number order, modulo 2^32.
bool seqAfter(std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) > 0; }

class KernelWindowGrowthTest : public KernelPeerTest {
protected:
    void SetUp() override {
        KernelPeerTest::SetUp();
        if (HasFatalFailure()) return;
        outputDelay_ = kPathDelay;
    }

    // Dials a service on the kernel's side that sends `bytes` and closes.
    std::shared_ptr<TunnelConnection> dialSender(std::uint64_t bytes) {
        return dialService(9300, "-U", "EXEC:\"head -c " + std::to_string(bytes) + " /dev/zero\"");
    }

    // Dials a service on the kernel's side that reads everything.
    std::shared_ptr<TunnelConnection> dialSink() { return dialService(9301, "-u", "OPEN:/dev/null"); }

    // socat's -u carries the connection's data to `other`, -U the other way.
    std::shared_ptr<TunnelConnection> dialService(int port, const std::string& direction, const std::string& other) {
        const std::string p = std::to_string(port);
        const Status started = peer_->run("socat " + direction + " TCP-LISTEN:" + p + ",bind=" + peer_->peerIp() + ",reuseaddr " +
                                          other + " >/dev/null 2>&1 &");
        if (!started) {
            ADD_FAILURE() << started.error().message;
            return nullptr;
        }
        if (!peer_->run("for i in $(seq 100); do ss -ltn | grep -q :" + p + " && exit 0; sleep 0.05; done; exit 1")) {
            ADD_FAILURE() << "the service did not start";
            return nullptr;
        }
        auto dialed = await(network_->dial(target(port), Clock::now() + 5s));
        if (!dialed) {
            ADD_FAILURE() << dialed.error().message;
            return nullptr;
        }
        return *dialed;
    }

    // Shows `seen` each of our ACKs as it reaches the kernel, with the window
    // it announces (scaled by the factor of our SYN).
    void watchAnnounced(std::function<void(const test::Segment&, std::uint32_t window)> seen) {
        kernelReceives_ = [this, seen = std::move(seen)](std::span<const std::uint8_t> packet) {
            const auto segment = tcpSegment(packet);
            if (!segment) return;
            if (segment->flags & kSyn) {
                ourScale_ = segment->wscale.value_or(0);
                return;
            }
            if (!(segment->flags & kAck) || !ourScale_) return;
            seen(*segment, std::uint32_t(segment->window) << *ourScale_);
        };
    }

    // Watches the windows we announce on the way to the kernel and the
    // kernel's data in flight: how far its data reaches past the
    // acknowledgement that had reached it.
    void watchReceiving() {
        watchAnnounced([this](const test::Segment& segment, std::uint32_t window) {
            largestWindow_ = std::max(largestWindow_, window);
            if (!ackAtKernel_ || seqAfter(segment.ack, *ackAtKernel_)) ackAtKernel_ = segment.ack;
        });
        inputFilter_ = [this](std::span<std::uint8_t> packet) {
            const auto segment = tcpSegment(packet);
            if (segment && segment->payload > 0 && ackAtKernel_) {
                const std::uint32_t end = segment->seq + std::uint32_t(segment->payload);
                if (seqAfter(end, *ackAtKernel_)) kernelInFlight_ = std::max(kernelInFlight_, end - *ackAtKernel_);
            }
            return true;
        };
    }

    // Reads until the end of the stream or `limit`, at most `perTick` bytes
    // every `tick` (all that comes when perTick is 0); returns what arrived.
    std::uint64_t readAll(const std::shared_ptr<TunnelConnection>& connection, std::size_t perTick,
                          std::chrono::milliseconds tick, std::chrono::milliseconds limit) {
        auto received = std::make_shared<std::uint64_t>(0);
        auto ended = std::make_shared<bool>(false);
        asio::co_spawn(io_, [this, connection, received, ended, perTick, tick]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> buffer(64 * 1024);
            asio::steady_timer timer(io_);
            for (;;) {
                std::size_t allowance = perTick == 0 ? buffer.size() : perTick;
                while (allowance > 0) {
                    auto n = co_await connection->readSome(std::span(buffer).first(std::min(allowance, buffer.size())));
                    if (!n || *n == 0) {
                        *ended = true;
                        co_return;
                    }
                    *received += *n;
                    if (perTick != 0) allowance -= *n;
                }
                if (perTick != 0) {
                    timer.expires_after(tick);
                    std::error_code ec;
                    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                }
            }
        }, asio::detached);
        runUntil([&] { return *ended; }, limit);
        return *received;
    }

    // Writes `bytes` through the connection in blocks of 256 KB and waits
    // until all is queued, at most `limit`; what the writer ended with, or
    // nothing when it did not end in time.
    std::optional<Status> writeAll(const std::shared_ptr<TunnelConnection>& connection, std::uint64_t bytes,
                                   std::chrono::milliseconds limit) {
        auto written = std::make_shared<std::optional<Status>>();
        asio::co_spawn(io_, [connection, bytes, written]() -> asio::awaitable<void> {
            const std::vector<std::uint8_t> block(256 * 1024, 0x5A);
            for (std::uint64_t queued = 0; queued < bytes; queued += block.size()) {
                if (Status s = co_await connection->writeAll(block); !s) {
                    written->emplace(s);
                    co_return;
                }
            }
            written->emplace(Status{});
        }, asio::detached);
        runUntil([&] { return written->has_value(); }, limit);
        return *written;
    }

    // Writes through the connection until `stop`; `written` then tells how
    // the writer ended (an error when the connection failed).
    void writeUntil(const std::shared_ptr<TunnelConnection>& connection, const bool& stop,
                    std::optional<Status>& written) {
        asio::co_spawn(io_, [connection, &stop, &written]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> block(256 * 1024, 0x5A);
            while (!stop) {
                if (Status s = co_await connection->writeAll(block); !s) {
                    written.emplace(s);
                    co_return;
                }
            }
            written.emplace(Status{});
        }, asio::detached);
    }

    std::optional<std::uint8_t> ourScale_;
    std::optional<std::uint32_t> ackAtKernel_;
    std::uint32_t largestWindow_ = 0;
    std::uint32_t kernelInFlight_ = 0;
};

// A reader that keeps up on a path of 100 ms: the window grows past twice its
// start, and the kernel fills it (at 512 KB a round trip this path carries
// at most 5 MB/s).
TEST_F(KernelWindowGrowthTest, TheReceiveWindowGrowsWhileTheReaderKeepsUp) {
    watchReceiving();
    constexpr std::uint64_t kBytes = 48u << 20;
    const auto connection = dialSender(kBytes);
    ASSERT_NE(connection, nullptr);
    const auto start = Clock::now();
    const std::uint64_t received = readAll(connection, 0, 0ms, 60s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("received %.1f MB in %.2f s (%.1f MB/s), largest window %.2f MB, kernel in flight %.2f MB\n",
                double(received) / 1e6, seconds, double(received) / 1e6 / seconds, largestWindow_ / 1048576.0,
                kernelInFlight_ / 1048576.0);
    EXPECT_EQ(received, kBytes);
    EXPECT_GT(largestWindow_, 2 * kStartWindow) << "the announced window did not grow";
    EXPECT_GT(kernelInFlight_, kStartWindow) << "the kernel never had more than the starting window in flight";
}

// The window's first growth comes with the sender's slow start: the round
// trip the growth is judged over is known from the handshake, so a reader
// that keeps up has its window grown once a round trip carries a few hundred
// KB, long before the kernel has sent all of our first window. Timed only
// by data passing an edge we announced, the first growth waited until the
// kernel had sent past the first window (several round trips of slow start,
// the window held at its start all that while).
TEST_F(KernelWindowGrowthTest, TheFirstGrowthComesBeforeTheFirstWindowIsFilled) {
    std::optional<std::uint32_t> firstAck, ackAtGrowth;
    std::optional<Clock::time_point> firstData, grown;
    watchAnnounced([&](const test::Segment& segment, std::uint32_t window) {
        if (!firstAck) firstAck = segment.ack;
        if (!ackAtGrowth && window > kStartWindow) {
            ackAtGrowth = segment.ack;
            grown = Clock::now();
        }
    });
    inputFilter_ = [&](std::span<std::uint8_t> packet) {
        const auto segment = tcpSegment(packet);
        if (segment && segment->payload > 0 && !firstData) firstData = Clock::now();
        return true;
    };
    constexpr std::uint64_t kBytes = 8u << 20;
    const auto connection = dialSender(kBytes);
    ASSERT_NE(connection, nullptr);
    const std::uint64_t received = readAll(connection, 0, 0ms, 30s);
    EXPECT_EQ(received, kBytes);
    ASSERT_TRUE(firstAck && firstData);
    ASSERT_TRUE(ackAtGrowth) << "the announced window never grew";
    const std::uint32_t before = *ackAtGrowth - *firstAck;
    std::printf("the window first grew %.0f ms after the first data, with %.0f KB received\n",
                std::chrono::duration<double, std::milli>(*grown - *firstData).count(), before / 1024.0);
    EXPECT_LT(before, kStartWindow) << "the window grew only once the kernel had filled the first one";
}

// A reader that takes 32 KB every 100 ms (0.3 MB/s, far below what the path
// carries): the window never grows past its start, so no more than that is
// ever waiting for the reader. The reader's ticks are as long as the path's
// round trip, so on a busy machine a round trip may take in more than one
// tick's reads; that looks like a rate that rises, and the window runs ahead
// of it (as Linux's does). With 64 KB a tick that once came to 1 KB past
// the start; at half of that it stays far below.
TEST_F(KernelWindowGrowthTest, TheReceiveWindowStaysAtItsStartWhileTheReaderIsSlow) {
    watchReceiving();
    const auto connection = dialSender(64u << 20);
    ASSERT_NE(connection, nullptr);
    const std::uint64_t received = readAll(connection, 32 * 1024, 100ms, 5s);
    std::printf("received %.1f MB, largest window %.2f MB, kernel in flight %.2f MB\n", double(received) / 1e6,
                largestWindow_ / 1048576.0, kernelInFlight_ / 1048576.0);
    EXPECT_GT(received, 1u << 20);
    EXPECT_GT(largestWindow_, 0u);
    EXPECT_LE(largestWindow_, kStartWindow) << "a slow reader was offered more than the starting window";
    EXPECT_LE(kernelInFlight_, kStartWindow);
}

// Sending on a path of 100 ms to a kernel that reads everything: our send
// buffer follows the congestion window, and more than the starting buffer is
// in flight. In flight is what the sender has sent and not yet seen
// acknowledged, looked at as each ACK comes in. A loss in slow start on a
// busy machine can hold the window itself below twice the start for the
// whole transfer (at 100 ms the window grows back slowly); the send buffer
// is then not what limits, so the flight is judged against half the largest
// window too.
TEST_F(KernelWindowGrowthTest, TheSendBufferGrowsWithTheWindowOnALongPath) {
    std::uint32_t inFlight = 0, largestWindow = 0;
    const tcp_pcb* pcb = nullptr;
    inputFilter_ = [&](std::span<std::uint8_t> packet) {
        const auto segment = tcpSegment(packet);
        if (!segment || !(segment->flags & kAck) || pcb == nullptr) return true;
        inFlight = std::max(inFlight, pcb->snd_nxt - pcb->lastack);
        largestWindow = std::max(largestWindow, test::windowInUse(pcb));
        return true;
    };
    const auto connection = dialSink();
    ASSERT_NE(connection, nullptr);
    pcb = tcp_active_pcbs;
    ASSERT_NE(pcb, nullptr);
    constexpr std::uint64_t kBytes = 48u << 20;
    const auto start = Clock::now();
    const std::optional<Status> written = writeAll(connection, kBytes, 60s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("queued %.1f MB in %.2f s, largest in flight %.2f MB, largest window %.2f MB\n", double(kBytes) / 1e6,
                seconds, inFlight / 1048576.0, largestWindow / 1048576.0);
    inputFilter_ = nullptr;
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(*written) << written->error().message;
    EXPECT_GT(inFlight, std::min(2 * kStartWindow, largestWindow / 2))
        << "no more than the starting send buffer was ever in flight";
}

// The handshake times the first round trip: the SYN-ACK answers the SYN. A
// pause of the application before its first data must not count, as it did
// when the timing ran on to the first ACK of data (the smoothed round trip
// then carried twice the path and the pause for many round trips).
TEST_F(KernelWindowGrowthTest, TheHandshakeTimesTheFirstRoundTrip) {
    const auto connection = dialSink();
    ASSERT_NE(connection, nullptr);
    ASSERT_NE(tcp_active_pcbs, nullptr);
    const tcp_pcb* pcb = tcp_active_pcbs;
    const double path = std::chrono::duration<double, std::micro>(kPathDelay).count();
    std::printf("after the handshake: smoothed round trip %.1f ms, lowest %.1f ms\n", pcb->srtt_us / 1e3,
                pcb->rtt_min_us / 1e3);
    EXPECT_GE(pcb->srtt_us, path) << "the handshake gave no round trip";
    EXPECT_LT(pcb->srtt_us, 1.5 * path);

    runUntil([] { return false; }, 300ms);
    ASSERT_TRUE(writeAcknowledged(connection, pcb, 4096, 0x5A));
    std::printf("after the first data: smoothed round trip %.1f ms, lowest %.1f ms\n", pcb->srtt_us / 1e3,
                pcb->rtt_min_us / 1e3);
    EXPECT_LT(pcb->srtt_us, 1.5 * path) << "the pause before the first data was taken for the path";
    EXPECT_LT(pcb->rtt_min_us, 1.5 * path);
    connection->abort();
}

// New data segments are lost once at a steady rate on a path of 100 ms:
// one in 1000, or two (50 apart). Once the window has grown that is a loss
// or two a window: far more often than congestion would lose at that
// window, though rarer than the 500 segments a short path's window is
// judged by. Those losses keep the window, also when a second one is found
// in the recovery the first began (the cumulative ACK holds at the first
// hole; the SACK blocks show how far apart they are). With the check off
// (max gap 0) each loss event lowers it.
TEST_F(KernelWindowGrowthTest, LossesEveryFewRoundTripsOnALongPathKeepTheWindow) {
    struct Case {
        int second;            // the other lost segment of each 1000, 0: none
        std::uint32_t maxGap;  // orvoLwipRandomLossMaxGap
        int keptPercent;       // at least (kept) or at most (lowered) this share keeps the window
        bool kept;
    };
    // Two losses close together in one recovery are sometimes found in one
    // pass (when the first is found by time, the SACK blocks have already
    // passed the second), and then count as one burst: congestion. Judged
    // by the cumulative ACK alone, every second loss counted so.
    for (const Case c : {Case{0, 500, 90, true}, Case{50, 500, 75, true}, Case{0, 0, 10, false}}) {
        SCOPED_TRACE("second loss at " + std::to_string(c.second) + ", max gap " + std::to_string(c.maxGap));
        const std::uint32_t savedGap = orvoLwipRandomLossMaxGap;
        orvoLwipRandomLossMaxGap = c.maxGap;
        struct Restore {
            std::uint32_t gap;
            ~Restore() { orvoLwipRandomLossMaxGap = gap; }
        } restore{savedGap};

        const auto connection = dialSink();
        ASSERT_NE(connection, nullptr);
        ASSERT_NE(tcp_active_pcbs, nullptr);
        const tcp_pcb* pcb = tcp_active_pcbs;

        // Each lost segment, when it goes again in fast recovery: the slow
        // start threshold then against the window in use when that recovery
        // began (less what limited transmit lent, one segment for each of the
        // first two duplicate ACKs). A loss judged congestion lowers it.
        std::vector<double> ratios;
        std::map<std::uint32_t, int> sent;
        std::map<std::uint32_t, bool> lost;  // sequence number -> looked at
        std::uint32_t windowAtLastSend = 0, recoveryWindow = 0, recoveryEnd = 0;
        int count = 0;
        outputFilter_ = [&](std::span<const std::uint8_t> packet) {
            const auto segment = tcpSegment(packet);
            if (!segment || segment->payload == 0) return true;
            if (++sent[segment->seq] == 1) {
                windowAtLastSend = windowInUse(pcb);
                ++count;
                if (count % 1000 != 0 && (c.second == 0 || count % 1000 != c.second)) return true;
                lost[segment->seq] = false;
                return false;
            }
            auto it = lost.find(segment->seq);
            if (it == lost.end() || it->second) return true;
            it->second = true;
            if ((pcb->flags & TF_INFR) == 0) return true;
            if (pcb->recover == pcb->snd_nxt) {
                const std::uint32_t lent = std::min<std::uint32_t>(pcb->dupacks, 2u) * pcb->mss;
                recoveryWindow = std::min<std::uint32_t>(windowAtLastSend - lent, pcb->snd_wnd);
                recoveryEnd = pcb->recover;
            } else if (pcb->recover != recoveryEnd) {
                return true;  // a recovery whose start was not seen
            }
            if (recoveryWindow > 4u * pcb->mss) ratios.push_back(double(pcb->ssthresh) / double(recoveryWindow));
            return true;
        };

        bool stop = false;
        std::optional<Status> written;
        writeUntil(connection, stop, written);
        const auto start = Clock::now();
        runUntil([&] { return ratios.size() >= 16 || written.has_value(); }, 30s);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        stop = true;
        outputFilter_ = nullptr;
        EXPECT_FALSE(written.has_value() && !*written) << written->error().message;

        // The first events set the average gap; look at the rest.
        ASSERT_GT(ratios.size(), 8u) << "too few fast retransmissions to judge";
        const auto kept = std::count_if(ratios.begin() + 3, ratios.end(), [](double r) { return r > 0.95; });
        const auto events = static_cast<long>(ratios.size()) - 3;
        std::printf("second loss at %d, max gap %u: %ld of %ld losses kept the window, %d segments in %.1f s, "
                    "cwnd %.0f KB\n",
                    c.second, c.maxGap, static_cast<long>(kept), events, count, seconds, pcb->cwnd / 1024.0);
        if (c.kept) {
            EXPECT_GE(kept * 100, events * c.keptPercent) << "losses about once a window on a long path lowered the window";
        } else {
            EXPECT_LE(kept * 100, events * c.keptPercent) << "losses with the check off kept the window";
        }
        connection->abort();
        runUntil([&] { return written.has_value(); }, 5s);
    }
}

// One loss on a path of 100 ms, taken as congestion: the window drops to 0.7
// of where it was (W_max) and climbs back along CUBIC's curve, to 0.9 of
// W_max within a few seconds. Growing by one segment a round trip, as Reno
// does, that takes a tenth of W_max in segments times the round trip (about
// 20 s for a window of 1.5 MB).
TEST_F(KernelWindowGrowthTest, TheWindowReturnsNearItsSizeBeforeALossWithinSeconds) {
    const std::uint32_t savedGap = orvoLwipRandomLossMaxGap;
    orvoLwipRandomLossMaxGap = 0;  // every loss is congestion
    struct Restore {
        std::uint32_t gap;
        ~Restore() { orvoLwipRandomLossMaxGap = gap; }
    } restore{savedGap};

    constexpr std::uint32_t kLossAt = 1u << 20;  // drop one segment once cwnd reaches this
    constexpr auto kLimit = 8s;                  // after the loss
    const auto connection = dialSink();
    ASSERT_NE(connection, nullptr);
    ASSERT_NE(tcp_active_pcbs, nullptr);
    const tcp_pcb* pcb = tcp_active_pcbs;

    bool dropped = false, recovering = false;
    int recoveries = 0;
    std::optional<Clock::time_point> lossAt, reachedAt;
    std::uint32_t wMax = 0, lowest = 0, highest = 0;
    std::vector<std::pair<double, std::uint32_t>> trace;  // seconds since the loss, cwnd
    outputFilter_ = [&](std::span<const std::uint8_t> packet) {
        const auto segment = tcpSegment(packet);
        if (!segment) return true;
        const auto now = Clock::now();
        const bool inRecovery = (pcb->flags & TF_INFR) != 0;
        if (inRecovery && !recovering) {
            ++recoveries;
            if (!lossAt) {
                lossAt = now;
                // ssthresh is 717/1024 of the window before the loss.
                wMax = std::uint32_t(std::uint64_t(pcb->ssthresh) * 1024 / 717);
                lowest = pcb->ssthresh;
            }
        }
        recovering = inRecovery;
        if (lossAt && !inRecovery) {
            const double since = std::chrono::duration<double>(now - *lossAt).count();
            if (trace.empty() || since - trace.back().first >= 0.5) trace.emplace_back(since, pcb->cwnd);
            lowest = std::min(lowest, std::uint32_t(pcb->cwnd));
            highest = std::max(highest, std::uint32_t(pcb->cwnd));
            if (!reachedAt && std::uint64_t(pcb->cwnd) * 10 >= std::uint64_t(wMax) * 9) reachedAt = now;
        }
        if (!dropped && segment->payload > 0 && pcb->cwnd >= kLossAt) {
            dropped = true;
            return false;
        }
        return true;
    };

    bool stop = false;
    std::optional<Status> written;
    writeUntil(connection, stop, written);
    runUntil([&] { return lossAt.has_value() || written.has_value(); }, 20s);
    ASSERT_TRUE(lossAt.has_value()) << "no recovery after the dropped segment";
    runUntil([&] { return reachedAt.has_value() || written.has_value() || Clock::now() - *lossAt > kLimit; }, kLimit + 1s);
    stop = true;
    outputFilter_ = nullptr;

    for (const auto& [since, cwnd] : trace) std::printf("  %5.1f s  cwnd %7.1f KB\n", since, cwnd / 1024.0);
    std::printf("W_max %.1f KB, lowest %.1f KB, highest %.1f KB, recoveries %d, 0.9 W_max reached after %s\n",
                wMax / 1024.0, lowest / 1024.0, highest / 1024.0, recoveries,
                reachedAt ? (std::to_string(std::chrono::duration<double>(*reachedAt - *lossAt).count()) + " s").c_str()
                          : "never");
    EXPECT_FALSE(written.has_value() && !*written) << written->error().message;
    EXPECT_LT(lowest, wMax * 3 / 4) << "the loss did not reduce the window";
    EXPECT_TRUE(reachedAt.has_value()) << "cwnd did not return to 0.9 of its size before the loss within "
                                       << kLimit.count() << " s";
    connection->abort();
    runUntil([&] { return written.has_value(); }, 5s);
}

// Each ACK that reaches us covers many segments (the kernel's ACKs thinned to
// one in eight, as a receiver behind a reordering path or one that takes
// coalesced segments acknowledges): slow start still grows the window by what
// the ACKs acknowledge, doubling it per round trip. Limited to two segments
// per ACK (RFC 3465), it grew by a fraction of that, and a transfer of a few
// MB spent most of its time in slow start.
TEST_F(KernelWindowGrowthTest, SlowStartGrowsByAllThatFewLargeAcksAcknowledge) {
    outputDelay_ = 30ms;
    const auto connection = dialSink();
    ASSERT_NE(connection, nullptr);
    const tcp_pcb* pcb = tcp_active_pcbs;
    ASSERT_NE(pcb, nullptr);
    // Seen at each ACK that passes, before it is taken in: what the ACKs
    // before it acknowledged and grew, from the first one on.
    std::optional<std::uint32_t> firstAck, firstWindow;
    std::uint32_t acked = 0, grown = 0;
    bool slowStartEnded = false;
    int pureAcks = 0;
    constexpr std::uint32_t kJudgedBytes = 1u << 20, kFromWindow = 64 * 1024;
    inputFilter_ = [&](std::span<std::uint8_t> packet) {
        const auto segment = tcpSegment(packet);
        if (!segment || segment->payload > 0 || (segment->flags & (kSyn | 0x01)) || !(segment->flags & kAck)) return true;
        // Judged from a window of 64 KB (a smaller one would wait for its
        // loss probe) until the judged bytes are acknowledged; all ACKs pass
        // before and after.
        if (slowStartEnded || acked >= kJudgedBytes || (!firstAck && pcb->cwnd < kFromWindow)) return true;
        if (++pureAcks % 8 != 0) return false;
        if ((pcb->flags & TF_INFR) || test::afterTimeout(pcb) || pcb->cwnd >= pcb->ssthresh) {
            slowStartEnded = true;  // a loss, or the threshold: no longer slow start's growth
            return true;
        }
        if (!firstAck) {
            firstAck = pcb->lastack;
            firstWindow = pcb->cwnd;
        }
        acked = pcb->lastack - *firstAck;
        grown = pcb->cwnd - *firstWindow;
        return true;
    };
    constexpr std::uint64_t kBytes = 4u << 20;
    const std::optional<Status> written = writeAll(connection, kBytes, 30s);
    inputFilter_ = nullptr;
    ASSERT_TRUE(written.has_value());
    ASSERT_TRUE(*written) << written->error().message;
    std::printf("in slow start ACKs acknowledged %.0f KB and the window grew by %.0f KB (from %.0f KB)%s\n",
                acked / 1024.0, grown / 1024.0, firstWindow.value_or(0) / 1024.0,
                slowStartEnded ? "; slow start ended before the end of the judged bytes" : "");
    ASSERT_GE(acked, kJudgedBytes / 2) << "slow start ended before enough was acknowledged to judge";
    EXPECT_GE(grown, acked * 3 / 4) << "slow start grew by less than the ACKs acknowledged";
}

}  // namespace
// The kernel's ACKs arrive in bursts (as the tunnel's socket delivers a
// batch) on a path of 30 ms: each burst opens the window by many segments at
// once. They leave paced over the round trip, not all in the same instant: in
// each round trip of slow start, the busiest millisecond carries a small share
// of that round trip's data. Sent at once, each round trip's data is one burst
// that a queue on the way (a receiver's socket buffer) must hold whole.
TEST_F(KernelWindowGrowthTest, WhatTheWindowLetsOutLeavesSpreadOverTheRoundTrip) {
    outputDelay_ = 30ms;
    burst_ = 64;
    const auto connection = dialSink();
    ASSERT_NE(connection, nullptr);
    std::vector<std::pair<Clock::time_point, std::size_t>> sent;  // data segments as they leave
    outputFilter_ = [&](std::span<const std::uint8_t> packet) {
        const auto segment = tcpSegment(packet);
        if (segment && segment->payload > 0) sent.emplace_back(Clock::now(), segment->payload);
        return true;
    };
    constexpr std::uint64_t kBytes = 6u << 20;
    const std::optional<Status> written = writeAll(connection, kBytes, 30s);
    outputFilter_ = nullptr;
    ASSERT_TRUE(written.has_value());
    ASSERT_TRUE(*written) << written->error().message;
    ASSERT_FALSE(sent.empty());

    // Round trips of 30 ms from the first segment; in each, the bytes of the
    // busiest millisecond against all its bytes.
    constexpr auto kRoundTrip = 30ms, kInstant = 1ms;
    constexpr std::size_t kLeast = 30 * 1380;  // round trips with fewer bytes tell nothing
    std::vector<double> shares;
    for (std::size_t first = 0; first < sent.size();) {
        const auto slotEnd = sent[first].first + kRoundTrip;
        std::size_t end = first, total = 0;
        while (end < sent.size() && sent[end].first < slotEnd) total += sent[end++].second;
        std::size_t busiest = 0, window = 0;
        for (std::size_t head = first, tail = first; head < end; ++head) {
            window += sent[head].second;
            while (sent[head].first - sent[tail].first >= kInstant) window -= sent[tail++].second;
            busiest = std::max(busiest, window);
        }
        if (total >= kLeast) {
            shares.push_back(double(busiest) / double(total));
            std::printf("  round trip of %6.1f KB: busiest millisecond %5.1f KB (%.2f)\n", total / 1024.0,
                        busiest / 1024.0, shares.back());
        }
        first = end;
    }
    ASSERT_GE(shares.size(), 3u) << "too few round trips of data to judge";
    std::sort(shares.begin(), shares.end());
    const double median = shares[shares.size() / 2];
    std::printf("median share of a round trip's data in its busiest millisecond: %.2f\n", median);
    EXPECT_LT(median, 0.5) << "each round trip's data left as one burst";
}

}  // namespace orvo
