// The fate of datagrams on an emulated wide-area path, one direction at a
// time, with no sockets and no clock of its own: the relay (wan_relay.cpp)
// asks a PathModel what becomes of each datagram as it arrives and sends it
// at the time the answer names. Times are nanoseconds on one monotonic clock.
//
// The order of the path, as a datagram meets it: a blackout (everything
// dropped), random loss, a Gilbert-Elliott burst, the capped link with its
// drop-tail queue, then the delay with its jitter, the reordering hold and
// the duplicate.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvo::wan {

using Nanos = std::int64_t;
constexpr Nanos kMillisecond = 1'000'000;
constexpr Nanos kSecond = 1'000'000'000;

// What one direction of the path does. Shares are between 0 and 1.
struct PathSettings {
    double loss = 0;              // share dropped at random
    double burstEnter = 0;        // chance per datagram that a loss burst begins
    double burstLength = 1;       // mean datagrams per burst (at least 1)
    double burstLoss = 1;         // share lost while a burst lasts
    Nanos delay = 0;              // every datagram is held this long...
    Nanos jitter = 0;             // ...plus a uniform 0..jitter
    bool keepOrder = false;       // jitter never lets a datagram overtake the one before it
    double reorder = 0;           // share held reorderDelay longer, so later ones pass it
    Nanos reorderDelay = 5 * kMillisecond;
    double duplicate = 0;         // share sent twice
    double rateBitsPerSecond = 0; // 0: no cap
    Nanos queueLimit = 50 * kMillisecond;  // with a cap: a datagram that would wait longer is dropped
};

// One datagram's random numbers, each uniform in [0, 1). All of them are drawn
// for every datagram whatever the settings, so that a change of one share
// does not shift the choices of another.
struct Draws {
    double loss = 1, burstSwitch = 1, burstLoss = 1, duplicate = 1, jitter = 0, reorder = 1;
};

// xoshiro256** seeded through splitmix64 from a seed and a stream name, so
// each direction has a stream of its own that repeats for the same seed.
class Rng {
public:
    Rng(std::uint64_t seed, std::string_view stream);
    std::uint64_t next();
    double uniform();  // [0, 1)
    Draws draws();

private:
    std::uint64_t state_[4];
};

enum class Outcome { Forward, Lost, BurstLost, QueueFull, Dark };

struct Fate {
    Outcome outcome = Outcome::Forward;
    int copies = 0;          // 1 or 2 when forwarded
    Nanos departure = 0;     // when it (and its copy) leaves
    Nanos queueWait = 0;     // spent waiting for the capped link
    bool reordered = false;  // it leaves before a datagram that arrived earlier
};

// When the path is dark: a window fixed from the start, one begun by a
// trigger (the relay's signal), and one begun once a byte count has passed
// since the count was armed. Both directions' models may share one, from two
// threads, so its state is atomic.
class Blackout {
public:
    struct Settings {
        Nanos at = -1;               // from the start; -1: no fixed window
        Nanos length = 0;            // of every blackout
        std::uint64_t afterBytes = 0;  // 0: no byte trigger
    };
    Blackout(const Settings& settings, Nanos start);

    bool dark(Nanos now) const;
    void begin(Nanos now);  // dark for the length from now on
    void arm();             // the byte trigger counts again from 0 and fires once more
    // Bytes received by a direction that shares this blackout; may begin one.
    void count(Nanos now, std::uint64_t bytes);
    int begun() const { return begun_.load(std::memory_order_relaxed); }

private:
    Settings settings_;
    Nanos fixedStart_, fixedEnd_;
    std::atomic<Nanos> start_{0}, end_{0};
    std::atomic<std::uint64_t> counted_{0};
    std::atomic<bool> armed_;
    std::atomic<int> begun_{0};
};

// One direction of the path. decide() is called in arrival order.
class PathModel {
public:
    explicit PathModel(const PathSettings& settings, Blackout* blackout = nullptr);
    Fate decide(Nanos arrival, std::size_t bytes, const Draws& draws);
    const PathSettings& settings() const { return settings_; }

private:
    PathSettings settings_;
    Blackout* blackout_;
    bool inBurst_ = false;
    Nanos linkFree_ = 0;     // when the capped link has sent what it holds
    Nanos lastInOrder_ = 0;  // departure of the latest datagram under keepOrder
    Nanos latest_ = 0;       // latest departure so far
    bool any_ = false;
};

}  // namespace orvo::wan
