// The wide-area path's decisions, datagram by datagram, with the random
// numbers given: what is lost, and when the rest leaves.
#include "wan_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace orvo::wan {
namespace {

constexpr Nanos ms = kMillisecond;
constexpr Nanos us = 1000;

// Random numbers that change nothing, and ones that set one draw each.
Draws pass() { return Draws{}; }
// A pointer to a member lets one helper set any single draw. The other draws keep the Draws
// defaults: 1, which is below no share, and 0 jitter, which adds no time.
Draws drawing(double Draws::*field, double value) {
    Draws d;
    d.*field = value;
    return d;
}
Draws withJitter(double v) { return drawing(&Draws::jitter, v); }
Draws lossDraw(double v) { return drawing(&Draws::loss, v); }
Draws duplicateDraw(double v) { return drawing(&Draws::duplicate, v); }
Draws reorderDraw(double v) { return drawing(&Draws::reorder, v); }
// By default burstLoss is 0, so a datagram inside a burst is lost whenever the burst loss share is
// above 0.
Draws burstDraws(double burstSwitch, double burstLoss = 0) {
    Draws d = drawing(&Draws::burstSwitch, burstSwitch);
    d.burstLoss = burstLoss;
    return d;
}

// One expected decision. The fields after outcome are checked only when the datagram is forwarded.
struct Step {
    Nanos arrival;
    std::size_t bytes;
    Draws draws;
    Outcome outcome;
    Nanos departure = 0;  // when forwarded
    // These defaults describe a plain forward: one copy, not reordered, no time in the link's
    // queue.
    int copies = 1;
    bool reordered = false;
    Nanos queueWait = 0;
};

// An empty blackout gives the model no Blackout at all.
struct Case {
    const char* name;
    PathSettings settings;
    std::optional<Blackout::Settings> blackout;
    std::vector<Step> steps;
};

// A captureless lambda converts to this function pointer, so each case builds its settings from
// the defaults in one expression.
PathSettings with(void (*change)(PathSettings&)) {
    PathSettings s;
    change(s);
    return s;
}

// Outcomes are compared as names so that a failure prints readable text; "?" appears only for a
// value outside the enum.
const char* outcomeName(Outcome o) {
    switch (o) {
    case Outcome::Forward: return "forward";
    case Outcome::Lost: return "lost";
    case Outcome::BurstLost: return "burst-lost";
    case Outcome::QueueFull: return "queue-full";
    case Outcome::Dark: return "dark";
    }
    return "?";
}

TEST(WanPathModel, DecidesEachDatagramAsTheTableSays) {
    // In the byte-trigger case (afterBytes 3000), the third 1000-byte datagram begins a 1 s
    // blackout at 2 ms, so kSecond + 2 ms - 1 is still dark. The trigger has already fired, so the
    // 5000 bytes at kSecond + 2 ms begin nothing. In the last case, burstLength 1e9 makes leaving
    // a burst nearly impossible. The burst entered on the dark datagram therefore persists, and
    // the next datagram, with burstSwitch 0.9, is burst-lost.
    const Outcome F = Outcome::Forward;
    // In the burst case, leaving needs burstSwitch below 0.25. So 0.05 enters and loses, 0.5 stays
    // in, 0.2 leaves and passes, 0.5 stays out, and 0.09 enters again. At 8 Mbit/s, 1000 bytes
    // take 1 ms. The fourth datagram at time 0 would wait 3 ms, which is over the 2 ms limit, so
    // it is dropped. The fifth, at 1 ms, waits exactly 2 ms, which is allowed, and leaves at 4 ms.
    const std::vector<Case> cases = {
        {"a fixed delay holds every datagram as long",
         with([](PathSettings& s) { s.delay = 15 * ms; }),
         {},
         {{0, 100, pass(), F, 15 * ms}, {1 * ms, 100, pass(), F, 16 * ms}}},
        {"jitter lets a later datagram pass an earlier one",
         with([](PathSettings& s) { s.delay = 2 * ms, s.jitter = 10 * ms; }),
         {},
         {{0, 100, withJitter(0.9), F, 11 * ms}, {1 * ms, 100, withJitter(0.1), F, 4 * ms, 1, true}}},
        {"jitter that keeps the order waits for the datagram before",
         with([](PathSettings& s) { s.delay = 2 * ms, s.jitter = 10 * ms, s.keepOrder = true; }),
         {},
         {{0, 100, withJitter(0.9), F, 11 * ms},
          {1 * ms, 100, withJitter(0.1), F, 11 * ms},
          {12 * ms, 100, withJitter(0), F, 14 * ms}}},
        {"random loss takes the draws below its share",
         with([](PathSettings& s) { s.loss = 0.01; }),
         {},
         {{0, 100, lossDraw(0.005), Outcome::Lost}, {0, 100, lossDraw(0.01), F, 0}, {0, 100, lossDraw(0.5), F, 0}}},
        {"a burst begins, lasts while the leave draw fails, and ends",
         with([](PathSettings& s) { s.burstEnter = 0.1, s.burstLength = 4; }),
         {},
         {{0, 100, burstDraws(0.05), Outcome::BurstLost},
          {0, 100, burstDraws(0.5), Outcome::BurstLost},
          {0, 100, burstDraws(0.2), F, 0},
          {0, 100, burstDraws(0.5), F, 0},
          {0, 100, burstDraws(0.09), Outcome::BurstLost}}},
        {"a burst that loses only a share",
         with([](PathSettings& s) { s.burstEnter = 0.1, s.burstLength = 4, s.burstLoss = 0.5; }),
         {},
         {{0, 100, burstDraws(0.05, 0.7), F, 0}, {0, 100, burstDraws(0.5, 0.3), Outcome::BurstLost}}},
        {"a capped link sends back-to-back datagrams one after the other",
         with([](PathSettings& s) { s.rateBitsPerSecond = 100e6, s.delay = 15 * ms; }),
         {},
         {{0, 1250, pass(), F, 15 * ms + 100 * us},
          {0, 1250, pass(), F, 15 * ms + 200 * us, 1, false, 100 * us},
          {50 * us, 1250, pass(), F, 15 * ms + 300 * us, 1, false, 150 * us},
          {1 * ms, 1250, pass(), F, 16 * ms + 100 * us}}},
        {"a full drop-tail queue drops the newcomer and keeps the link's time",
         with([](PathSettings& s) { s.rateBitsPerSecond = 8e6, s.queueLimit = 2 * ms; }),
         {},
         {{0, 1000, pass(), F, 1 * ms},
          {0, 1000, pass(), F, 2 * ms, 1, false, 1 * ms},
          {0, 1000, pass(), F, 3 * ms, 1, false, 2 * ms},
          {0, 1000, pass(), Outcome::QueueFull},
          {1 * ms, 1000, pass(), F, 4 * ms, 1, false, 2 * ms}}},
        {"a lost datagram takes no time on the link",
         with([](PathSettings& s) { s.rateBitsPerSecond = 8e6, s.loss = 0.5; }),
         {},
         {{0, 1000, lossDraw(0.1), Outcome::Lost}, {0, 1000, pass(), F, 1 * ms}}},
        {"a duplicate leaves with its original",
         with([](PathSettings& s) { s.duplicate = 0.5, s.delay = 1 * ms; }),
         {},
         {{0, 100, duplicateDraw(0.2), F, 1 * ms, 2}, {0, 100, duplicateDraw(0.7), F, 1 * ms, 1}}},
        {"the reordering hold lets the next datagram pass",
         with([](PathSettings& s) { s.delay = 15 * ms, s.reorder = 0.1, s.reorderDelay = 5 * ms; }),
         {},
         {{0, 100, reorderDraw(0.05), F, 20 * ms}, {1 * ms, 100, pass(), F, 16 * ms, 1, true}}},
        {"a fixed blackout drops everything inside its window, and nothing outside",
         with([](PathSettings& s) { s.delay = 1 * ms; }),
         Blackout::Settings{1 * kSecond, 2 * kSecond, 0},
         {{kSecond - 1, 100, pass(), F, kSecond - 1 + 1 * ms},
          {kSecond, 100, pass(), Outcome::Dark},
          {3 * kSecond - 1, 100, pass(), Outcome::Dark},
          {3 * kSecond, 100, pass(), F, 3 * kSecond + 1 * ms}}},
        {"a blackout after a byte count lets those bytes pass and drops what follows",
         PathSettings{},
         Blackout::Settings{-1, 1 * kSecond, 3000},
         {{0, 1000, pass(), F, 0},
          {1 * ms, 1000, pass(), F, 1 * ms},
          {2 * ms, 1000, pass(), F, 2 * ms},
          {3 * ms, 1000, pass(), Outcome::Dark},
          {kSecond + 2 * ms - 1, 1000, pass(), Outcome::Dark},
          {kSecond + 2 * ms, 5000, pass(), F, kSecond + 2 * ms}}},
        {"a dark datagram still moves the burst state",
         with([](PathSettings& s) { s.burstEnter = 0.1, s.burstLength = 1e9; }),
         Blackout::Settings{0, 1 * ms, 0},
         {{0, 100, burstDraws(0.05), Outcome::Dark}, {1 * ms, 100, burstDraws(0.9), Outcome::BurstLost}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Blackout> blackout;
        // Each case gets a fresh Blackout starting at 0 and a fresh model, so no burst, link or
        // order state carries from one case to the next.
        if (c.blackout) blackout.emplace(*c.blackout, 0);
        // The optional outlives the model within this iteration, so the pointer to its value stays
        // valid for every step.
        PathModel model(c.settings, blackout ? &*blackout : nullptr);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("datagram " + std::to_string(i + 1));
            const Step& step = c.steps[i];
            const Fate fate = model.decide(step.arrival, step.bytes, step.draws);
            // A wrong outcome ends the whole test, because every later step depends on the state
            // this one left behind.
            ASSERT_STREQ(outcomeName(fate.outcome), outcomeName(step.outcome));
            if (fate.outcome != Outcome::Forward) continue;
            EXPECT_EQ(fate.departure, step.departure);
            EXPECT_EQ(fate.copies, step.copies);
            EXPECT_EQ(fate.reordered, step.reordered);
            EXPECT_EQ(fate.queueWait, step.queueWait);
        }
    }
}

// Two models share one Blackout, as the relay's two directions do, so bytes from either one count
// toward the trigger.
TEST(WanPathModel, TheByteTriggerFiresOnceUntilArmedAndASignalledBlackoutLastsItsLength) {
    // No fixed window, 10 ms blackouts, and a byte trigger at 2000.
    Blackout blackout({-1, 10 * ms, 2000}, 0);
    PathModel up(PathSettings{}, &blackout), down(PathSettings{}, &blackout);
    // The byte trigger counts both directions, and both go dark.
    EXPECT_EQ(up.decide(0, 1000, pass()).outcome, Outcome::Forward);
    EXPECT_EQ(down.decide(1 * ms, 900, pass()).outcome, Outcome::Forward);
    EXPECT_EQ(down.decide(2 * ms, 100, pass()).outcome, Outcome::Forward);  // 2000: it begins
    EXPECT_EQ(up.decide(3 * ms, 100, pass()).outcome, Outcome::Dark);
    // The blackout began at 2 ms, so it covers up to 12 ms - 1 and ends exactly at 12 ms.
    EXPECT_EQ(down.decide(12 * ms - 1, 100, pass()).outcome, Outcome::Dark);
    EXPECT_EQ(up.decide(12 * ms, 1000, pass()).outcome, Outcome::Forward);
    // The 1000 bytes at 12 ms are not counted, because the trigger disarmed itself when it fired.
    EXPECT_EQ(blackout.begun(), 1);
    // Fired once: more bytes do nothing until it is armed again.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(up.decide(300 * ms + i, 1000, pass()).outcome, Outcome::Forward);
    blackout.arm();
    // arm() restarts the count from 0, so 1999 + 1 reaches 2000 at 401 ms. That datagram passes
    // and the next is dark.
    EXPECT_EQ(up.decide(400 * ms, 1999, pass()).outcome, Outcome::Forward);
    EXPECT_EQ(up.decide(401 * ms, 1, pass()).outcome, Outcome::Forward);
    EXPECT_EQ(up.decide(402 * ms, 1, pass()).outcome, Outcome::Dark);
    EXPECT_EQ(blackout.begun(), 2);
    // A signal: dark for the length from then on.
    blackout.begin(500 * ms);
    // The signalled window [500 ms, 510 ms) darkens both directions and is the third one begun.
    EXPECT_EQ(up.decide(500 * ms, 100, pass()).outcome, Outcome::Dark);
    EXPECT_EQ(down.decide(510 * ms - 1, 100, pass()).outcome, Outcome::Dark);
    EXPECT_EQ(up.decide(510 * ms, 100, pass()).outcome, Outcome::Forward);
    EXPECT_EQ(blackout.begun(), 3);
}

// The seeded streams give the shares and the burst lengths that were asked
// for, and the same numbers for the same seed and direction.
TEST(WanPathModel, SeededDrawsGiveTheSharesAndBurstLengthsAskedFor) {
    PathSettings settings;
    settings.loss = 0.01;
    settings.burstEnter = 0.002;
    settings.burstLength = 5;
    PathModel model(settings);
    // replay shares the seed and the name and must match draw for draw; other differs only in the
    // name.
    Rng rng(7, "up"), replay(7, "up"), other(7, "down");
    int random = 0, burst = 0, bursts = 0, differ = 0;
    bool inRun = false;
    const int n = 1'000'000;
    for (int i = 0; i < n; ++i) {
        const Draws d = rng.draws();
        ASSERT_EQ(d.loss, replay.draws().loss);
        if (other.draws().loss != d.loss) ++differ;
        // Arrivals are i nanoseconds apart, and no rate or delay is set, so only the loss checks
        // decide the outcome.
        const Outcome o = model.decide(i, 100, d).outcome;
        random += o == Outcome::Lost;
        const bool burstLost = o == Outcome::BurstLost;
        burst += burstLost;
        if (burstLost && !inRun) ++bursts;
        // A random loss inside a burst hides its datagram from the run; count runs by the burst state alone.
        if (o != Outcome::Lost) inRun = burstLost;
    }
    // The two directions' streams may agree on at most 1% of the loss draws.
    EXPECT_GT(differ, n * 0.99) << "the two directions draw different numbers";
    // Random loss is checked before the burst, so it takes the full 1% of all datagrams.
    EXPECT_NEAR(random / double(n), 0.01, 0.001);
    // Bursts begin from the good state: about burstEnter per good datagram.
    const double good = n - burst;
    EXPECT_NEAR(bursts / good, 0.002, 0.0003);
    // A burst lasts 5 datagrams on average, but the 1% already taken by random loss are not
    // counted as burst losses, which gives 5 * 0.99.
    EXPECT_NEAR(burst / double(bursts), 5.0 * 0.99, 0.4) << "mean datagrams lost per burst";
}

}  // namespace
}  // namespace orvo::wan
