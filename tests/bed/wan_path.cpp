/*
 * Turns a seed and a stream name into a repeatable sequence of uniform numbers, and uses them to
 * decide, one datagram at a time, whether one direction of the path drops a datagram or when it
 * leaves. A Blackout holds the dark windows, and both directions' models may check it and feed it
 * byte counts from separate threads, so its mutable fields are atomics. PathModel keeps state
 * across calls: the burst state, when the capped link is free, and the last in-order and latest
 * departures. For that reason decide() must be called in arrival order, from one thread per model.
 */
#include "wan_path.h"

#include <algorithm>
#include <cmath>

namespace orvo::wan {
namespace {

std::uint64_t splitmix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// k must lie in 1..63, since a shift by 64 is undefined; the callers here pass 7 and 45.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

Rng::Rng(std::uint64_t seed, std::string_view stream) {
    std::uint64_t x = seed;
    for (char c : stream) x = (x ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;  // FNV-style mix
    // Each of the four state words is the next splitmix output of the mixed value, so the same
    // seed and name always give the same state.
    for (auto& s : state_) s = splitmix(x);
}

std::uint64_t Rng::next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
}

// Keeps the top 53 bits and scales them by 2^-53, so the result is in [0, 1) and never reaches 1.
double Rng::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

Draws Rng::draws() {
    Draws d;
    // All six draws are taken on every call, in a fixed order, whether or not the settings use
    // them.
    d.loss = uniform();
    d.burstSwitch = uniform();
    d.burstLoss = uniform();
    d.duplicate = uniform();
    d.jitter = uniform();
    d.reorder = uniform();
    return d;
}

Blackout::Blackout(const Settings& settings, Nanos start)
    : settings_(settings),
      fixedStart_(settings.at >= 0 ? start + settings.at : 0),
      fixedEnd_(settings.at >= 0 ? start + settings.at + settings.length : 0),
      armed_(settings.afterBytes > 0) {}

bool Blackout::dark(Nanos now) const {
    if (now >= fixedStart_ && now < fixedEnd_) return true;
    // begin() writes the start first: a reader between the two stores sees an
    // empty window, never one that spans the time between two blackouts.
    const Nanos end = end_.load(std::memory_order_acquire);
    const Nanos start = start_.load(std::memory_order_acquire);
    return now >= start && now < end;
}

void Blackout::begin(Nanos now) {
    start_.store(now, std::memory_order_release);
    end_.store(now + settings_.length, std::memory_order_release);
    begun_.fetch_add(1, std::memory_order_relaxed);
}

void Blackout::arm() {
    if (settings_.afterBytes == 0) return;
    counted_.store(0, std::memory_order_relaxed);
    armed_.store(true, std::memory_order_release);
}

void Blackout::count(Nanos now, std::uint64_t bytes) {
    if (!armed_.load(std::memory_order_acquire)) return;
    const std::uint64_t total = counted_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    // exchange lets only one caller fire when both directions cross the count at once. For
    // example, with afterBytes 3000, the third 1000-byte datagram brings the total to 3000 and
    // begins the blackout. That datagram still passes, because decide() checked dark() before
    // counting it.
    if (total >= settings_.afterBytes && armed_.exchange(false)) begin(now);
}

PathModel::PathModel(const PathSettings& settings, Blackout* blackout) : settings_(settings), blackout_(blackout) {
    // The clamp keeps 1/burstLength, the chance per datagram of leaving a burst, at no more than
    // 1.
    settings_.burstLength = std::max(1.0, settings_.burstLength);
}

Fate PathModel::decide(Nanos arrival, std::size_t bytes, const Draws& draws) {
    Fate fate;
    // The burst state moves for every datagram, so the bursts fall the same
    // way whatever else happens to the datagrams.
    if (settings_.burstEnter > 0) {
        // One draw serves both transitions, read against the current state. With burstLength 4, a
        // burst ends on a draw below 0.25. Outside a burst, a draw below burstEnter starts one.
        inBurst_ = inBurst_ ? !(draws.burstSwitch < 1.0 / settings_.burstLength) : draws.burstSwitch < settings_.burstEnter;
    }
    if (blackout_ != nullptr) {
        if (blackout_->dark(arrival)) {
            fate.outcome = Outcome::Dark;
            return fate;
        }
        // The datagrams that make up the trigger's count pass; the next ones meet the dark.
        blackout_->count(arrival, bytes);
    }
    if (draws.loss < settings_.loss) {
        fate.outcome = Outcome::Lost;
        return fate;
    }
    if (inBurst_ && draws.burstLoss < settings_.burstLoss) {
        fate.outcome = Outcome::BurstLost;
        return fate;
    }
    Nanos leaves = arrival;
    if (settings_.rateBitsPerSecond > 0) {
        // The wait is how far the link's last send runs past this arrival; an idle link gives 0.
        fate.queueWait = std::max<Nanos>(0, linkFree_ - arrival);
        if (fate.queueWait > settings_.queueLimit) {
            fate.outcome = Outcome::QueueFull;
            // A dropped newcomer leaves linkFree_ unchanged, so it takes no time on the link.
            fate.queueWait = 0;
            return fate;
        }
        // The sending time is bytes times 8 over the rate: 1250 bytes at 100 Mbit/s gives 10000
        // bits / 1e8 = 100 us.
        const auto sending = static_cast<Nanos>(std::llround(static_cast<double>(bytes) * 8e9 / settings_.rateBitsPerSecond));
        leaves = arrival + fate.queueWait + sending;
        linkFree_ = leaves;
    }
    // For example, delay 2 ms, jitter 10 ms and a draw of 0.9 give a departure 11 ms after
    // arrival.
    Nanos departure = leaves + settings_.delay + static_cast<Nanos>(std::llround(draws.jitter * static_cast<double>(settings_.jitter)));
    if (settings_.keepOrder) {
        // The in-order clamp comes before the reordering hold, so a held datagram can still be
        // passed by later ones.
        departure = std::max(departure, lastInOrder_);
        lastInOrder_ = departure;
    }
    if (draws.reorder < settings_.reorder) departure += settings_.reorderDelay;
    // The first datagram is never reordered, because nothing has been decided before it.
    fate.reordered = any_ && departure < latest_;
    latest_ = any_ ? std::max(latest_, departure) : departure;
    any_ = true;
    fate.copies = draws.duplicate < settings_.duplicate ? 2 : 1;
    fate.departure = departure;
    return fate;
}

}  // namespace orvo::wan
