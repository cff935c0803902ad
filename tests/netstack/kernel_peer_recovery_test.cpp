// How the tunnel network's TCP sender recovers from loss and outages, against
// the Linux kernel as the receiver: chosen segments are dropped on the way.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>

#include "kernel_peer_fixture.h"
#include "arch/cc.h"
#include "support/temporary_folder.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::KernelPeerTest;

using test::Resend;
using test::resendOf;
using test::tcpSegment;
using test::windowInUse;

// An output filter that looks only at our data segments: `first(seq, n)`
// sees each one's first transmission (n counts them from 1) and returns false
// to lose it; `again(seq)` sees every later transmission, which passes.
// `sent` counts the transmissions of each sequence number.
template <typename First, typename Again>
std::function<bool(std::span<const std::uint8_t>)> dataSegmentFilter(std::map<std::uint32_t, int>& sent, First first,
                                                                     Again again) {
    return [&sent, first, again, count = 0](std::span<const std::uint8_t> packet) mutable {
        auto segment = tcpSegment(packet);
        if (!segment || segment->payload == 0) return true;
        if (++sent[segment->seq] == 1) return first(segment->seq, ++count);
        again(segment->seq);
        return true;
    };
}

// Restores lwIP's give-up time when the test ends.
struct GiveUpTime {
    explicit GiveUpTime(std::uint32_t ms) : saved(orvoLwipGiveUpMs) { orvoLwipGiveUpMs = ms; }
    ~GiveUpTime() { orvoLwipGiveUpMs = saved; }
    std::uint32_t saved;
};

bool seqBefore(std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) < 0; }

// The sequence numbers the kernel reported receiving twice (D-SACK, RFC
// 2883: a first block below the ACK or inside the second). A segment sent
// again that the kernel never reports so was lost on the way, here by a busy
// machine's own queues: sending it again was right.
struct Duplicates {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    void look(const test::Segment& segment) {
        if (segment.sacks.empty()) return;
        const auto [left, right] = segment.sacks[0];
        const bool inSecond = segment.sacks.size() > 1 && !seqBefore(left, segment.sacks[1].first) &&
                              !seqBefore(segment.sacks[1].second, right);
        if (!seqBefore(segment.ack, right) || inSecond) ranges.emplace_back(left, right);
    }
    bool contain(std::uint32_t seq) const {
        return std::any_of(ranges.begin(), ranges.end(),
                           [&](const auto& r) { return !seqBefore(seq, r.first) && seqBefore(seq, r.second); });
    }
};

TEST_F(KernelPeerTest, SeveralLossesInOneWindowAreRepairedWithoutATimeout) {
    // The ACKs that wait on the device go in before the timers that are due,
    // as the tunnel's transport takes them: a busy machine stops this
    // process for a hundred milliseconds and more, and timers that ran
    // first would take segments whose SACK blocks wait there for lost.
    takePendingInputFirst();
    const tcp_pcb* pcb = nullptr;
    const auto connection = dialEcho(pcb);
    ASSERT_TRUE(connection);

    // Four holes in one window, well into the transfer: every other data
    // segment from the 3000th on, each lost once.
    struct Drop {
        Clock::time_point lost;
        std::optional<Resend> resent;
    };
    std::map<std::uint32_t, Drop> drops;
    std::map<std::uint32_t, int> sent;  // transmissions per sequence number
    // Sent again in the recovery that repairs the holes (fast recovery or
    // after a timeout, from the first hole's loss until the last hole is
    // acknowledged). A tail loss probe, when a busy host pauses the ACKs,
    // may send a segment the kernel holds: no recovery sends it. Nor is a
    // later recovery judged, of a loss the busy machine made itself.
    std::set<std::uint32_t> resentInRecovery;
    outputFilter_ = dataSegmentFilter(
        sent,
        [&](std::uint32_t seq, int n) {
            if (n < 3000 || n > 3006 || n % 2 != 0) return true;
            drops[seq] = Drop{Clock::now(), std::nullopt};
            return false;
        },
        [&](std::uint32_t seq) {
            const bool repairing = !drops.empty() && !seqBefore(drops.rbegin()->first, pcb->lastack);
            if (repairing && ((pcb->flags & TF_INFR) != 0 || test::afterTimeout(pcb))) resentInRecovery.insert(seq);
            if (auto it = drops.find(seq); it != drops.end() && !it->second.resent) it->second.resent = resendOf(pcb);
        });

    Duplicates duplicates;
    inputFilter_ = [&](std::span<std::uint8_t> packet) {
        if (const auto segment = tcpSegment(packet)) duplicates.look(*segment);
        return true;
    };

    const auto transfer = echoThrough(connection, 16ull << 20, 60s);
    ASSERT_TRUE(transfer->ok()) << transfer->writerError << transfer->readerError;
    ASSERT_EQ(drops.size(), 4u);

    // Segments sent more than once that we never dropped; of those the ones
    // the kernel already held, and of these the ones the holes' recovery
    // sent again.
    int resent = 0, held = 0, resentAgain = 0;
    for (const auto& [seq, times] : sent) {
        if (times > 1 && !drops.contains(seq)) {
            ++resent;
            if (duplicates.contain(seq)) {
                ++held;
                if (resentInRecovery.contains(seq)) ++resentAgain;
            }
        }
    }
    for (const auto& [seq, drop] : drops) {
        ASSERT_TRUE(drop.resent.has_value()) << "segment " << seq << " was never sent again";
        const auto after = std::chrono::duration_cast<std::chrono::microseconds>(drop.resent->at - drop.lost);
        std::printf("segment %u lost, sent again %.1f ms later%s\n", seq, after.count() / 1000.0,
                    drop.resent->afterTimeout ? " after a timeout" : "");
        // Each hole is repaired by the duplicate and partial
        // acknowledgements, inside the one fast recovery.
        EXPECT_TRUE(drop.resent->inFastRecovery) << "segment " << seq << " was resent outside fast recovery";
        EXPECT_FALSE(drop.resent->afterTimeout) << "segment " << seq << " waited for a retransmission timeout";
    }
    std::printf("segments sent more than once without having been dropped: %d, %d of them held by the kernel "
                "(%d sent again in the holes' recovery, %d outside it)\n",
                resent, held, resentAgain, held - resentAgain);
    EXPECT_EQ(resentAgain, 0) << "the holes' recovery sent again segments the kernel already held";
    EXPECT_EQ(sent[drops.begin()->first], 2) << "the first hole is resent once";
    connection->close();
}

// A network thread that wakes late finds its timers due and the ACKs that
// came in time waiting beside them. It takes the ACKs in first: run before
// them, the timers see no ACK for many round trips and send again (a loss
// probe, a timeout) what the peer already holds. Here the thread sleeps 30 ms
// in the middle of a transfer while the kernel's packets wait for it; only
// the network's own look at its pending input lets them in before the
// release 40 ms on.
TEST_F(KernelPeerTest, InputThatWaitsIsTakenInBeforeTheTimersThatAreDue) {
    takePendingInputFirst();
    const auto connection = dialEcho();
    ASSERT_TRUE(connection);
    const tcp_pcb* pcb = tcp_active_pcbs;
    asio::steady_timer release(io_);
    std::optional<Clock::time_point> heldAt;
    // Segments sent again from the hold on, and before it (a busy machine's
    // own losses, which say nothing here).
    int resentAfterHold = 0, resentBefore = 0;
    std::map<std::uint32_t, int> sent;
    outputFilter_ = dataSegmentFilter(
        sent,
        [&](std::uint32_t, int n) {
            if (n == 3000) {
                heldAt = Clock::now();
                holdInput_ = true;
                asio::post(io_, [] { std::this_thread::sleep_for(30ms); });
                release.expires_after(40ms);
                release.async_wait([this](const std::error_code& ec) {
                    if (!ec && holdInput_) takePendingInput();
                });
            }
            return true;
        },
        [&](std::uint32_t seq) {
            if (!heldAt) {
                ++resentBefore;
                return;
            }
            const Resend resend = resendOf(pcb);
            if (resend.at - *heldAt > 500ms) return;
            // Only a resend while an ACK of the segment waits in our input is
            // the timers running first; one that the kernel had not answered
            // yet (a busy machine's slow peer) is the probe doing its work.
            const bool answerWaited = std::any_of(heldInput_.begin(), heldInput_.end(), [seq](const auto& packet) {
                const auto segment = tcpSegment(packet);
                return segment && (segment->flags & 0x10) != 0 && seqBefore(seq, segment->ack);
            });
            std::printf("segment %u sent again %.1f ms after the hold began%s%s%s\n", seq,
                        std::chrono::duration<double, std::milli>(resend.at - *heldAt).count(),
                        resend.afterTimeout ? ", after a timeout" : "", resend.inFastRecovery ? ", in fast recovery" : "",
                        answerWaited ? ", while its ACK waited in our input" : ", before the kernel's ACK came");
            if (answerWaited) ++resentAfterHold;
        });
    const auto transfer = echoThrough(connection, 8ull << 20, 60s);
    ASSERT_TRUE(transfer->ok()) << transfer->writerError << transfer->readerError;
    ASSERT_TRUE(heldAt.has_value());
    std::printf("segments sent again before the hold: %d\n", resentBefore);
    EXPECT_EQ(resentAfterHold, 0) << "segments the peer held were sent again: the timers ran before the ACKs that waited";
    connection->close();
}

// NewReno finds one hole per round trip: each partial ACK shows the next.
// With the receiver's SACK blocks every hole is known lost as soon as enough
// data above it has arrived, so all of them go again before the first
// retransmission has been acknowledged, each exactly once. Wherever the
// connection's sequence numbers lie: below 2^31 and past it (comparisons of
// sequence numbers that start from 0 instead of from the connection's own
// fail in the upper half). A busy machine may send the data above a later
// hole too late for that (the first hole's retransmission is acknowledged
// before the SACK blocks show the later one lost): such a hole is judged by
// when the SACK blocks showed it, not by the first hole's acknowledgement.
TEST_F(KernelPeerTest, EveryHoleTheSackBlocksShowIsResentBeforeTheFirstIsAcknowledged) {
    // The ACKs that wait on the device go in before the timers that are due,
    // as the tunnel's transport takes them: many of them in a row.
    takePendingInputFirst();
    for (const bool upperHalf : {false, true}) {
        SCOPED_TRACE(upperHalf ? "initial sequence number past 2^31" : "initial sequence number below 2^31");
        std::shared_ptr<TunnelConnection> connection;
        const tcp_pcb* pcb = nullptr;
        for (int attempt = 0; attempt < 8; ++attempt) {
            connection = dialEcho();
            ASSERT_TRUE(connection);
            ASSERT_NE(tcp_active_pcbs, nullptr);
            pcb = tcp_active_pcbs;
            if (((pcb->lastack >> 31) != 0) == upperHalf) break;
            connection->abort();
            io_.run_for(10ms);
            // lwIP's next initial sequence number adds the tick count: a
            // jump in it moves the next one by a quarter of the space. (A
            // random initial sequence number lands in each half as often.)
            tcp_ticks += 0x40000000u;
        }
        ASSERT_EQ((pcb->lastack >> 31) != 0, upperHalf) << "no connection in that half of the sequence space";

        // Five holes spread over one window, each lost once.
        struct Drop {
            std::optional<std::uint32_t> lastackAtResend;
            bool inFastRecovery = false;
            // The kernel's SACK blocks showed it lost (three segments' worth of
            // data above it) while the first hole was still unacknowledged.
            bool shownLostEarly = false;
        };
        std::map<std::uint32_t, Drop> drops;
        std::map<std::uint32_t, int> sent;
        // Sent again in the recovery that repairs the holes, as in the test
        // above: a tail loss probe, when a busy host pauses the ACKs, may
        // send a segment the kernel holds, and a later recovery of a loss
        // the busy machine made itself is not judged.
        std::set<std::uint32_t> resentInRecovery;
        Duplicates duplicates;
        // Every SACK block that has reached the sender. A busy host can lose
        // ACKs on the device, and five holes are more than four SACK blocks
        // show, so a range the kernel holds may never be reported: only a
        // segment the sender had been told of counts as resent needlessly.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sackedSeen;
        const auto seenSacked = [&](std::uint32_t seq) {
            return std::any_of(sackedSeen.begin(), sackedSeen.end(), [&](const auto& block) {
                return !seqBefore(seq, block.first) && seqBefore(seq, block.second);
            });
        };
        std::set<std::uint32_t> resentKnownHeld;
        inputFilter_ = [&](std::span<std::uint8_t> packet) {
            const auto segment = tcpSegment(packet);
            if (segment) duplicates.look(*segment);
            if (segment) sackedSeen.insert(sackedSeen.end(), segment->sacks.begin(), segment->sacks.end());
            if (!segment || drops.empty() || segment->ack != drops.begin()->first) return true;
            for (auto& [seq, drop] : drops) {
                for (const auto& [left, right] : segment->sacks) {
                    if (!seqBefore(right, seq + 4u * pcb->mss)) drop.shownLostEarly = true;
                }
            }
            return true;
        };
        outputFilter_ = dataSegmentFilter(
            sent,
            [&](std::uint32_t seq, int n) {
                if (n < 3000 || n > 3040 || n % 10 != 0) return true;
                drops[seq] = Drop{};
                return false;
            },
            [&](std::uint32_t seq) {
                const bool repairing = !drops.empty() && !seqBefore(drops.rbegin()->first, pcb->lastack);
                if (repairing && ((pcb->flags & TF_INFR) != 0 || test::afterTimeout(pcb))) resentInRecovery.insert(seq);
                if (seenSacked(seq)) resentKnownHeld.insert(seq);
                if (auto it = drops.find(seq); it != drops.end() && !it->second.lastackAtResend) {
                    it->second.lastackAtResend = pcb->lastack;
                    it->second.inFastRecovery = (pcb->flags & TF_INFR) != 0;
                }
            });

        const auto transfer = echoThrough(connection, 16ull << 20, 60s);
        outputFilter_ = nullptr;
        inputFilter_ = nullptr;
        ASSERT_TRUE(transfer->ok()) << transfer->writerError << transfer->readerError;
        ASSERT_EQ(drops.size(), 5u);
        const std::uint32_t firstHole = drops.begin()->first;
        int judged = 0;
        for (const auto& [seq, drop] : drops) {
            ASSERT_TRUE(drop.lastackAtResend.has_value()) << "segment " << seq << " was never sent again";
            std::printf("segment %u resent with %u bytes below it acknowledged since the first hole%s\n", seq,
                        *drop.lastackAtResend - firstHole,
                        drop.shownLostEarly ? "" : " (the SACK blocks showed it lost only after the first hole's ACK)");
            EXPECT_TRUE(drop.inFastRecovery) << "segment " << seq;
            if (drop.shownLostEarly) {
                ++judged;
                EXPECT_EQ(*drop.lastackAtResend, firstHole)
                    << "segment " << seq << " waited for a partial ACK: the holes were found one per round trip";
            }
            EXPECT_EQ(sent[seq], 2) << "segment " << seq << " is resent once";
        }
        // NewReno would resend only the first hole before its ACK, whatever the
        // SACK blocks show; most holes must have been shown lost in time.
        EXPECT_GE(judged, 3) << "too few holes were shown lost before the first hole's ACK to judge";
        int resentAgain = 0;
        for (const auto& [seq, times] : sent) {
            if (times > 1 && !drops.contains(seq) && duplicates.contain(seq) && resentInRecovery.contains(seq) &&
                resentKnownHeld.contains(seq)) {
                ++resentAgain;
            }
        }
        EXPECT_EQ(resentAgain, 0) << "segments SACKed to the sender were sent again in the holes' recovery";
        connection->close();
        io_.run_for(20ms);
    }
}

// Restores how sparse losses must be to count as random when the test ends.
struct RandomLossMaxGap {
    explicit RandomLossMaxGap(std::uint32_t segments) : saved(orvoLwipRandomLossMaxGap) {
        orvoLwipRandomLossMaxGap = segments;
    }
    ~RandomLossMaxGap() { orvoLwipRandomLossMaxGap = saved; }
    std::uint32_t saved;
};

TEST_F(KernelPeerTest, ALossLowersTheSlowStartThresholdToSevenTenthsOfTheWindow) {
    // The decrease itself: a loss that counts as random (an earlier loss
    // event not long before, a loss probe on a busy machine) keeps the
    // window instead, which the next test looks at.
    const RandomLossMaxGap congestionOnly(0);
    const tcp_pcb* pcb = nullptr;
    const auto connection = dialEcho(pcb);
    ASSERT_TRUE(connection);

    // One segment lost well into the transfer. The window in use is the
    // congestion window the recovery began from, less the segments limited
    // transmit lent (one for each of the first two duplicate ACKs), as the
    // sender kept it to undo the reduction, or the peer's window when that
    // was smaller. (What the window was when the last new segment left, or
    // before the last ACK, is no measure: in slow start the ACKs grow it by
    // all they acknowledge while pacing still holds what that lets out, and
    // on a busy machine several ACKs go in at once.)
    std::optional<std::uint32_t> lostSeq;
    std::optional<std::uint32_t> windowBeforeLoss, thresholdAfterLoss;
    std::map<std::uint32_t, int> sent;
    outputFilter_ = dataSegmentFilter(
        sent,
        [&](std::uint32_t seq, int n) {
            if (n != 3000) return true;
            lostSeq = seq;
            return false;
        },
        [&](std::uint32_t seq) {
            if (!lostSeq || seq != *lostSeq || thresholdAfterLoss) return;
            if ((pcb->flags & TF_INFR) != 0) {
                windowBeforeLoss = std::min<std::uint32_t>(pcb->prior_cwnd, pcb->snd_wnd);
                thresholdAfterLoss = pcb->ssthresh;
            } else {
                thresholdAfterLoss = 0;  // resent after a timeout: no fast recovery to look at
            }
        });

    const auto transfer = echoThrough(connection, 16ull << 20, 60s);
    ASSERT_TRUE(transfer->ok()) << transfer->writerError << transfer->readerError;
    ASSERT_TRUE(thresholdAfterLoss.has_value()) << "the lost segment was never sent again";
    ASSERT_TRUE(windowBeforeLoss.has_value()) << "the lost segment was resent outside fast recovery";
    ASSERT_GT(*windowBeforeLoss, 8u * pcb->mss) << "the window in use is well above the 2-segment floor";
    const double ratio = double(*thresholdAfterLoss) / double(*windowBeforeLoss);
    std::printf("window %u bytes before the loss, slow start threshold %u after it (%.3f)\n", *windowBeforeLoss,
                *thresholdAfterLoss, ratio);
    // CUBIC's decrease, as the Linux peers use: the window still backs off
    // on a loss, but by 30 %, not by half.
    EXPECT_NEAR(ratio, 0.7, 0.02);
    connection->close();
}

// Every Nth new data segment is lost once. Losses at a steady, low rate are
// what a lossy link does: the window stays where it was. Dense losses, or
// any loss with the check off (0, lwIP as released), lower it by 30 %.
TEST_F(KernelPeerTest, SteadySparseLossesKeepTheWindowDenseOnesLowerIt) {
    struct Case {
        int every;             // one new data segment in this many is lost
        std::uint32_t maxGap;  // orvoLwipRandomLossMaxGap
        bool kept;             // whether loss events keep the window
    };
    const Case cases[] = {{100, 500, true}, {10, 500, false}, {100, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("a loss every " + std::to_string(c.every) + " segments, max gap " + std::to_string(c.maxGap));
        RandomLossMaxGap maxGap(c.maxGap);
        const tcp_pcb* pcb = nullptr;

        // At each fast retransmission: the threshold it set against the
        // window in use before it (as in the test above).
        std::vector<double> ratios;
        std::map<std::uint32_t, bool> lost;  // sequence number -> looked at
        std::map<std::uint32_t, int> sent;
        std::uint32_t windowAtLastSend = 0;
        const auto filter = dataSegmentFilter(
            sent,
            [&](std::uint32_t seq, int n) {
                windowAtLastSend = windowInUse(pcb);
                if (n % c.every != 0) return true;
                lost[seq] = false;
                return false;
            },
            [&](std::uint32_t seq) {
                auto it = lost.find(seq);
                if (it == lost.end() || it->second) return;
                it->second = true;
                if ((pcb->flags & TF_INFR) != 0 && pcb->recover == pcb->snd_nxt && sent[seq] == 2) {
                    // Less what limited transmit lent: a segment for each of
                    // the first two duplicate ACKs.
                    const std::uint32_t lent = std::min<std::uint32_t>(pcb->dupacks, 2u) * pcb->mss;
                    const std::uint32_t window =
                        std::min<std::uint32_t>(windowAtLastSend - lent, pcb->snd_wnd);
                    if (window > 4u * pcb->mss) ratios.push_back(double(pcb->ssthresh) / double(window));
                }
            });
        // Dense losses keep the window small, and a loss at a window that
        // small is not judged (above): such a case may need more transfers,
        // each on a connection of its own, for enough events.
        double megabytes = 0, seconds = 0;
        for (int round = 0; round < 8 && (round == 0 || ratios.size() <= 8u); ++round) {
            const auto connection = dialEcho();
            ASSERT_TRUE(connection);
            ASSERT_NE(tcp_active_pcbs, nullptr);
            pcb = tcp_active_pcbs;
            outputFilter_ = filter;
            const auto transfer = echoThrough(connection, 8ull << 20, 60s);
            outputFilter_ = nullptr;
            ASSERT_TRUE(transfer->ok()) << transfer->writerError << transfer->readerError;
            megabytes += 8;
            seconds += transfer->seconds();
            connection->close();
        }

        // The first events set the average gap; look at the rest.
        ASSERT_GT(ratios.size(), 8u) << "too few fast retransmissions to judge";
        const auto kept = std::count_if(ratios.begin() + 3, ratios.end(), [](double r) { return r > 0.95; });
        const auto events = static_cast<long>(ratios.size()) - 3;
        std::printf("a loss every %d segments, max gap %u: %ld of %ld loss events kept the window, %.1f MB/s\n",
                    c.every, c.maxGap, static_cast<long>(kept), events, megabytes / seconds);
        if (c.kept) {
            EXPECT_GE(kept * 10, events * 9) << "a steady 1 % loss lowered the window";
        } else {
            EXPECT_LE(kept * 10, events) << "dense losses, or losses with the check off, kept the window";
        }
    }
}

// A seeded 5 % of new data segments is lost, at random: a window of a few
// tens of segments often loses two or three at once, and the recovery that
// repairs them is one loss event. Whether it keeps the window is judged as
// for a single loss; its further losses lower the window only when they are
// denser than random ones (more than one per 15 segments in flight). With
// the check off every recovery lowers it.
TEST_F(KernelPeerTest, RandomLossesFoundTogetherInOneWindowAreOneLossEvent) {
    struct Case {
        std::uint32_t maxGap;  // orvoLwipRandomLossMaxGap
        bool kept;             // whether recoveries keep the window
    };
    const Case cases[] = {{500, true}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("max gap " + std::to_string(c.maxGap));
        RandomLossMaxGap maxGap(c.maxGap);
        const tcp_pcb* pcb = nullptr;
        const auto connection = dialEcho(pcb);
        ASSERT_TRUE(connection);

        // Each recovery (by the edge it must pass, pcb->recover): the window
        // in use before it, less what limited transmit lent, against the
        // slow start threshold at its end.
        struct Recovery {
            std::uint32_t recover = 0, windowBefore = 0, threshold = 0;
            bool losses = false;  // more than one segment was resent in it
        };
        std::vector<Recovery> recoveries;
        std::optional<Recovery> current;
        std::uint32_t windowAtLastSend = 0;
        const auto look = [&](bool resend) {
            const bool inRecovery = (pcb->flags & TF_INFR) != 0;
            if (current && (!inRecovery || pcb->recover != current->recover)) {
                recoveries.push_back(*current);
                current.reset();
            }
            if (inRecovery && !current) {
                const std::uint32_t lent = std::min<std::uint32_t>(pcb->dupacks, 2u) * pcb->mss;
                current = Recovery{pcb->recover, std::min<std::uint32_t>(windowAtLastSend - lent, pcb->snd_wnd),
                                   pcb->ssthresh, false};
            } else if (current && resend) {
                current->losses = true;
            }
            if (current) current->threshold = pcb->ssthresh;
        };
        std::mt19937 random(7);
        std::bernoulli_distribution lose(0.05);
        std::map<std::uint32_t, int> sent;
        outputFilter_ = dataSegmentFilter(
            sent,
            [&](std::uint32_t, int) {
                look(false);
                windowAtLastSend = windowInUse(pcb);
                return !lose(random);
            },
            [&](std::uint32_t) { look(true); });
        const auto transfer = echoThrough(connection, 16ull << 20, 60s);
        outputFilter_ = nullptr;
        ASSERT_TRUE(transfer->ok()) << transfer->writerError << transfer->readerError;
        connection->close();

        // The first events set the average gap; of the rest, those with more
        // than one loss and a window well above the floor.
        long events = 0, kept = 0;
        for (std::size_t i = 3; i < recoveries.size(); ++i) {
            const Recovery& r = recoveries[i];
            if (!r.losses || r.windowBefore <= 8u * pcb->mss) continue;
            ++events;
            if (r.threshold * 100ull >= r.windowBefore * 95ull) ++kept;
        }
        std::printf("5 %% random loss, max gap %u: %ld of %ld recoveries with several losses kept the window, "
                    "%.1f MB/s\n", c.maxGap, kept, events, 16 / transfer->seconds());
        ASSERT_GE(events, 10) << "too few recoveries with several losses to judge";
        if (c.kept) {
            EXPECT_GE(kept * 10, events * 6) << "random losses found together lowered the window";
        } else {
            EXPECT_LE(kept * 10, events) << "recoveries with the check off kept the window";
        }
    }
}

// Restores the loss probe's shortest wait when the test ends.
struct ProbeMinimum {
    explicit ProbeMinimum(std::uint32_t us) : saved(orvoLwipProbeMinUs) { orvoLwipProbeMinUs = us; }
    ~ProbeMinimum() { orvoLwipProbeMinUs = saved; }
    std::uint32_t saved;
};

// The last three segments of a write are lost: no segment follows them, so
// no duplicate acknowledgement can come. The tail loss probe sends the last
// of them again after about two round trips; the SACK block for it shows the
// other two lost, and recovery resends them. Without the probe (0) they wait
// for the retransmission timeout, which the round trips of the first 32 KB
// have set: a few of them, not most of the initial 3 s that a slowly
// decaying estimate still gave (about 750 ms after such a start).
// A retransmission acknowledged in less than half the lowest round trip is
// taken for its original (whose ACK it cannot be told from) and shows
// nothing. On a loaded machine under the sanitizers the round trips are
// mostly the two processes' own delays, and the probe's ACK now and then
// comes back that fast: such a run shows nothing of the probe and is tried
// again on a new connection.
TEST_F(KernelPeerTest, ALostTailIsResentByTheProbeBeforeTheTimeout) {
    for (const std::uint32_t probe : {4000u, 0u}) {
        SCOPED_TRACE("probe " + std::to_string(probe) + " us");
        ProbeMinimum minimum(probe);
        for (int attempt = 1;; ++attempt) {
            // Some data first, for a round-trip estimate.
            const tcp_pcb* pcb = nullptr;
            const auto connection = dialMeasured(9000, pcb);
            ASSERT_TRUE(connection);

            // Measured even when it all happened in the process's first timer
            // tick (a test alone in its process, on a quiet machine).
            ASSERT_NE(pcb->srtt_us, 0u) << "no round-trip estimate from the first 32 KB";
            const auto roundTrip = std::chrono::microseconds(pcb->srtt_us);
            const std::uint32_t tailFrom = pcb->snd_nxt + 11u * tcp_mss(pcb);  // segments 12 to 14 of 14
            const std::uint32_t tailEnd = tailFrom + 3u * tcp_mss(pcb);
            std::map<std::uint32_t, Clock::time_point> lost;
            std::optional<Resend> resent;
            std::optional<Clock::time_point> probed;    // the first send again of the last segment
            std::optional<Clock::duration> probeAnswer;  // until the first SACK of it
            std::uint32_t lowestAtAnswer = 0;
            outputFilter_ = [&](std::span<const std::uint8_t> packet) {
                auto segment = tcpSegment(packet);
                if (!segment || segment->payload == 0) return true;
                if (TCP_SEQ_GEQ(segment->seq, tailFrom)) {
                    if (!lost.contains(segment->seq)) {
                        lost[segment->seq] = Clock::now();
                        return false;
                    }
                    if (!resent && segment->seq == tailFrom) resent = resendOf(pcb);
                    if (!probed && segment->seq + segment->payload == tailEnd) probed = Clock::now();
                }
                return true;
            };
            inputFilter_ = [&](std::span<const std::uint8_t> packet) {
                auto segment = tcpSegment(packet);
                if (!segment || !probed || probeAnswer) return true;
                for (const auto& [left, right] : segment->sacks) {
                    if (right == tailEnd) {
                        probeAnswer = Clock::now() - *probed;
                        lowestAtAnswer = pcb->rtt_min_us;
                    }
                }
                return true;
            };
            const bool acknowledged = writeAcknowledged(connection, pcb, 14u * tcp_mss(pcb), 0x44);
            outputFilter_ = nullptr;
            inputFilter_ = nullptr;
            ASSERT_TRUE(acknowledged);
            ASSERT_EQ(lost.size(), 3u);
            ASSERT_TRUE(resent.has_value()) << "the lost tail was never sent again";
            const auto after =
                std::chrono::duration_cast<std::chrono::microseconds>(resent->at - lost.begin()->second);
            std::printf("probe %u us: the lost tail was sent again %.1f ms later%s\n", probe, after.count() / 1000.0,
                        resent->afterTimeout ? ", after a timeout" : ", in fast recovery");
            connection->abort();
            if (probe != 0 && resent->afterTimeout && probeAnswer && attempt < 5 &&
                std::chrono::duration_cast<std::chrono::microseconds>(*probeAnswer).count() < lowestAtAnswer / 2) {
                std::printf("the probe was answered in %.1f ms, under half the lowest round trip (%.1f ms); "
                            "trying again\n",
                            std::chrono::duration<double, std::milli>(*probeAnswer).count(), lowestAtAnswer / 1000.0);
                continue;
            }
            if (probe != 0) {
                EXPECT_FALSE(resent->afterTimeout) << "the lost tail waited for the retransmission timeout";
                EXPECT_TRUE(resent->inFastRecovery);
            } else {
                EXPECT_TRUE(resent->afterTimeout) << "without the probe only the timeout resends a lost tail";
                EXPECT_LT(after, std::max<std::chrono::microseconds>(200ms, 10 * roundTrip))
                    << "the timeout was not set by the measured round trips (" << roundTrip.count() << " us)";
            }
            break;
        }
    }
}

// A lone segment (a short message, a keystroke's worth) is lost on a path
// of 20 ms. With one segment in flight the probe waits for the peer's
// delayed ACK as well, longer than the retransmission timeout that a steady
// round trip of 20 ms gives (a few ticks of 10 ms, once thirty round trips
// have been measured): the probe then goes when the timeout would, in its
// place, and sends the segment again; the timeout runs again from the probe.
// Before, the probe was left out whenever the timeout came first.
TEST_F(KernelPeerTest, ALoneLostSegmentIsProbedBeforeAnEarlierTimeout) {
    const tcp_pcb* pcb = nullptr;
    const auto connection = dialPeer(9000, pcb);
    ASSERT_TRUE(connection);
    outputDelay_ = 20ms;
    // Short messages first, each acknowledged, for a round-trip estimate of
    // the path that has settled (each round trip measured once).
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(writeAcknowledged(connection, pcb, 1000, 0x33));
    test::LostSegment lost;
    loseFirstSend(pcb->snd_nxt, pcb, lost);
    const bool acknowledged = writeAcknowledged(connection, pcb, 100, 0x44);
    outputFilter_ = nullptr;
    outputDelay_ = 0us;
    ASSERT_TRUE(acknowledged);
    ASSERT_TRUE(lost.resent.has_value()) << "the lost segment was never sent again";
    std::printf("round trip %.1f ms, timeout %d ms: the lost segment was sent again %.1f ms later%s\n",
                pcb->srtt_us / 1000.0, pcb->rto * TCP_SLOW_INTERVAL,
                std::chrono::duration<double, std::milli>(lost.resent->at - *lost.lostAt).count(),
                lost.resent->afterTimeout ? ", after a timeout" : ", by the probe");
    EXPECT_FALSE(lost.resent->afterTimeout) << "the probe lost its race with the timeout";
    connection->abort();
}

TEST_F(KernelPeerTest, ALossInTheFirstSmallWindowIsRepairedWithoutATimeout) {
    // A new connection may send three segments. With the first of them lost
    // the receiver can answer with only two duplicate acknowledgements, one
    // short of a fast retransmission. Their SACK blocks show the first lost
    // once the round trip of the later ones has passed (and each of them
    // lets one new segment out, limited transmit).
    const tcp_pcb* pcb = nullptr;
    const auto connection = dialPeer(9000, pcb);
    ASSERT_TRUE(connection);
    ASSERT_LE(pcb->cwnd, 4u * pcb->mss) << "the first window is small";

    std::optional<std::uint32_t> lostSeq;
    std::optional<Resend> resent;
    int sentBeforeResend = 0;  // new segments sent between the loss and its repair
    outputFilter_ = [&](std::span<const std::uint8_t> packet) {
        auto segment = tcpSegment(packet);
        if (!segment || segment->payload == 0) return true;
        if (!lostSeq) {
            lostSeq = segment->seq;
            return false;
        }
        if (segment->seq == *lostSeq) {
            if (!resent) resent = resendOf(pcb);
        } else if (!resent) {
            ++sentBeforeResend;
        }
        return true;
    };
    std::optional<Status> written;
    std::vector<std::uint8_t> data(256 * 1024, 0x5A);
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { written.emplace(co_await connection->writeAll(data)); },
                   asio::detached);
    runUntil([&] { return resent.has_value(); }, 20s);
    ASSERT_TRUE(resent.has_value()) << "the lost segment was never sent again";
    std::printf("%d new segments before the lost one was resent\n", sentBeforeResend);
    EXPECT_TRUE(resent->inFastRecovery) << "resent outside fast recovery";
    EXPECT_FALSE(resent->afterTimeout) << "the loss waited for a retransmission timeout";
    EXPECT_GE(sentBeforeResend, 2) << "the rest of the first window went before the lost one was resent";
    outputFilter_ = nullptr;
    connection->abort();
    runUntil([&] { return written.has_value(); }, 5s);
}

TEST_F(KernelPeerTest, DataThroughFivePercentLossIsMostlyRepairedWithoutTimeouts) {
    const tcp_pcb* pcb = nullptr;
    const auto connection = dialEcho(pcb);
    ASSERT_TRUE(connection);
    // A seeded 5 % of our data segments, retransmissions included, is lost.
    std::mt19937 random(7);
    std::bernoulli_distribution lose(0.05);
    int dropped = 0, timeouts = 0, fastResends = 0;
    bool inTimeout = false;
    std::map<std::uint32_t, int> sent;
    outputFilter_ = [&](std::span<const std::uint8_t> packet) {
        auto segment = tcpSegment(packet);
        if (!segment || segment->payload == 0) return true;
        const bool rto = test::afterTimeout(pcb);
        if (rto && !inTimeout) ++timeouts;
        inTimeout = rto;
        if (++sent[segment->seq] > 1 && !rto) ++fastResends;
        if (lose(random)) {
            ++dropped;
            return false;
        }
        return true;
    };
    const auto transfer = echoThrough(connection, 32ull << 20, 120s);
    ASSERT_TRUE(transfer->ok()) << transfer->writerError << transfer->readerError;
    std::printf("32 MB through 5 %% loss: %.2f s (%.1f MB/s), %d segments lost, %d timeouts, %d resent without one\n",
                transfer->seconds(), 32 / transfer->seconds(), dropped, timeouts, fastResends);
    // Each timeout costs at least the 20 ms floor and starts again from one
    // segment: nearly all losses must be repaired by the acknowledgements,
    // which the kernel (behind GRO) sends for several segments at a time.
    EXPECT_LT(timeouts * 30, dropped) << "more than one loss in thirty waited for a timeout";
    connection->close();
}

TEST_F(KernelPeerTest, AnUnansweredConnectionBacksOffFromTheFloorAndGivesUpByTime) {
    auto dialed = await(network_->dial(target(7), Clock::now() + 5s));
    ASSERT_TRUE(dialed) << dialed.error().message;
    std::shared_ptr<TunnelConnection> connection = *dialed;
    // A short exchange first, so the round-trip estimate is that of the TUN
    // device (well under a millisecond).
    std::vector<std::uint8_t> hello(64 * 1024, 0x42);
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(await(connection->writeAll(hello)));
        std::vector<std::uint8_t> back(hello.size());
        std::size_t got = 0;
        while (got < back.size()) {
            auto n = await(connection->readSome(std::span(back.data() + got, back.size() - got)));
            ASSERT_TRUE(n && *n > 0);
            got += *n;
        }
    }

    const GiveUpTime giveUp(3000);
    std::optional<std::uint32_t> firstSeq;
    std::vector<Clock::time_point> transmissions;  // of the first segment sent into the silence
    std::size_t segments = 0;
    outputFilter_ = [&](std::span<const std::uint8_t> packet) {
        auto segment = tcpSegment(packet);
        if (!segment || segment->payload == 0) return false;
        ++segments;
        if (!firstSeq) firstSeq = segment->seq;
        if (segment->seq == *firstSeq) transmissions.push_back(Clock::now());
        return false;
    };
    inputFilter_ = [](std::span<const std::uint8_t>) { return false; };

    // Shared with the tasks, which may outlive a failed test until TearDown.
    struct Outcome {
        std::optional<Result<std::size_t>> read;
        std::optional<Status> written;
        std::vector<std::uint8_t> data;
    };
    auto outcome = std::make_shared<Outcome>();
    outcome->data = hello;
    asio::co_spawn(io_, [connection, outcome]() -> asio::awaitable<void> {
        std::uint8_t byte[1];
        outcome->read.emplace(co_await connection->readSome(byte));
    }, asio::detached);
    const auto start = Clock::now();
    asio::co_spawn(io_, [connection, outcome]() -> asio::awaitable<void> {
        outcome->written.emplace(co_await connection->writeAll(outcome->data));
    }, asio::detached);
    runUntil([&] { return outcome->read.has_value(); }, 30s);
    const auto lasted = Clock::now() - start;
    ASSERT_TRUE(outcome->read.has_value()) << "the connection was not given up in 30 s";
    const auto& read = *outcome->read;
    EXPECT_FALSE(read);
    if (!read) std::printf("given up after %.2f s: %s\n", std::chrono::duration<double>(lasted).count(), read.error().message.c_str());

    std::printf("the first segment was sent %zu times, %zu data segments in all\n", transmissions.size(), segments);
    ASSERT_GE(transmissions.size(), 2u);
    for (std::size_t i = 0; i + 1 < transmissions.size(); ++i) {
        // The first may be the one loss probe (after twice the round trip,
        // at least orvoLwipProbeMinUs); every later one waits at least the
        // floor (less a tick of the retransmission clock), and each waits
        // longer than the one before.
        const auto gap = transmissions[i + 1] - transmissions[i];
        const auto least = i == 0 ? std::chrono::microseconds(orvoLwipProbeMinUs) - 1ms
                                  : std::chrono::microseconds(std::chrono::milliseconds(orvoLwipRtoFloorMs) - 10ms);
        EXPECT_GE(gap, least) << "retransmission " << i + 1;
        if (i > 0) {
            EXPECT_GT(gap, transmissions[i] - transmissions[i - 1]) << "retransmission " << i + 1 << " backs off";
        }
    }
    EXPECT_GE(lasted, 2900ms) << "given up by a count of retransmissions, before the time";
    EXPECT_LT(lasted, 10s) << "not given up once the time had passed";
    EXPECT_LE(transmissions.size(), 12u) << "bounded: no busy retransmission";
}

TEST_F(KernelPeerTest, ZeroWindowProbesTakeNoNewSequenceNumber) {
    // Against a peer that reads nothing the window closes and lwIP probes it.
    // A probe that sends a new byte moves snd_nxt past the closed window;
    // Linux drops that byte and then ignores every pure ACK from us as out
    // of window, which can leave both sides waiting for each other.
    auto dialed = await(network_->dial(target(9000), Clock::now() + 5s));
    ASSERT_TRUE(dialed) << dialed.error().message;
    std::shared_ptr<TunnelConnection> connection = *dialed;
    ASSERT_NE(tcp_active_pcbs, nullptr);
    tcp_pcb* pcb = tcp_active_pcbs;
    int probes = 0, newDataIntoClosedWindow = 0;
    outputFilter_ = [&](std::span<const std::uint8_t> packet) {
        const auto segment = tcpSegment(packet);
        if (segment && pcb->snd_wnd == 0 && pcb->persist_backoff > 0) {
            if (segment->payload == 0 && segment->seq == pcb->lastack - 1) ++probes;
            if (segment->payload > 0) ++newDataIntoClosedWindow;
        }
        return true;
    };
    std::optional<Status> written;
    std::vector<std::uint8_t> data(64u << 20, 0x5A);
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { written.emplace(co_await connection->writeAll(data)); },
                   asio::detached);
    runUntil([&] { return probes >= 2; }, 20s);
    EXPECT_GE(probes, 2) << "the closed window is probed below snd_una";
    EXPECT_EQ(newDataIntoClosedWindow, 0);
    EXPECT_EQ(pcb->snd_nxt, pcb->lastack) << "nothing is in flight past the closed window";
    EXPECT_FALSE(written.has_value());
    outputFilter_ = nullptr;
    connection->abort();
    runUntil([&] { return written.has_value(); }, 5s);
}

// Counts the probes of a closed window among our segments.
struct ProbeLog {
    std::vector<Clock::time_point> at;
    void look(const tcp_pcb* pcb, std::span<const std::uint8_t> packet) {
        const auto segment = tcpSegment(packet);
        if (segment && segment->payload == 0 && pcb->persist_backoff > 0 && segment->seq == pcb->lastack - 1) {
            at.push_back(Clock::now());
        }
    }
};

class ClosedWindowTest : public KernelPeerTest {
protected:
    // A service on port 9002 that echoes what it is sent, but only once the
    // test has made the trigger file: until then its window closes.
    void SetUp() override {
        KernelPeerTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(peer_->run("socat TCP-LISTEN:9002,bind=" + peer_->peerIp() + ",reuseaddr SYSTEM:\"while [ ! -e " +
                               trigger_ + " ]; do sleep 0.05; done; exec cat\" >/dev/null 2>&1 &"));
        ASSERT_TRUE(peer_->run("for i in $(seq 100); do ss -ltn | grep -q :9002 && exit 0; sleep 0.05; done; exit 1"));
    }

    void startReader() { test::writeText(trigger_, ""); }

    // Echoes 4 MiB through the late reader. From the first ACK that shows the
    // window closed, for `phase`, nothing passes either way when `dark`, or
    // the probes are answered (the window stays shut) when not; then the
    // reader starts. Returns the transfer, whose data must come back whole.
    std::shared_ptr<test::EchoTransfer> echoThroughClosedWindow(std::chrono::milliseconds phase, bool dark) {
        auto dialed = await(network_->dial(target(9002), Clock::now() + 5s));
        EXPECT_TRUE(dialed) << dialed.error().message;
        if (!dialed) return nullptr;
        const tcp_pcb* pcb = tcp_active_pcbs;
        std::optional<Clock::time_point> closedAt;
        const auto inPhase = [&] {
            return closedAt && Clock::now() < *closedAt + phase &&
                   (outageProbes_ == 0 || probes_.at.size() < outageProbes_);
        };
        inputFilter_ = [&, dark](std::span<std::uint8_t> packet) {
            if (closedAt) return !(dark && inPhase());
            const auto segment = tcpSegment(packet);
            if (segment && segment->window == 0 && (segment->flags & 0x12) == 0x10) closedAt = Clock::now();
            return true;  // this one passes: lwIP learns the window is shut
        };
        outputFilter_ = [&, dark](std::span<const std::uint8_t> packet) {
            const bool during = inPhase();
            if (during) probes_.look(pcb, packet);
            return !(dark && during);
        };
        auto transfer = std::make_shared<test::EchoTransfer>();
        transfer->total = 4u << 20;
        test::startEchoTransfer(io_.get_executor(), *dialed, transfer);
        runUntil([&] { return transfer->done() || (closedAt && !inPhase()); }, phase + 20s);
        EXPECT_TRUE(closedAt.has_value()) << "the window never closed";
        EXPECT_FALSE(transfer->done()) << "ended while the window was shut: " << transfer->writerError << transfer->readerError;
        std::printf("%zu probes in %.1f s of a closed window%s\n", probes_.at.size(),
                    std::chrono::duration<double>(phase).count(), dark ? " on a dark path" : "");
        startReader();
        runUntil([&] { return transfer->done(); }, 30s);
        inputFilter_ = nullptr;
        outputFilter_ = nullptr;
        return transfer;
    }

    // When not 0, the phase also ends once this many probes went out in it.
    std::size_t outageProbes_ = 0;
    test::TemporaryFolder folder_{"orvo-kp-closed-"};
    const std::string trigger_ = folder_.file("read");
    ProbeLog probes_;
};

TEST_F(ClosedWindowTest, AClosedWindowOutlivesAnOutageAndTheDataArrivesWhole) {
    // Twelve unanswered probes, counted in ticks of a timer meant for 500 ms,
    // once ended such a connection 9 s into the outage (17 s on a busy
    // machine, whose timer loses ticks); the kernel keeps it, and so must we
    // (give-up time: the default). The path stays dark for 15 s, or until
    // twelve probes went unanswered if that comes first.
    outageProbes_ = 12;
    const auto transfer = echoThroughClosedWindow(15s, true);
    ASSERT_TRUE(transfer);
    ASSERT_TRUE(transfer->ok()) << transfer->writerError << transfer->readerError;
    // Probes that double from the floor: a handful in the 15 s, not twelve.
    EXPECT_LT(probes_.at.size(), 12u);
}

TEST_F(ClosedWindowTest, AClosedWindowWhoseProbesAreAnsweredIsKeptPastTheGiveUpTime) {
    // A peer that answers every probe with a shut window is alive: it is
    // never given up, however long it keeps the window shut. (Linux answers
    // at most one probe in 500 ms, so the give-up time here is longer.)
    const GiveUpTime giveUp(1500);
    const auto transfer = echoThroughClosedWindow(4s, false);
    ASSERT_TRUE(transfer);
    ASSERT_TRUE(transfer->ok()) << transfer->writerError << transfer->readerError;
    EXPECT_GE(probes_.at.size(), 2u) << "the closed window was probed";
}

TEST_F(ClosedWindowTest, AClosedWindowThatNothingAnswersIsGivenUpByTime) {
    const GiveUpTime giveUp(2000);
    auto dialed = await(network_->dial(target(9002), Clock::now() + 5s));
    ASSERT_TRUE(dialed) << dialed.error().message;
    std::shared_ptr<TunnelConnection> connection = *dialed;
    const tcp_pcb* pcb = tcp_active_pcbs;
    std::optional<Clock::time_point> closedAt;
    inputFilter_ = [&](std::span<std::uint8_t> packet) {
        if (closedAt) return false;  // dark from here on
        const auto segment = tcpSegment(packet);
        if (segment && segment->window == 0 && (segment->flags & 0x12) == 0x10) closedAt = Clock::now();
        return true;
    };
    outputFilter_ = [&](std::span<const std::uint8_t> packet) {
        if (!closedAt) return true;
        probes_.look(pcb, packet);
        return false;
    };
    auto outcome = std::make_shared<std::optional<Status>>();
    auto data = std::make_shared<std::vector<std::uint8_t>>(16u << 20, 0x5A);
    asio::co_spawn(io_, [connection, outcome, data]() -> asio::awaitable<void> {
        outcome->emplace(co_await connection->writeAll(*data));
    }, asio::detached);
    runUntil([&] { return outcome->has_value(); }, 30s);
    ASSERT_TRUE(closedAt.has_value()) << "the window never closed";
    ASSERT_TRUE(outcome->has_value()) << "the connection was not given up in 30 s";
    EXPECT_FALSE(**outcome) << "the write into a dead peer's closed window succeeded";
    ASSERT_GE(probes_.at.size(), 2u);
    // Counted from the first unanswered probe (the first waits one timeout,
    // which a busy machine stretches).
    const auto lasted = Clock::now() - probes_.at.front();
    std::printf("given up %.2f s after the first unanswered probe, %zu probes\n",
                std::chrono::duration<double>(lasted).count(), probes_.at.size());
    EXPECT_GE(lasted, 1900ms) << "given up before the time";
    // A count of twelve probes took 9 s or more.
    EXPECT_LT(lasted, 6s) << "not given up once the time had passed";
    // Each wait is at least twice the one before it, from the timeout's floor
    // (less a tick of the retransmission clock); a late timer only stretches them.
    for (std::size_t i = 1; i < probes_.at.size(); ++i) {
        const auto least = std::chrono::milliseconds(orvoLwipRtoFloorMs << i) - 10ms;
        EXPECT_GE(probes_.at[i] - probes_.at[i - 1], least) << "probe " << i + 1;
    }
}

TEST_F(KernelPeerTest, AWindowThatReopensIsSeenAndTheTransferEnds) {
    // A reader that starts two seconds late: the window closes, is probed,
    // and the transfer finishes once it opens again.
    ASSERT_TRUE(peer_->run("socat TCP-LISTEN:9001,bind=" + peer_->peerIp() +
                           ",reuseaddr SYSTEM:\"sleep 2; exec cat >/dev/null\" >/dev/null 2>&1 &"));
    ASSERT_TRUE(peer_->run("for i in $(seq 100); do ss -ltn | grep -q :9001 && exit 0; sleep 0.05; done; exit 1"));
    auto dialed = await(network_->dial(target(9001), Clock::now() + 5s));
    ASSERT_TRUE(dialed) << dialed.error().message;
    std::shared_ptr<TunnelConnection> connection = *dialed;
    std::optional<Status> written;
    std::vector<std::uint8_t> data(32u << 20, 0x5A);
    const auto start = Clock::now();
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { written.emplace(co_await connection->writeAll(data)); },
                   asio::detached);
    runUntil([&] { return written.has_value(); }, 60s);
    ASSERT_TRUE(written.has_value()) << "the reopened window was never used";
    EXPECT_TRUE(*written);
    std::printf("32 MB to a reader that started 2 s late: %.2f s\n",
                std::chrono::duration<double>(Clock::now() - start).count());
    connection->close();
}

}  // namespace
}  // namespace orvo
