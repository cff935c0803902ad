// A wide-area path between one UDP client and one UDP server, for the test
// bed and the benchmarks (Linux only). It speaks udp_relay.py's options where
// they overlap and carries several hundred MB/s of datagrams.
//
//   orvo_wan_relay --upstream ADDR:PORT [--listen ADDR:PORT] [--ready-file PATH]
//                  [--stats-file PATH] [--seed N] [PATH OPTIONS]
//
// Datagrams from the client (the latest sender to --listen) go to --upstream
// from a socket of the relay's own ("up"); what comes back on that socket goes
// to the client ("down"). Each direction has a thread and a random stream of
// its own, seeded from --seed: every datagram draws from it in arrival order,
// so the same traffic meets the same fate in every run.
//
// Path options; each also comes as OPTION-up and OPTION-down for one
// direction only (--loss 0.01 --loss-down 0):
//   --loss P             share dropped at random
//   --burst-enter P      chance per datagram that a loss burst begins (Gilbert-Elliott)
//   --burst-length N     mean datagrams per burst (default 1)
//   --burst-loss P       share lost while a burst lasts (default 1)
//   --delay-ms MS        every datagram held this long (one way: the round trip is twice)
//   --jitter-ms MS       plus a uniform 0..MS; later datagrams may pass earlier ones
//   --keep-order         jitter without reordering: a datagram never leaves before
//                        the one before it (also -up, -down)
//   --reorder P          share held --reorder-ms longer (default 5), so later ones pass it
//   --duplicate P        share sent twice
//   --rate-mbit R        the link's capacity (10^6 bit/s of UDP payload); with it a
//   --queue-ms MS        drop-tail queue: a datagram that would wait longer is
//   --queue-bytes B      dropped (default 50 ms; bytes are turned into time at the rate)
// Blackout (the path drops everything), both directions unless --blackout-direction:
//   --blackout-s D       its length (default 15)
//   --blackout-at-s T    one blackout T seconds after the start
//   --blackout-after-bytes N   one blackout once N bytes (both directions, K/M/G =
//                        KiB/MiB/GiB) have arrived since the start or since SIGUSR2
//   SIGUSR1              a blackout from now on
//   SIGUSR2              arms the byte trigger again, counting from 0
//   --blackout-direction up|down|both
//
// --realtime runs both directions' threads under SCHED_FIFO (root), so that
// they wake on time on a machine whose cores are all busy.
//
// With none of the timing options, datagrams leave at once. The listening
// address is written to --ready-file (JSON, replaced in one step, "pid" among
// its fields) once the relay is bound; --stats-file gets the counters every
// half second and after each signal, among them each direction's time spent
// in the capped link's queue (byte-weighted percentiles) and how late held
// datagrams left, and how many datagrams arrived and left in each millisecond
// (a sender's bursts, what the far receiver meets). Timers are the kernel's high-resolution ones with a 1 ns
// slack: departures are sub-ms exact on an idle core.
//
// The bed starts it instead of udp_relay.py when BED_RELAY names it:
//
//   export BED_RELAY=build/linux/tests/bed/orvo_wan_relay
//   bash tests/bed/bed.sh relay-up "$ORVO_BED_DIR" --delay-ms 15 --loss 0.01 --seed 7
//   bash tests/bed/bed.sh relay-up "$ORVO_BED_DIR" --reference --delay-ms 15
//   kill -USR1 "$(sed -n 's/^ *"pid": \([0-9]*\).*/\1/p' "$ORVO_BED_DIR/relay.json")"
//
// (CMake names the program ORVO_WAN_RELAY; bench/tunnel/run.sh uses it when built.)
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wan_path.h"

namespace orvo::wan {
namespace {

[[noreturn]] void usageError(const std::string& why) {
    std::fprintf(stderr, "orvo_wan_relay: %s (see the head of tests/bed/wan_relay.cpp)\n", why.c_str());
    std::exit(2);
}

Nanos monotonicNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

// ---------------------------------------------------------------- options

struct Options {
    std::string listen = "127.0.0.1:0";
    std::string upstream;
    std::string readyFile, statsFile;
    std::uint64_t seed = 1;
    PathSettings up, down;
    std::optional<double> queueBytesUp, queueBytesDown;
    Blackout::Settings blackout{-1, 15 * kSecond, 0};
    bool blackoutUp = true, blackoutDown = true;
    bool realtime = false;
};

double number(const std::string& option, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || !std::isfinite(value) || value < 0) {
        usageError(option + " wants a number that is not negative, got '" + text + "'");
    }
    return value;
}

double share(const std::string& option, const std::string& text) {
    const double value = number(option, text);
    if (value > 1) usageError(option + " is a share between 0 and 1, got '" + text + "'");
    return value;
}

Nanos millis(const std::string& option, const std::string& text) {
    return static_cast<Nanos>(std::llround(number(option, text) * kMillisecond));
}

std::uint64_t byteCount(const std::string& option, std::string text) {
    std::uint64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'K': unit = 1ULL << 10; break;
        case 'M': unit = 1ULL << 20; break;
        case 'G': unit = 1ULL << 30; break;
        default: break;
        }
        if (unit != 1) text.pop_back();
    }
    return static_cast<std::uint64_t>(std::llround(number(option, text) * static_cast<double>(unit)));
}

// Options that take a value for one direction or both.
using Setter = void (*)(PathSettings&, const std::string& option, const std::string& value);
const std::map<std::string, Setter>& pathOptions() {
    static const std::map<std::string, Setter> table = {
        {"--loss", [](PathSettings& s, const std::string& o, const std::string& v) { s.loss = share(o, v); }},
        {"--burst-enter", [](PathSettings& s, const std::string& o, const std::string& v) { s.burstEnter = share(o, v); }},
        {"--burst-length",
         [](PathSettings& s, const std::string& o, const std::string& v) {
             s.burstLength = number(o, v);
             if (s.burstLength < 1) usageError(o + " is at least 1");
         }},
        {"--burst-loss", [](PathSettings& s, const std::string& o, const std::string& v) { s.burstLoss = share(o, v); }},
        {"--delay-ms", [](PathSettings& s, const std::string& o, const std::string& v) { s.delay = millis(o, v); }},
        {"--jitter-ms", [](PathSettings& s, const std::string& o, const std::string& v) { s.jitter = millis(o, v); }},
        {"--reorder", [](PathSettings& s, const std::string& o, const std::string& v) { s.reorder = share(o, v); }},
        {"--reorder-ms", [](PathSettings& s, const std::string& o, const std::string& v) { s.reorderDelay = millis(o, v); }},
        {"--duplicate", [](PathSettings& s, const std::string& o, const std::string& v) { s.duplicate = share(o, v); }},
        {"--rate-mbit",
         [](PathSettings& s, const std::string& o, const std::string& v) { s.rateBitsPerSecond = number(o, v) * 1e6; }},
        {"--queue-ms", [](PathSettings& s, const std::string& o, const std::string& v) { s.queueLimit = millis(o, v); }},
    };
    return table;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    // Both directions first, then the one-direction forms, whatever their order.
    std::vector<std::pair<std::string, std::string>> both, one;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--realtime") {
            options.realtime = true;
            continue;
        }
        if (option == "--keep-order" || option == "--keep-order-up" || option == "--keep-order-down") {
            (option == "--keep-order" ? both : one).emplace_back(option, "");
            continue;
        }
        if (i + 1 >= argc) usageError(option + " needs a value");
        const std::string value = argv[++i];
        if (option == "--listen") {
            options.listen = value;
        } else if (option == "--upstream") {
            options.upstream = value;
        } else if (option == "--ready-file") {
            options.readyFile = value;
        } else if (option == "--stats-file") {
            options.statsFile = value;
        } else if (option == "--seed") {
            options.seed = static_cast<std::uint64_t>(number(option, value));
        } else if (option == "--blackout-s") {
            options.blackout.length = static_cast<Nanos>(std::llround(number(option, value) * kSecond));
        } else if (option == "--blackout-at-s") {
            options.blackout.at = static_cast<Nanos>(std::llround(number(option, value) * kSecond));
        } else if (option == "--blackout-after-bytes") {
            options.blackout.afterBytes = byteCount(option, value);
        } else if (option == "--blackout-direction") {
            if (value != "up" && value != "down" && value != "both") usageError(option + " is up, down or both");
            options.blackoutUp = value != "down";
            options.blackoutDown = value != "up";
        } else if (option == "--queue-bytes" || option == "--queue-bytes-up" || option == "--queue-bytes-down") {
            const double bytes = static_cast<double>(byteCount(option, value));
            if (option != "--queue-bytes-down") options.queueBytesUp = bytes;
            if (option != "--queue-bytes-up") options.queueBytesDown = bytes;
        } else {
            std::string base = option;
            bool oneWay = false;
            for (const char* suffix : {"-up", "-down"}) {
                const std::string s = suffix;
                if (base.size() > s.size() && base.compare(base.size() - s.size(), s.size(), s) == 0 &&
                    pathOptions().count(base.substr(0, base.size() - s.size())) > 0) {
                    base.resize(base.size() - s.size());
                    oneWay = true;
                }
            }
            if (pathOptions().count(base) == 0) usageError("unknown option " + option);
            (oneWay ? one : both).emplace_back(option, value);
        }
    }
    const auto apply = [&](const std::pair<std::string, std::string>& item) {
        const std::string& option = item.first;
        const bool upOnly = option.ends_with("-up"), downOnly = option.ends_with("-down");
        std::string base = option;
        if (upOnly) base.resize(base.size() - 3);
        if (downOnly) base.resize(base.size() - 5);
        for (PathSettings* s : {&options.up, &options.down}) {
            if ((upOnly && s != &options.up) || (downOnly && s != &options.down)) continue;
            if (base == "--keep-order") {
                s->keepOrder = true;
            } else {
                pathOptions().at(base)(*s, option, item.second);
            }
        }
    };
    for (const auto& item : both) apply(item);
    for (const auto& item : one) apply(item);
    // A queue in bytes is the time those bytes take at the direction's rate.
    const auto queueOfBytes = [](PathSettings& s, std::optional<double> bytes) {
        if (!bytes) return;
        if (s.rateBitsPerSecond <= 0) usageError("--queue-bytes needs --rate-mbit");
        s.queueLimit = static_cast<Nanos>(std::llround(*bytes * 8e9 / s.rateBitsPerSecond));
    };
    queueOfBytes(options.up, options.queueBytesUp);
    queueOfBytes(options.down, options.queueBytesDown);
    if (options.upstream.empty()) usageError("--upstream ADDR:PORT is required");
    return options;
}

// ---------------------------------------------------------------- addresses

sockaddr_storage parseAddress(const std::string& text, socklen_t& length) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) usageError("want ADDR:PORT, got '" + text + "'");
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        usageError("want a numeric ADDR:PORT, got '" + text + "'");
    }
    sockaddr_storage address{};
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return address;
}

std::string addressText(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

int openSocket(int family) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) usageError(std::string("socket: ") + std::strerror(errno));
    // Large buffers: the relay must not be where a burst is lost. As root the
    // system's limit does not apply.
    const int size = 16 << 20;
    for (const auto& [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
        if (::setsockopt(fd, SOL_SOCKET, force, &size, sizeof(size)) != 0) {
            ::setsockopt(fd, SOL_SOCKET, plain, &size, sizeof(size));
        }
    }
    return fd;
}

// ---------------------------------------------------------------- counters

// Written by one direction's thread, read by the main thread for the stats file.
struct Counters {
    std::atomic<std::uint64_t> received{0}, bytesReceived{0}, forwarded{0}, bytesForwarded{0};
    std::atomic<std::uint64_t> lost{0}, burstLost{0}, queueFull{0}, dark{0}, sendFailed{0}, noClient{0};
    std::atomic<std::uint64_t> duplicated{0}, reordered{0}, held{0}, heldMost{0};
    // Byte-weighted time in the capped link's queue, and how late held
    // datagrams left (each datagram once): 50 us buckets up to 1 s.
    static constexpr Nanos kBucket = 50'000;
    static constexpr std::size_t kBuckets = 20'001;
    std::unique_ptr<std::atomic<std::uint64_t>[]> queueWait{new std::atomic<std::uint64_t>[kBuckets]()};
    std::unique_ptr<std::atomic<std::uint64_t>[]> late{new std::atomic<std::uint64_t>[kBuckets]()};
    // How bunched the datagrams are: for each whole millisecond, how many
    // arrived in it (and left in it), counted once per datagram, so that a
    // percentile is the millisecond's crowd that datagram met. A receiver that
    // reads at its own pace overflows in the crowded milliseconds, whatever
    // the average rate.
    static constexpr std::size_t kCrowds = 1025;
    std::unique_ptr<std::atomic<std::uint64_t>[]> arrivedPerMs{new std::atomic<std::uint64_t>[kCrowds]()};
    std::unique_ptr<std::atomic<std::uint64_t>[]> leftPerMs{new std::atomic<std::uint64_t>[kCrowds]()};
};

// Counts datagrams per whole millisecond into one of the crowd histograms.
class CrowdMeter {
public:
    explicit CrowdMeter(std::atomic<std::uint64_t>* histogram) : histogram_(histogram) {}
    void add(Nanos now, std::uint64_t datagrams) {
        const Nanos ms = now / kMillisecond;
        if (ms != current_) {
            flush();
            current_ = ms;
        }
        count_ += datagrams;
    }

private:
    void flush() {
        if (count_ == 0) return;
        auto& bucket = histogram_[std::min<std::uint64_t>(count_, Counters::kCrowds - 1)];
        bucket.store(bucket.load(std::memory_order_relaxed) + count_, std::memory_order_relaxed);
        count_ = 0;
    }
    std::atomic<std::uint64_t>* histogram_;
    Nanos current_ = -1;
    std::uint64_t count_ = 0;
};

std::size_t bucketOf(Nanos t) {
    return std::min<std::size_t>(static_cast<std::size_t>(std::max<Nanos>(0, t) / Counters::kBucket), Counters::kBuckets - 1);
}

void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);  // one writer
}

// The client's address: learnt by the up direction, used by the down one.
class ClientAddress {
public:
    void learn(const sockaddr_storage& address, socklen_t length) {
        if (length == length_ && std::memcmp(&address, &cached_, length) == 0) return;  // the up thread's own copy
        cached_ = address;
        length_ = length;
        std::lock_guard lock(mutex_);
        shared_ = address;
        sharedLength_ = length;
        version_.fetch_add(1, std::memory_order_release);
    }
    // The down thread's copy, refreshed when the address changed; false while none is known.
    bool get(sockaddr_storage& address, socklen_t& length, std::uint64_t& version) const {
        const std::uint64_t now = version_.load(std::memory_order_acquire);
        if (now != version) {
            std::lock_guard lock(mutex_);
            address = shared_;
            length = sharedLength_;
            version = version_.load(std::memory_order_relaxed);
        }
        return version != 0;
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return version_.load() == 0 ? "" : addressText(shared_);
    }

private:
    sockaddr_storage cached_{};
    socklen_t length_ = 0;
    mutable std::mutex mutex_;
    sockaddr_storage shared_{};
    socklen_t sharedLength_ = 0;
    std::atomic<std::uint64_t> version_{0};
};

// ---------------------------------------------------------------- one direction

class Direction {
public:
    Direction(const char* name, int in, int out, bool toClient, ClientAddress& client, const PathSettings& settings,
              Blackout* blackout, std::uint64_t seed, bool realtime)
        : name_(name), in_(in), out_(out), toClient_(toClient), realtime_(realtime), client_(client), model_(settings, blackout),
          rng_(seed, name), direct_(settings.delay == 0 && settings.jitter == 0 && settings.reorder == 0 &&
                                    settings.rateBitsPerSecond == 0) {}

    const char* name() const { return name_; }
    const Counters& counters() const { return counters_; }
    const PathSettings& settings() const { return model_.settings(); }

    [[noreturn]] void run() {
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        if (realtime_) {
            // Wakes on time even when every core is busy; it sleeps whenever nothing is due.
            sched_param priority{};
            priority.sched_priority = 10;
            if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority) != 0) {
                std::fprintf(stderr, "orvo_wan_relay: --realtime: %s\n", std::strerror(errno));
            }
        }
        const int poll = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        if (poll < 0 || ::epoll_ctl(poll, EPOLL_CTL_ADD, in_, &event) != 0) {
            std::fprintf(stderr, "orvo_wan_relay: epoll: %s\n", std::strerror(errno));
            std::exit(1);
        }
        for (int i = 0; i < kBatch; ++i) {
            rxIov_[i] = {rxData_.get() + static_cast<std::size_t>(i) * kSlot, kSlot};
            rx_[i].msg_hdr.msg_iov = &rxIov_[i];
            rx_[i].msg_hdr.msg_iovlen = 1;
        }
        for (;;) {
            sendDue(monotonicNow());
            timespec wait{0, 100 * kMillisecond};
            if (!held_.empty()) {
                const Nanos left = std::max<Nanos>(0, held_.front().departure - monotonicNow());
                wait = {static_cast<time_t>(left / kSecond), static_cast<long>(left % kSecond)};
            }
            epoll_event ready{};
            if (::epoll_pwait2(poll, &ready, 1, &wait, nullptr) > 0) receiveAll();
        }
    }

private:
    static constexpr int kBatch = 64;
    static constexpr std::size_t kSlot = 65536;

    struct Held {
        Nanos departure;
        std::uint64_t order;
        std::uint32_t slot;
        std::uint32_t length;
        // The heap's front is the earliest departure, the earliest arrival among equals.
        bool operator<(const Held& other) const {
            return departure != other.departure ? departure > other.departure : order > other.order;
        }
    };

    // Reads what is waiting, a batch at a time, and decides each datagram's
    // fate; what leaves at once is sent from the receive buffers.
    void receiveAll() {
        for (int round = 0; round < 16; ++round) {
            for (int i = 0; i < kBatch; ++i) {
                rx_[i].msg_hdr.msg_name = toClient_ ? nullptr : &rxFrom_[i];
                rx_[i].msg_hdr.msg_namelen = toClient_ ? 0 : sizeof(rxFrom_[i]);
                rx_[i].msg_hdr.msg_flags = 0;
            }
            const int n = ::recvmmsg(in_, rx_, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) return;  // EAGAIN, or ECONNREFUSED from a port-unreachable: nothing to take
            const Nanos now = monotonicNow();
            arrived_.add(now, static_cast<std::uint64_t>(n));
            int sendNow = 0;
            for (int i = 0; i < n; ++i) {
                const std::size_t length = rx_[i].msg_len;
                if (!toClient_) client_.learn(rxFrom_[i], rx_[i].msg_hdr.msg_namelen);
                bump(counters_.received);
                bump(counters_.bytesReceived, length);
                const Fate fate = model_.decide(now, length, rng_.draws());
                switch (fate.outcome) {
                case Outcome::Forward: break;
                case Outcome::Lost: bump(counters_.lost); continue;
                case Outcome::BurstLost: bump(counters_.burstLost); continue;
                case Outcome::QueueFull: bump(counters_.queueFull); continue;
                case Outcome::Dark: bump(counters_.dark); continue;
                }
                if (fate.copies > 1) bump(counters_.duplicated);
                if (fate.reordered) bump(counters_.reordered);
                if (settings().rateBitsPerSecond > 0) bump(counters_.queueWait[bucketOf(fate.queueWait)], length);
                const std::uint8_t* data = rxData_.get() + static_cast<std::size_t>(i) * kSlot;
                if (direct_ && held_.empty()) {
                    for (int c = 0; c < fate.copies; ++c) {
                        txIov_[sendNow] = {const_cast<std::uint8_t*>(data), length};
                        ++sendNow;
                    }
                } else {
                    for (int c = 0; c < fate.copies; ++c) hold(fate.departure, data, length);
                }
            }
            if (sendNow > 0) sendBatch(sendNow);
            sendDue(monotonicNow());
            if (n < kBatch) return;
        }
    }

    void hold(Nanos departure, const std::uint8_t* data, std::size_t length) {
        std::uint32_t slot;
        if (!free_.empty()) {
            slot = free_.back();
            free_.pop_back();
        } else {
            slot = static_cast<std::uint32_t>(slots_.size());
            slots_.emplace_back();
        }
        slots_[slot].assign(data, data + length);
        held_.push_back({departure, order_++, slot, static_cast<std::uint32_t>(length)});
        std::push_heap(held_.begin(), held_.end());
        bump(counters_.held);
        if (held_.size() > counters_.heldMost.load(std::memory_order_relaxed)) {
            counters_.heldMost.store(held_.size(), std::memory_order_relaxed);
        }
    }

    // Sends every held datagram whose time has come, in departure order.
    void sendDue(Nanos now) {
        while (!held_.empty() && held_.front().departure <= now) {
            int n = 0;
            std::uint32_t slots[kBatch];
            while (n < kBatch && !held_.empty() && held_.front().departure <= now) {
                std::pop_heap(held_.begin(), held_.end());
                const Held h = held_.back();
                held_.pop_back();
                txIov_[n] = {slots_[h.slot].data(), h.length};
                slots[n++] = h.slot;
                bump(counters_.late[bucketOf(now - h.departure)]);
            }
            sendBatch(n);
            for (int i = 0; i < n; ++i) free_.push_back(slots[i]);
            counters_.held.store(held_.size(), std::memory_order_relaxed);
        }
    }

    // Sends txIov_[0..n); a datagram the kernel refuses is lost, as on a network.
    void sendBatch(int n) {
        sockaddr_storage* to = nullptr;
        if (toClient_) {
            if (!client_.get(clientAddress_, clientLength_, clientVersion_)) {
                bump(counters_.noClient, static_cast<std::uint64_t>(n));
                return;
            }
            to = &clientAddress_;
        }
        for (int i = 0; i < n; ++i) {
            tx_[i].msg_hdr = {};
            tx_[i].msg_hdr.msg_iov = &txIov_[i];
            tx_[i].msg_hdr.msg_iovlen = 1;
            tx_[i].msg_hdr.msg_name = to;
            tx_[i].msg_hdr.msg_namelen = to != nullptr ? clientLength_ : 0;
        }
        int done = 0;
        while (done < n) {
            const int sent = ::sendmmsg(out_, tx_ + done, static_cast<unsigned>(n - done), MSG_DONTWAIT);
            if (sent > 0) {
                for (int i = done; i < done + sent; ++i) bump(counters_.bytesForwarded, txIov_[i].iov_len);
                bump(counters_.forwarded, static_cast<std::uint64_t>(sent));
                left_.add(monotonicNow(), static_cast<std::uint64_t>(sent));
                done += sent;
            } else {
                if (sent < 0 && errno == EINTR) continue;
                bump(counters_.sendFailed);  // full buffer or no one there: the first is lost
                ++done;
            }
        }
    }

    const char* name_;
    int in_, out_;
    bool toClient_;
    bool realtime_;
    ClientAddress& client_;
    PathModel model_;
    Rng rng_;
    bool direct_;  // nothing holds datagrams back: they leave from the receive buffers
    Counters counters_;
    CrowdMeter arrived_{counters_.arrivedPerMs.get()};
    CrowdMeter left_{counters_.leftPerMs.get()};

    std::unique_ptr<std::uint8_t[]> rxData_{new std::uint8_t[kBatch * kSlot]};
    mmsghdr rx_[kBatch]{};
    iovec rxIov_[kBatch]{};
    sockaddr_storage rxFrom_[kBatch]{};
    mmsghdr tx_[2 * kBatch]{};  // a batch received and each datagram's duplicate
    iovec txIov_[2 * kBatch]{};
    sockaddr_storage clientAddress_{};
    socklen_t clientLength_ = 0;
    std::uint64_t clientVersion_ = 0;

    std::vector<Held> held_;  // a heap
    std::vector<std::vector<std::uint8_t>> slots_;
    std::vector<std::uint32_t> free_;
    std::uint64_t order_ = 0;
};

// ---------------------------------------------------------------- files

void writeFile(const std::string& path, const std::string& text) {
    if (path.empty()) return;
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return;
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string decimal(double v) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.6g", v);
    return text;
}

std::string settingsJson(const PathSettings& s, const char* indent) {
    const auto ms = [](Nanos n) { return decimal(static_cast<double>(n) / kMillisecond); };
    std::string out = "{\n";
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"loss", decimal(s.loss)},
        {"burst_enter", decimal(s.burstEnter)},
        {"burst_length", decimal(s.burstLength)},
        {"burst_loss", decimal(s.burstLoss)},
        {"delay_ms", ms(s.delay)},
        {"jitter_ms", ms(s.jitter)},
        {"keep_order", s.keepOrder ? "true" : "false"},
        {"reorder", decimal(s.reorder)},
        {"reorder_ms", ms(s.reorderDelay)},
        {"duplicate", decimal(s.duplicate)},
        {"rate_mbit", decimal(s.rateBitsPerSecond / 1e6)},
        {"queue_ms", ms(s.queueLimit)},
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
        out += std::string(indent) + "  \"" + fields[i].first + "\": " + fields[i].second + (i + 1 < fields.size() ? ",\n" : "\n");
    }
    return out + indent + "}";
}

// Percentiles of a histogram of Counters, in ms (each bucket's top).
std::string percentilesJson(const std::unique_ptr<std::atomic<std::uint64_t>[]>& histogram) {
    std::vector<std::uint64_t> buckets(Counters::kBuckets);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < Counters::kBuckets; ++i) total += buckets[i] = histogram[i].load(std::memory_order_relaxed);
    std::string out = "{";
    const double points[] = {0.5, 0.9, 0.99, 1.0};
    const char* names[] = {"p50", "p90", "p99", "max"};
    for (int p = 0; p < 4; ++p) {
        double ms = 0;
        if (total > 0) {
            const auto want = static_cast<std::uint64_t>(std::ceil(points[p] * static_cast<double>(total)));
            std::uint64_t seen = 0;
            for (std::size_t i = 0; i < Counters::kBuckets; ++i) {
                seen += buckets[i];
                if (seen >= want && seen > 0) {
                    ms = static_cast<double>((static_cast<Nanos>(i) + 1) * Counters::kBucket) / kMillisecond;
                    break;
                }
            }
        }
        out += std::string(p > 0 ? ", " : "") + "\"" + names[p] + "\": " + decimal(ms);
    }
    return out + "}";
}

// Percentiles of a crowd histogram: the datagrams per millisecond that the
// median (90th, 99th, last) datagram shared its millisecond with.
std::string crowdJson(const std::unique_ptr<std::atomic<std::uint64_t>[]>& histogram) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < Counters::kCrowds; ++i) total += histogram[i].load(std::memory_order_relaxed);
    std::string out = "{";
    const double points[] = {0.5, 0.9, 0.99, 1.0};
    const char* names[] = {"p50", "p90", "p99", "max"};
    for (int p = 0; p < 4; ++p) {
        std::size_t crowd = 0;
        const auto want = static_cast<std::uint64_t>(std::ceil(points[p] * static_cast<double>(total)));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < Counters::kCrowds && total > 0; ++i) {
            seen += histogram[i].load(std::memory_order_relaxed);
            if (seen >= want && seen > 0) {
                crowd = i;
                break;
            }
        }
        out += std::string(p > 0 ? ", " : "") + "\"" + names[p] + "\": " + std::to_string(crowd);
    }
    return out + "}";
}

std::string countersJson(const Counters& c) {
    const auto v = [](const std::atomic<std::uint64_t>& a) { return std::to_string(a.load(std::memory_order_relaxed)); };
    const std::uint64_t dropped = c.lost.load() + c.burstLost.load() + c.queueFull.load() + c.dark.load() +
                                  c.sendFailed.load() + c.noClient.load();
    return "{\"received\": " + v(c.received) + ", \"forwarded\": " + v(c.forwarded) + ", \"dropped\": " +
           std::to_string(dropped) + ", \"duplicated\": " + v(c.duplicated) + ", \"reordered\": " + v(c.reordered) +
           ", \"lost\": " + v(c.lost) + ", \"burst_lost\": " + v(c.burstLost) + ", \"queue_full\": " + v(c.queueFull) +
           ", \"dark\": " + v(c.dark) + ", \"send_failed\": " + v(c.sendFailed) + ", \"no_client\": " + v(c.noClient) +
           ", \"bytes_received\": " + v(c.bytesReceived) + ", \"bytes_forwarded\": " + v(c.bytesForwarded) +
           ", \"held\": " + v(c.held) + ", \"held_most\": " + v(c.heldMost) + ", \"queue_wait_ms\": " + percentilesJson(c.queueWait) +
           ", \"late_ms\": " + percentilesJson(c.late) + ", \"arrived_per_ms\": " + crowdJson(c.arrivedPerMs) +
           ", \"left_per_ms\": " + crowdJson(c.leftPerMs) + "}";
}

}  // namespace

int relayMain(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    socklen_t listenLength = 0, upstreamLength = 0;
    const sockaddr_storage listenAddress = parseAddress(options.listen, listenLength);
    const sockaddr_storage upstreamAddress = parseAddress(options.upstream, upstreamLength);
    const int listener = openSocket(listenAddress.ss_family);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&listenAddress), listenLength) != 0) {
        usageError("bind " + options.listen + ": " + std::strerror(errno));
    }
    const int upstream = openSocket(upstreamAddress.ss_family);
    if (::connect(upstream, reinterpret_cast<const sockaddr*>(&upstreamAddress), upstreamLength) != 0) {
        usageError("connect " + options.upstream + ": " + std::strerror(errno));
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof(bound);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundLength);

    // The signals are taken by the main thread alone, with sigtimedwait.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const Nanos start = monotonicNow();
    Blackout blackout(options.blackout, start);
    ClientAddress client;
    Direction up("up", listener, upstream, false, client, options.up, options.blackoutUp ? &blackout : nullptr, options.seed,
                 options.realtime);
    Direction down("down", upstream, listener, true, client, options.down, options.blackoutDown ? &blackout : nullptr,
                   options.seed, options.realtime);

    const std::string blackoutJson =
        "{\"length_s\": " + decimal(static_cast<double>(options.blackout.length) / kSecond) + ", \"at_s\": " +
        (options.blackout.at >= 0 ? decimal(static_cast<double>(options.blackout.at) / kSecond) : "null") +
        ", \"after_bytes\": " + std::to_string(options.blackout.afterBytes) + ", \"direction\": \"" +
        (options.blackoutUp && options.blackoutDown ? "both" : options.blackoutUp ? "up" : "down") + "\"}";
    const std::string ready = "{\n  \"listen\": " + jsonText(addressText(bound)) + ",\n  \"upstream\": " +
                              jsonText(addressText(upstreamAddress)) + ",\n  \"program\": \"orvo_wan_relay\",\n" +
                              "  \"seed\": " + std::to_string(options.seed) + ",\n  \"up\": " + settingsJson(options.up, "  ") +
                              ",\n  \"down\": " + settingsJson(options.down, "  ") + ",\n  \"blackout\": " + blackoutJson +
                              ",\n  \"pid\": " + std::to_string(::getpid()) + "\n}\n";
    std::printf("wan relay: %s", ready.c_str());
    std::fflush(stdout);

    std::thread([&] { up.run(); }).detach();
    std::thread([&] { down.run(); }).detach();
    writeFile(options.readyFile, ready);

    const auto writeStats = [&] {
        writeFile(options.statsFile, "{\"up\": " + countersJson(up.counters()) + ",\n \"down\": " +
                                         countersJson(down.counters()) + ",\n \"blackouts\": " +
                                         std::to_string(blackout.begun()) + ", \"dark\": " +
                                         (blackout.dark(monotonicNow()) ? "true" : "false") +
                                         ", \"client\": " + (client.text().empty() ? "null" : jsonText(client.text())) + "}\n");
    };
    Nanos nextStats = 0;
    for (;;) {
        const Nanos now = monotonicNow();
        if (now >= nextStats) {
            writeStats();
            nextStats = now + kSecond / 2;
        }
        const Nanos left = std::max<Nanos>(1, nextStats - now);
        const timespec wait{static_cast<time_t>(left / kSecond), static_cast<long>(left % kSecond)};
        const int s = ::sigtimedwait(&signals, nullptr, &wait);
        if (s == SIGUSR1) {
            blackout.begin(monotonicNow());
        } else if (s == SIGUSR2) {
            blackout.arm();
        } else if (s == SIGTERM || s == SIGINT || s == SIGHUP) {
            writeStats();
            std::fflush(stdout);
            std::_Exit(0);
        }
        if (s > 0) writeStats();
    }
}

}  // namespace orvo::wan

int main(int argc, char** argv) { return orvo::wan::relayMain(argc, argv); }
