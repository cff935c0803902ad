// How the tunnel network's TCP tells loss from delay and reordering, against
// the Linux kernel: segments are found lost by time (RACK), the tail loss
// probe begins no recovery, duplicates are reported and read as D-SACK
// blocks, and the window reduction of a needless retransmission is undone.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>

#include "kernel_peer_fixture.h"
#include "arch/cc.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::KernelPeerTest;
using test::tcpSegment;

// Sets a tunable of the port for one test and restores it after.
struct Tunable {
    Tunable(std::uint32_t& value, std::uint32_t set) : value(value), saved(value) { value = set; }
    ~Tunable() { value = saved; }
    std::uint32_t& value;
    std::uint32_t saved;
};

// The kernel's packets are held once for a while during a large upload,
// then delivered in order: a delay spike on the path, with nothing lost. It
// lasts longer than the tail loss probe waits (twice the round trip, a few
// ms here) and less than the retransmission timeout. The probe may send a
// segment; no recovery begins, nothing else goes again and the window stays.
// The kernel may not report the probe's segment twice (it drops a pending
// D-SACK when in-order data comes before its ACK went): the ACKs that come
// after the probe and stop short of it show the delay. The timeout follows
// the round trip (a few ticks of 10 ms here); its floor is raised to
// Linux's 200 ms for the test, so that the hold stays shorter than it on a
// busy machine too, whose timers fire late. What happened before the hold
// is not judged.
TEST_F(KernelPeerTest, AcknowledgementsHeldWithoutALossSendNothingAgain) {
    const Tunable timeoutFloor(orvoLwipRtoFloorMs, 200);
    for (const auto hold : {15ms, 22ms}) {
        SCOPED_TRACE("held " + std::to_string(hold.count()) + " ms");
        const tcp_pcb* pcb = nullptr;
        const auto connection = dialEcho(pcb);
        ASSERT_TRUE(connection);

        std::map<std::uint32_t, int> sent;
        std::set<std::uint32_t> sentAgain;  // from the hold on
        int count = 0;
        bool recovered = false;  // fast recovery or a timeout from the hold on
        std::optional<Clock::time_point> holdUntil;
        std::optional<std::uint32_t> thresholdBefore;
        std::vector<std::vector<std::uint8_t>> held;
        bool releasing = false;
        asio::steady_timer release(io_);
        outputFilter_ = [&](std::span<const std::uint8_t> packet) {
            auto segment = tcpSegment(packet);
            if (!segment || segment->payload == 0) return true;
            if (++sent[segment->seq] > 1 && holdUntil) sentAgain.insert(segment->seq);
            if (holdUntil && ((pcb->flags & TF_INFR) != 0 || test::afterTimeout(pcb))) recovered = true;
            if (++count == 3000) {
                thresholdBefore = pcb->ssthresh;
                holdUntil = Clock::now() + hold;
                release.expires_at(*holdUntil);
                release.async_wait([&](std::error_code) {
                    // Delivering may read more input, which queues behind.
                    releasing = true;
                    while (!held.empty()) {
                        for (const auto& p : std::exchange(held, {})) {
                            if (network_) network_->deliverPacket(p);
                        }
                    }
                    releasing = false;
                });
            }
            return true;
        };
        inputFilter_ = [&](std::span<std::uint8_t> packet) {
            if (holdUntil && (Clock::now() < *holdUntil || releasing || !held.empty())) {
                held.emplace_back(packet.begin(), packet.end());
                return false;
            }
            return true;
        };
        const auto transfer = echoThrough(connection, 32ull << 20, 60s);
        outputFilter_ = nullptr;
        inputFilter_ = nullptr;
        ASSERT_TRUE(transfer->ok()) << transfer->writerError << transfer->readerError;
        ASSERT_TRUE(thresholdBefore.has_value());
        const int again = static_cast<int>(sentAgain.size());
        std::printf("ACKs held %lld ms: %d segments sent again, slow start threshold %u before, %u after\n",
                    static_cast<long long>(hold.count()), again, *thresholdBefore, pcb->ssthresh);
        // A probe goes whenever ACKs pause for its wait, which a busy host
        // can add to the held ones: a few such segments, never a window.
        EXPECT_LE(again, 5) << "more than a few probes sent segments again";
        EXPECT_FALSE(recovered) << "a late ACK began a recovery";
        EXPECT_EQ(pcb->ssthresh, *thresholdBefore) << "a late ACK lowered the window";
        connection->close();
        io_.run_for(20ms);
    }
}

// The kernel's packets are held during a large upload until the
// retransmission timeout has fired, then delivered in order: a delay spike
// longer than the timeout, with nothing lost. Only the timeout's segment
// goes again (and a probe's before it): the ACKs that come then cover data
// sent once, before the timeout, so the sender sends the rest of the flight
// no second time, and the window and slow start threshold are back to what
// they were before the timeout. Without that, the whole flight went again
// from a window of one segment, and the window stayed lowered. A busy
// machine's full device queue may drop a segment of its own: a few
// segments sent again are allowed, never a flight.
TEST_F(KernelPeerTest, AcknowledgementsHeldPastTheTimeoutSendOneSegmentAgainAndKeepTheWindow) {
    const tcp_pcb* pcb = nullptr;
    const auto connection = dialEcho(pcb);
    ASSERT_TRUE(connection);

    std::map<std::uint32_t, int> sent;
    std::set<std::uint32_t> sentAgain;  // from the hold on
    int count = 0;
    bool holding = false, timedOut = false;
    std::optional<std::uint32_t> thresholdBefore, windowBefore, thresholdAfter, windowAfter, flightAtHold;
    std::vector<std::vector<std::uint8_t>> held;
    asio::steady_timer release(io_);
    // Delivers what was held once the timeout has fired and its segment
    // has gone (a few ms later).
    std::function<void(std::error_code)> releaseAfterTimeout = [&](std::error_code ec) {
        if (ec) return;
        if (!timedOut) {
            timedOut = pcb->nrtx > 0;
            release.expires_after(timedOut ? 5ms : 1ms);
            release.async_wait(releaseAfterTimeout);
            return;
        }
        while (!held.empty()) {
            for (const auto& p : std::exchange(held, {})) {
                if (network_) network_->deliverPacket(p);
            }
        }
        holding = false;
        thresholdAfter = pcb->ssthresh;
        windowAfter = test::windowInUse(pcb);
    };
    outputFilter_ = [&](std::span<const std::uint8_t> packet) {
        auto segment = tcpSegment(packet);
        if (!segment || segment->payload == 0) return true;
        if (++sent[segment->seq] > 1 && thresholdBefore) sentAgain.insert(segment->seq);
        if (++count == 3000) {
            thresholdBefore = pcb->ssthresh;
            windowBefore = test::windowInUse(pcb);
            flightAtHold = pcb->snd_nxt - pcb->lastack;
            holding = true;
            release.expires_after(1ms);
            release.async_wait(releaseAfterTimeout);
        }
        return true;
    };
    inputFilter_ = [&](std::span<std::uint8_t> packet) {
        if (!holding) return true;
        held.emplace_back(packet.begin(), packet.end());
        return false;
    };
    const auto transfer = echoThrough(connection, 16ull << 20, 60s);
    outputFilter_ = nullptr;
    inputFilter_ = nullptr;
    ASSERT_TRUE(transfer->ok()) << transfer->writerError << transfer->readerError;
    ASSERT_TRUE(windowAfter.has_value()) << "the held ACKs were never delivered";
    const int again = static_cast<int>(sentAgain.size());
    std::printf("ACKs held past the timeout with %u bytes in flight: %d segments sent again; slow start threshold "
                "%u before, %u after; window %u before, %u after\n",
                *flightAtHold, again, *thresholdBefore, *thresholdAfter, *windowBefore, *windowAfter);
    EXPECT_LE(again, 5) << "the flight was sent again after a needless timeout";
    EXPECT_GE(*thresholdAfter, *thresholdBefore) << "the needless timeout lowered the slow start threshold";
    EXPECT_GE(*windowAfter, *windowBefore) << "the needless timeout left the window lowered";
    connection->close();
    io_.run_for(20ms);
}

// A write whose first segment is lost, with one or two segments after it:
// too few for three duplicate ACKs. The SACK blocks for those that arrived
// show it lost once their round trip has passed; without loss detection by
// time only the retransmission timeout would resend it (the tail loss probe
// is off here, to see this alone).
TEST_F(KernelPeerTest, ALossWithTooFewSegmentsAfterItIsFoundByTime) {
    const Tunable probeOff(orvoLwipProbeMinUs, 0);
    for (const std::uint32_t after : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(after) + " segments after the lost one");
        // Some data first, for a round-trip estimate.
        const tcp_pcb* pcb = nullptr;
        const auto connection = dialMeasured(9000, pcb);
        ASSERT_TRUE(connection);

        test::LostSegment lost;
        loseFirstSend(pcb->snd_nxt, pcb, lost);
        const bool acknowledged = writeAcknowledged(connection, pcb, (1 + after) * tcp_mss(pcb), 0x44);
        outputFilter_ = nullptr;
        ASSERT_TRUE(acknowledged);
        ASSERT_TRUE(lost.resent.has_value()) << "the lost segment was never sent again";
        std::printf("%u after: resent %.1f ms after the loss\n", after,
                    std::chrono::duration<double, std::milli>(lost.resent->at - *lost.lostAt).count());
        EXPECT_FALSE(lost.resent->afterTimeout) << "the loss waited for the retransmission timeout";
        EXPECT_TRUE(lost.resent->inFastRecovery) << "resent outside recovery";
        connection->abort();
        io_.run_for(20ms);
    }
}

// A segment is lost, and so is its first retransmission; nothing else is
// lost. Mid-transfer, segments sent after the retransmission arrive and show
// it lost by time; at the end of a write nothing follows it, and the ACKs
// stop: the tail loss probe, which recovery does not hold back, sends it
// again. Either way it goes a third time before the retransmission timeout
// (whose floor is raised to Linux's 200 ms, so that the probe's wait stays
// below it on a busy machine too), and the window does not fall to one
// segment.
TEST_F(KernelPeerTest, ALostRetransmissionIsSentAgainBeforeTheTimeout) {
    const Tunable timeoutFloor(orvoLwipRtoFloorMs, 200);
    struct Case {
        const char* name;
        std::uint32_t segmentsAfter;  // 0: a bulk transfer, the loss amid it
    };
    for (const Case& c : {Case{"amid a transfer", 0}, Case{"at the end of a write", 5}}) {
        SCOPED_TRACE(c.name);
        // The transfer goes through the echo service; the write to the
        // service that reads and discards (after some data first, for a
        // round-trip estimate).
        const tcp_pcb* pcb = nullptr;
        const auto connection = c.segmentsAfter == 0 ? dialEcho(pcb) : dialPeer(9000, pcb);
        ASSERT_TRUE(connection);
        if (c.segmentsAfter != 0) {
            ASSERT_TRUE(writeAcknowledged(connection, pcb, 64 * 1024, 0x33));
        }

        std::optional<std::uint32_t> lostSeq;
        if (c.segmentsAfter != 0) lostSeq = pcb->snd_nxt;
        int count = 0, dropped = 0;
        std::optional<bool> thirdAfterTimeout;
        outputFilter_ = [&](std::span<const std::uint8_t> packet) {
            auto segment = tcpSegment(packet);
            if (!segment || segment->payload == 0) return true;
            if (!lostSeq && ++count == 2000) lostSeq = segment->seq;
            if (!lostSeq || segment->seq != *lostSeq) return true;
            if (dropped < 2) {
                ++dropped;
                return false;
            }
            if (!thirdAfterTimeout) thirdAfterTimeout = test::afterTimeout(pcb);
            return true;
        };
        bool done = false;
        if (c.segmentsAfter != 0) {
            done = writeAcknowledged(connection, pcb, (1 + c.segmentsAfter) * tcp_mss(pcb), 0x44);
        } else {
            const auto transfer = echoThrough(connection, 16ull << 20, 60s);
            done = transfer->ok();
        }
        outputFilter_ = nullptr;
        ASSERT_TRUE(done);
        ASSERT_EQ(dropped, 2) << "the segment was not sent a second time";
        ASSERT_TRUE(thirdAfterTimeout.has_value()) << "the segment was never sent a third time";
        EXPECT_FALSE(*thirdAfterTimeout) << "the lost retransmission waited for the timeout";
        connection->abort();
        io_.run_for(20ms);
    }
}

// One segment is held back on the way for 10 ms: the later ones arrive
// first, their SACK blocks make it look lost, and it is resent with the
// window lowered. Then the peer reports the segment twice (D-SACK): the
// retransmission was needless, and the window goes back to what it was
// before (the slow start threshold no lower, the window in use no smaller).
// A recovery that also resent a segment really lost (a busy machine's full
// device queue drops some) is rightly not undone: such a run is tried again,
// and the test fails if no run was clean. What was sent again before the
// segment was held back is not judged: on a busy machine a new connection's
// first timeouts, which follow its first round trips of a fraction of a
// millisecond, may fire while the host stalls, and leave it in congestion
// avoidance, where a loss lowers the window and not the threshold.
TEST_F(KernelPeerTest, TheWindowLoweredForANeedlessRetransmissionIsRestored) {
    const Tunable congestionOnly(orvoLwipRandomLossMaxGap, 0);
    bool judged = false;
    // On a machine whose every core is busy, about one run in three loses
    // hundreds of segments in the kernel's input backlog as well.
    for (int attempt = 0; attempt < 8 && !judged; ++attempt) {
        const tcp_pcb* pcb = nullptr;
        const auto connection = dialEcho(pcb);
        ASSERT_TRUE(connection);

        std::map<std::uint32_t, int> sent;
        int count = 0;
        std::optional<std::uint32_t> delayedSeq, thresholdBefore, windowBefore, thresholdAtResend;
        std::set<std::uint32_t> sentAgain;  // from the delay on
        bool restored = false;
        outputFilter_ = [&](std::span<const std::uint8_t> packet) {
            auto segment = tcpSegment(packet);
            if (!segment || segment->payload == 0) return true;
            const int times = ++sent[segment->seq];
            if (times > 1 && delayedSeq) sentAgain.insert(segment->seq);
            if (thresholdAtResend && pcb->ssthresh >= *thresholdBefore &&
                test::windowInUse(pcb) + 2 * pcb->mss >= *windowBefore) {
                restored = true;
            }
            if (times == 1 && ++count == 3000) {
                delayedSeq = segment->seq;
                thresholdBefore = pcb->ssthresh;
                windowBefore = test::windowInUse(pcb);
                reachKernelLater(packet, 10ms);
                return false;
            }
            if (delayedSeq && segment->seq == *delayedSeq && times == 2) thresholdAtResend = pcb->ssthresh;
            return true;
        };
        const auto transfer = echoThrough(connection, 16ull << 20, 60s);
        outputFilter_ = nullptr;
        ASSERT_TRUE(transfer->ok()) << transfer->writerError << transfer->readerError;
        ASSERT_TRUE(thresholdAtResend.has_value()) << "the delayed segment was not taken for lost";
        const int othersResent = static_cast<int>(sentAgain.size()) - 1;
        std::printf("slow start threshold %u before, %u at the retransmission (window %u before), %s afterwards; "
                    "%d other segments sent again\n",
                    *thresholdBefore, *thresholdAtResend, *windowBefore, restored ? "restored" : "never restored",
                    othersResent);
        if (othersResent == 0) {
            judged = true;
            EXPECT_TRUE(restored) << "the needless retransmission's window reduction stayed";
        }
        connection->close();
        io_.run_for(20ms);
    }
    EXPECT_TRUE(judged) << "every run also resent segments that were really lost";
}

// Takes the SACK option out of an IPv4 TCP segment (its bytes become
// no-operation options) and puts the checksum right.
void eraseSackOption(std::span<std::uint8_t> packet) {
    const std::size_t ipHeader = (packet[0] & 0x0F) * 4u;
    std::uint8_t* tcp = packet.data() + ipHeader;
    const std::size_t tcpHeader = (tcp[12] >> 4) * 4u;
    for (std::size_t i = 20; i < tcpHeader;) {
        if (tcp[i] == 0) break;
        if (tcp[i] == 1) {
            ++i;
            continue;
        }
        const std::size_t length = tcp[i + 1];
        if (length < 2 || i + length > tcpHeader) break;
        if (tcp[i] == 5) std::fill(tcp + i, tcp + i + length, std::uint8_t{1});
        i += length;
    }
    const std::size_t tcpLength = ((std::size_t(packet[2]) << 8) | packet[3]) - ipHeader;
    std::uint32_t sum = 6 + static_cast<std::uint32_t>(tcpLength);
    for (std::size_t i = 12; i < 20; i += 2) sum += (packet[i] << 8) | packet[i + 1];
    tcp[16] = tcp[17] = 0;
    for (std::size_t i = 0; i < tcpLength; i += 2) {
        sum += (tcp[i] << 8) | (i + 1 < tcpLength ? tcp[i + 1] : 0);
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const auto checksum = static_cast<std::uint16_t>(~sum);
    tcp[16] = static_cast<std::uint8_t>(checksum >> 8);
    tcp[17] = static_cast<std::uint8_t>(checksum);
}

// A path of 20 ms that reorders and loses nothing: now and then a segment
// is overtaken by those after it for longer than the reordering window, so
// it is taken for lost and sent again, and it arrives just as its
// retransmission leaves. The peer reports no duplicate: its D-SACK blocks
// are taken out on the way (Linux itself sends none when in-order data
// comes before its ACK for the duplicate went). The ACK that covers the
// segment comes far sooner than a retransmission could be answered, so the
// retransmission was needless and each window reduction for one is undone:
// the window is restored after every retransmission. A retransmission is
// judged only if the kernel reported it as a duplicate (the original did
// arrive first), the ACK for the original came in under half the lowest
// round trip after it (a busy host, or one writing a burst of megabytes
// into the device, may take in the kernel's ACKs later than that; they
// then look like the retransmission's own), and no other segment was sent
// again from its hold on until the window was restored (or, when it never
// was, until the next overtaken one was sent again): at windows of
// megabytes the device queue drops some, and a real loss rightly keeps its
// reduction. Runs go on until a few have been judged. Before, only a D-SACK
// undid a reduction, and none of these was undone.
TEST_F(KernelPeerTest, ANeedlessRetransmissionAcknowledgedTooSoonIsUndoneWithoutADsack) {
    const Tunable congestionOnly(orvoLwipRandomLossMaxGap, 0);
    // The kernel's receive window at most 1 MB: each recovery then ends
    // within the 1500 segments (2 MB) between two holds, so that every
    // retransmission judged is one of its own (slow start on this path,
    // with no bottleneck, grows the window to megabytes otherwise).
    ASSERT_TRUE(peer_->run("sysctl -qw net.ipv4.tcp_rmem=\"4096 131072 1048576\""));
    int judged = 0;
    for (int attempt = 0; attempt < 8 && judged < 3; ++attempt) {
        // From the handshake on, so that the lowest round trip is the path's.
        outputDelay_ = 20ms;
        const tcp_pcb* pcb = nullptr;
        const auto connection = dialEcho(pcb);
        ASSERT_TRUE(connection);

        struct Held {
            std::uint32_t seq;
            std::vector<std::uint8_t> packet;
            std::size_t othersBefore;  // other segments sent again before its hold
            bool resent = false, restored = false;
            bool closed = false;  // not restored by the next hold's retransmission
            bool duplicate = false;  // the kernel reported its retransmission as one
            Clock::time_point resentAt{};
            std::optional<Clock::duration> answered;  // the first ACK past it, after the retransmission
            std::uint32_t thresholdBefore = 0, windowBefore = 0;  // at its retransmission
            std::size_t othersAfter = 0;  // ... and by its restoration, or the next one's retransmission
        };
        std::vector<Held> holds;
        std::map<std::uint32_t, int> sent;
        std::set<std::uint32_t> othersResent;
        int count = 0, dsacksErased = 0;
        // The window as the segment before went: the one that a recovery
        // begun by a retransmission lowered.
        std::uint32_t lastThreshold = 0, lastWindow = 0;
        const int fd = peer_->tunFd();
        outputFilter_ = [&](std::span<const std::uint8_t> packet) {
            auto segment = tcpSegment(packet);
            if (!segment || segment->payload == 0) return true;
            for (auto& held : holds) {
                if (held.resent && !held.restored && !held.closed && pcb->ssthresh >= held.thresholdBefore &&
                    test::windowInUse(pcb) + 2 * pcb->mss >= held.windowBefore) {
                    held.restored = true;
                    held.othersAfter = othersResent.size();
                }
            }
            const int times = ++sent[segment->seq];
            // (Not near the end: the window is judged by what is sent after.)
            if (times == 1 && ++count >= 3000 && count <= 9000 && count % 1500 == 0) {
                holds.push_back({segment->seq, std::vector<std::uint8_t>(packet.begin(), packet.end()),
                                 othersResent.size()});
                return false;
            }
            if (times > 1) {
                auto held = std::find_if(holds.begin(), holds.end(), [&](const Held& h) { return h.seq == segment->seq; });
                if (held == holds.end()) {
                    othersResent.insert(segment->seq);
                } else if (!held->resent) {
                    // A hold before that is not restored by now stays so.
                    for (auto& before : holds) {
                        if (before.resent && !before.restored && !before.closed) {
                            before.closed = true;
                            before.othersAfter = othersResent.size();
                        }
                    }
                    // The original overtaken arrives as its retransmission leaves.
                    held->resent = true;
                    held->resentAt = Clock::now();
                    held->thresholdBefore = lastThreshold;
                    held->windowBefore = lastWindow;
                    (void)!::write(fd, held->packet.data(), held->packet.size());
                }
            }
            lastThreshold = pcb->ssthresh;
            lastWindow = test::windowInUse(pcb);
            return true;
        };
        inputFilter_ = [&](std::span<std::uint8_t> packet) {
            auto segment = tcpSegment(packet);
            for (auto& held : holds) {
                if (segment && held.resent && !held.answered && TCP_SEQ_GT(segment->ack, held.seq)) {
                    held.answered = Clock::now() - held.resentAt;
                }
            }
            if (segment && !segment->sacks.empty() && TCP_SEQ_LT(segment->sacks.front().first, segment->ack)) {
                for (auto& held : holds) {
                    if (held.seq == segment->sacks.front().first) held.duplicate = true;
                }
                eraseSackOption(packet);
                ++dsacksErased;
            }
            return true;
        };
        const auto transfer = echoThrough(connection, 16ull << 20, 60s);
        outputFilter_ = nullptr;
        inputFilter_ = nullptr;
        outputDelay_ = 0us;
        ASSERT_TRUE(transfer->ok()) << transfer->writerError << transfer->readerError;
        for (auto& held : holds) {
            if (!held.restored && !held.closed) held.othersAfter = othersResent.size();
        }
        int resent = 0, clean = 0, restored = 0;
        for (const auto& held : holds) {
            if (!held.resent) continue;
            ++resent;
            if (!held.duplicate || held.othersAfter != held.othersBefore || !held.answered ||
                *held.answered >= std::chrono::microseconds(pcb->rtt_min_us / 2)) {
                continue;
            }
            ++clean;
            restored += held.restored ? 1 : 0;
        }
        std::printf("%zu segments overtaken, %d of them sent again, %d reported as duplicates, answered soon, with no "
                    "other segment sent again meanwhile, "
                    "%d of those window reductions undone; %zu other segments sent again, %d D-SACKs taken out\n",
                    holds.size(), resent, clean, restored, othersResent.size(), dsacksErased);
        judged += clean;
        EXPECT_EQ(restored, clean) << "a needless retransmission's window reduction stayed";
        connection->close();
        io_.run_for(20ms);
    }
    EXPECT_GE(judged, 3) << "too few retransmissions came without others that were really lost";
}

// One segment is held back on the way for 10 ms: it is resent, and the
// peer's D-SACK for it widens the reordering window by a quarter of the
// lowest round trip. Then one segment in every 500 is really lost, each a
// recovery of its own. Once 16 recoveries have passed without another
// needless retransmission, the window is back to the single quarter it
// started from (rack_reo_mult counts the quarters beyond that one), not
// left a quarter wider. A run whose D-SACK did not come, or whose drops did
// not bring 16 recoveries before the end, is tried again.
TEST_F(KernelPeerTest, TheWidenedReorderingWindowIsBackToAQuarterAfter16Recoveries) {
    const Tunable congestionOnly(orvoLwipRandomLossMaxGap, 0);
    bool judged = false;
    for (int attempt = 0; attempt < 4 && !judged; ++attempt) {
        const tcp_pcb* pcb = nullptr;
        const auto connection = dialEcho(pcb);
        ASSERT_TRUE(connection);

        std::set<std::uint32_t> sent;
        int count = 0, dropped = 0;
        bool widened = false;
        std::optional<unsigned> narrowedTo;  // the window's quarters beyond the first, once it narrowed
        outputFilter_ = [&](std::span<const std::uint8_t> packet) {
            auto segment = tcpSegment(packet);
            if (!segment || segment->payload == 0) return true;
            if (pcb->rack_reo_mult > 0 && pcb->rack_reo_persist > 0) widened = true;
            if (widened && !narrowedTo && pcb->rack_reo_persist == 0) narrowedTo = pcb->rack_reo_mult;
            if (!sent.insert(segment->seq).second) return true;
            ++count;
            if (count == 3000) {
                reachKernelLater(packet, 10ms);
                return false;
            }
            if (widened && !narrowedTo && count % 500 == 0) {
                ++dropped;
                return false;
            }
            return true;
        };
        const auto transfer = echoThrough(connection, 48ull << 20, 60s);
        outputFilter_ = nullptr;
        ASSERT_TRUE(transfer->ok()) << transfer->writerError << transfer->readerError;
        std::printf("reordering window %s; %d segments dropped after; %s\n",
                    widened ? "widened by a D-SACK" : "never widened", dropped,
                    narrowedTo ? ("narrowed to " + std::to_string(*narrowedTo + 1) + "/4 of the lowest round trip").c_str()
                               : "never narrowed");
        if (narrowedTo) {
            judged = true;
            EXPECT_EQ(*narrowedTo, 0u) << "the reordering window stayed wider than a quarter of the round trip";
        }
        connection->close();
        io_.run_for(20ms);
    }
    EXPECT_TRUE(judged) << "no run both widened the reordering window and brought 16 recoveries after";
}

// The last three segments of a write are lost, and so is every segment sent
// again before the retransmission timeout, while the peer keeps sending data
// of its own (a byte every 10 ms, each with an ACK that stays at the hole).
// The tail loss probe goes once: another probe is due only once an ACK has
// moved the acknowledged point on, and these ACKs do not. Before, each of
// the peer's segments let one more probe out, every few milliseconds until
// the timeout. The timeout's floor is raised to 200 ms, so that the peer has
// sent several segments by then.
TEST_F(KernelPeerTest, AStuckTailIsProbedOnceUntilAnAckMovesOn) {
    const Tunable timeoutFloor(orvoLwipRtoFloorMs, 200);
    ASSERT_TRUE(peer_->run("socat TCP-LISTEN:9001,bind=" + peer_->peerIp() +
                           ",reuseaddr SYSTEM:\"cat >/dev/null & while printf x; do sleep 0.01; done\" "
                           ">/dev/null 2>&1 &"));
    ASSERT_TRUE(peer_->run("for i in $(seq 100); do ss -ltn | grep -q :9001 && exit 0; sleep 0.05; done; exit 1"));
    // Some data first, for a round-trip estimate.
    const tcp_pcb* pcb = nullptr;
    const auto connection = dialMeasured(9001, pcb);
    ASSERT_TRUE(connection);
    ASSERT_NE(pcb->srtt_us, 0u) << "no round-trip estimate from the first 32 KB";
    const std::uint32_t tailFrom = pcb->snd_nxt + 11u * tcp_mss(pcb);  // segments 12 to 14 of 14
    std::set<std::uint32_t> lost;
    int probes = 0;         // sent again before the timeout, once the rest was acknowledged
    int peerSegments = 0;  // the peer's data while the tail was stuck
    outputFilter_ = [&](std::span<const std::uint8_t> packet) {
        auto segment = tcpSegment(packet);
        if (!segment || segment->payload == 0 || TCP_SEQ_LT(segment->seq, tailFrom)) return true;
        if (test::afterTimeout(pcb)) return true;
        if (!lost.insert(segment->seq).second && pcb->lastack == tailFrom) ++probes;
        return false;
    };
    inputFilter_ = [&](std::span<std::uint8_t> packet) {
        auto segment = tcpSegment(packet);
        if (segment && segment->payload != 0 && !lost.empty() && pcb->lastack == tailFrom &&
            !test::afterTimeout(pcb)) {
            ++peerSegments;
        }
        return true;
    };
    const bool acknowledged = writeAcknowledged(connection, pcb, 14u * tcp_mss(pcb), 0x44);
    outputFilter_ = nullptr;
    inputFilter_ = nullptr;
    ASSERT_TRUE(acknowledged) << "the tail was not repaired";
    std::printf("%d probes of the stuck tail while the peer sent %d segments\n", probes, peerSegments);
    ASSERT_GE(peerSegments, 3) << "the peer sent too little while the tail was stuck to show anything";
    EXPECT_EQ(probes, 1) << "the stuck tail was probed again without progress";
    connection->abort();
    io_.run_for(20ms);
}

// The kernel's ACKs stop for a while (all of them lost) while we go on
// sending new data, a segment every millisecond. The tail loss probe waits
// twice the round trip (at least 4 ms here) from the newest data sent as
// well as from the last ACK: while new data keeps leaving, the tail is not
// stuck, and a probe would only send again what went a moment before. So no
// segment goes again within 2 ms of new data. A busy host that delays the
// writes only widens those gaps.
TEST_F(KernelPeerTest, NoLossProbeGoesWhileNewDataIsStillLeaving) {
    const Tunable timeoutFloor(orvoLwipRtoFloorMs, 200);
    const tcp_pcb* pcb = nullptr;
    const auto connection = dialMeasured(7, pcb);
    ASSERT_TRUE(connection);
    bool dark = true;
    std::optional<std::uint32_t> highest;
    std::optional<Clock::time_point> newestSend;
    int newSends = 0;
    std::vector<double> resentAfterMs;  // each resend: ms since the newest new data
    outputFilter_ = [&](std::span<const std::uint8_t> packet) {
        auto segment = tcpSegment(packet);
        if (!segment || segment->payload == 0 || !dark) return true;
        const std::uint32_t end = segment->seq + std::uint32_t(segment->payload);
        const auto now = Clock::now();
        if (!highest || TCP_SEQ_GT(end, *highest)) {
            highest = end;
            newestSend = now;
            ++newSends;
        } else if (newestSend) {
            resentAfterMs.push_back(std::chrono::duration<double, std::milli>(now - *newestSend).count());
        }
        return true;
    };
    inputFilter_ = [&](std::span<std::uint8_t>) { return !dark; };
    bool written = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
        const std::vector<std::uint8_t> chunk(500, 0x55);
        asio::steady_timer tick(io_);
        for (int i = 0; i < 30; ++i) {
            if (!co_await connection->writeAll(chunk)) break;
            tick.expires_after(1ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
        written = true;
    }, asio::detached);
    runUntil([&] { return written; }, 10s);
    dark = false;
    outputFilter_ = nullptr;
    inputFilter_ = nullptr;
    ASSERT_TRUE(written);
    int early = 0;
    for (const double ms : resentAfterMs) early += ms < 2.0 ? 1 : 0;
    std::printf("%d new segments while the ACKs were lost; %zu sent again, %d within 2 ms of new data\n", newSends,
                resentAfterMs.size(), early);
    ASSERT_GE(newSends, 20) << "too little new data left while the ACKs were lost to show anything";
    EXPECT_EQ(early, 0) << "a loss probe went while new data was still leaving";
    connection->abort();
    io_.run_for(20ms);
}

// Some of the kernel's data segments arrive twice. The ACK for each
// duplicate reports it in its first SACK block, below the cumulative ACK
// (a D-SACK): so the kernel's sender learns when a retransmission of its own
// was needless.
TEST_F(KernelPeerTest, ADuplicateSegmentIsReportedInADsackBlock) {
    const auto connection = dialEcho();
    ASSERT_TRUE(connection);

    std::map<std::uint32_t, std::uint32_t> duplicated;  // seq -> end, by us
    std::map<std::uint32_t, int> arrived;                // seq -> times (the kernel may resend too)
    // The copies that went in while the transfer ran: one posted in its
    // last read from the device (a batch of many segments) comes too late.
    std::set<std::uint32_t> delivered;
    bool transferring = true;
    int count = 0;
    inputFilter_ = [&](std::span<std::uint8_t> packet) {
        auto segment = tcpSegment(packet);
        if (!segment || segment->payload == 0) return true;
        ++arrived[segment->seq];
        if (++count % 500 != 0) return true;
        ++arrived[segment->seq];
        duplicated[segment->seq] = segment->seq + static_cast<std::uint32_t>(segment->payload);
        auto copy = std::make_shared<std::vector<std::uint8_t>>(packet.begin(), packet.end());
        asio::post(io_, [this, copy, &delivered, &transferring, seq = segment->seq] {
            if (!network_ || !transferring) return;
            delivered.insert(seq);
            network_->deliverPacket(*copy);
        });
        return true;
    };
    int reported = 0, wrong = 0;
    outputFilter_ = [&](std::span<const std::uint8_t> packet) {
        auto segment = tcpSegment(packet);
        if (!segment || segment->sacks.empty()) return true;
        const auto [left, right] = segment->sacks.front();
        if (TCP_SEQ_LT(left, segment->ack)) {
            const auto it = duplicated.find(left);
            if (it != duplicated.end() && it->second == right && delivered.count(left) != 0) {
                ++reported;
            } else if (arrived[left] < 2) {
                ++wrong;
            }
        }
        return true;
    };
    const auto transfer = echoThrough(connection, 16ull << 20, 60s);
    transferring = false;
    outputFilter_ = nullptr;
    inputFilter_ = nullptr;
    ASSERT_TRUE(transfer->ok()) << transfer->writerError << transfer->readerError;
    std::printf("%zu segments arrived twice (%zu of them during the transfer), %d reported as duplicates, "
                "%d D-SACK blocks for no duplicate\n",
                duplicated.size(), delivered.size(), reported, wrong);
    ASSERT_GT(delivered.size(), 10u);
    EXPECT_GE(reported * 10, static_cast<int>(delivered.size()) * 9) << "duplicates went unreported";
    EXPECT_EQ(wrong, 0) << "a D-SACK block for data that arrived once";
    connection->close();
}

}  // namespace
}  // namespace orvo
