/*
 * Runs benchmark transfers through the tunnel: each public function hands a coroutine to the
 * tunnel's network thread, blocks on its future, and gets back timings or an error. The coroutines
 * dial a target, then upload, download, echo or just connect, checking the far side's reply or
 * data against a StreamPattern. A Watchdog aborts a transfer that runs too long. When a trace path
 * is set, a TraceScope starts a tracer that samples lwIP's pcb every 2 ms into a file and counts
 * recoveries, timeouts, retransmissions and stalls into the shared lastTrace that
 * lastTcpTraceSummary reports.
 */
#include "tunnel_path.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>

#include <cstdio>
#include <functional>

#include "netstack/tunnel_connection.h"
#include "netstack/tunnel_network.h"
#include "tunnel/network_thread.h"
#include "tunnel/session.h"

namespace orvo::bench {
namespace {

using namespace std::chrono_literals;
using ConnectionResult = Result<std::shared_ptr<TunnelConnection>>;

constexpr auto kDialLimit = 10s;
// Size of one upload write and of the download read buffer.
constexpr std::size_t kChunk = 256 * 1024;

// Runs a coroutine on the tunnel's network thread and waits for its result.
template <typename T>
Result<T> onNetworkThread(std::function<asio::awaitable<Result<T>>()> task) {
    std::shared_ptr<NetworkThread> thread = tunnelThread();
    if (thread == nullptr) return fail("no tunnel thread");
    try {
        // get() blocks the calling thread until the coroutine finishes on the network thread, so
        // this must not be called from that thread. An exception thrown inside the task comes out
        // of get() and is turned into a failure here.
        return asio::co_spawn(thread->context(), std::move(task), asio::use_future).get();
    } catch (const std::exception& e) {
        return fail(std::string("network thread task: ") + e.what());
    }
}

asio::awaitable<ConnectionResult> dialSite(const std::string& target) {
    TunnelNetwork* network = currentNetwork();
    if (network == nullptr) co_return fail("no current network");
    // The dial deadline is an absolute time point, 10 s from now.
    co_return co_await network->dial(target, Clock::now() + kDialLimit);
}

// Resets the connection if the transfer is not done in time, so that a
// stalled run ends with an error instead of hanging.
class Watchdog {
public:
    Watchdog(const std::shared_ptr<TunnelConnection>& connection, Clock::duration limit, asio::any_io_executor executor)
        : timer_(executor) {
        timer_.expires_after(limit);
        // A weak pointer, so the pending timer does not keep the connection alive after the
        // transfer drops it.
        std::weak_ptr<TunnelConnection> weak = connection;
        timer_.async_wait([weak](const std::error_code& ec) {
            // Cancelling the timer in the destructor makes this handler run with an error, so an
            // ended transfer is never aborted.
            if (ec) return;
            if (auto c = weak.lock()) c->abort();
        });
    }
    ~Watchdog() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

Clock::duration transferLimit(std::uint64_t bytes) {
    // Integer MiB, so 100 MiB gives 30 + 100 = 130 s, and anything under 1 MiB gets the bare 30 s.
    return 30s + std::chrono::seconds(bytes / (1 << 20));  // at least 1 MiB/s
}

// File the tracer appends to; empty turns tracing off.
std::string tracePath;

// What the tracer of one transfer has seen so far.
struct TraceState {
    bool done = false;
    // Counters that are only written by the tracer coroutine on the network thread.
    int samples = 0, recoveries = 0, timeouts = 0, retransmissions = 0, stalls = 0;
    std::vector<double> cwnds;
};
// State of the most recent traced transfer; it stays unset while tracing is off.
std::shared_ptr<TraceState> lastTrace;

// lwIP's pcb of the transfer (found by the remote port among the active
// pcbs: the benchmark runs one transfer at a time).
tcp_pcb* findPcb(std::uint16_t remotePort) {
    // tcp_active_pcbs is lwIP's list, so this is only walked on the network thread. The first
    // established pcb with that port wins.
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (pcb->remote_port == remotePort && pcb->state == ESTABLISHED) return pcb;
    }
    return nullptr;
}

// Runs beside a transfer on the network thread until state->done.
asio::awaitable<void> traceTcp(std::uint16_t remotePort, std::shared_ptr<TraceState> state) {
    // Appends, so several transfers can share one file, each under its own header line.
    std::FILE* out = std::fopen(tracePath.c_str(), "a");
    if (out == nullptr) co_return;
    std::fprintf(out, "# port %u: ms cwnd ssthresh snd_wnd in_flight snd_buf queuelen rcv_wnd nrtx rto_ticks flags "
                 "rcv_wnd_max rcv_ann_wnd srtt_us rtt_min_us lastack rcv_nxt\n",
                 remotePort);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto start = Clock::now();
    bool inRecovery = false, inTimeout = false, stalled = false;
    std::uint8_t lastNrtx = 0;
    std::uint32_t lastAck = 0;
    auto lastProgress = start;
    // done is only checked once per 2 ms tick, so the tracer may take one more sample after the
    // transfer ends.
    while (!state->done) {
        tcp_pcb* pcb = findPcb(remotePort);
        if (pcb != nullptr) {
            const auto now = Clock::now();
            // Unsigned subtraction keeps the result right when the sequence numbers wrap past
            // 2^32.
            const std::uint32_t inFlight = pcb->snd_nxt - pcb->lastack;
            std::fprintf(out, "%.1f %u %u %u %u %u %u %u %u %d %#x %u %u %u %u %u %u\n", millisecondsBetween(start, now),
                         static_cast<unsigned>(pcb->cwnd), static_cast<unsigned>(pcb->ssthresh),
                         static_cast<unsigned>(pcb->snd_wnd), inFlight, static_cast<unsigned>(pcb->snd_buf),
                         static_cast<unsigned>(pcb->snd_queuelen), static_cast<unsigned>(pcb->rcv_wnd),
                         static_cast<unsigned>(pcb->nrtx), pcb->rto, static_cast<unsigned>(pcb->flags),
                         static_cast<unsigned>(pcb->rcv_wnd_max), static_cast<unsigned>(pcb->rcv_ann_wnd),
                         static_cast<unsigned>(pcb->srtt_us), static_cast<unsigned>(pcb->rtt_min_us),
                         static_cast<unsigned>(pcb->lastack), static_cast<unsigned>(pcb->rcv_nxt));
            ++state->samples;
            state->cwnds.push_back(pcb->cwnd);
            const bool nowInRecovery = (pcb->flags & TF_INFR) != 0;
            // Recoveries and timeouts count rising edges of the flag, not samples spent with it
            // set.
            if (nowInRecovery && !inRecovery) ++state->recoveries;
            inRecovery = nowInRecovery;
            const bool nowInTimeout = (pcb->flags & TF_RTO) != 0;
            if (nowInTimeout && !inTimeout) ++state->timeouts;
            inTimeout = nowInTimeout;
            // Only increases in nrtx are added; when nrtx drops back (e.g. from 3 to 0), lastNrtx
            // just follows it.
            if (pcb->nrtx > lastNrtx) state->retransmissions += pcb->nrtx - lastNrtx;
            lastNrtx = pcb->nrtx;
            // A stall: data in flight and nothing acknowledged for 100 ms.
            if (pcb->lastack != lastAck || inFlight == 0) {
                lastAck = pcb->lastack;
                lastProgress = now;
                stalled = false;
            } else if (!stalled && now - lastProgress > 100ms) {
                ++state->stalls;
                stalled = true;
            }
        }
        timer.expires_after(2ms);
        std::error_code ec;
        // The error is captured rather than thrown, so a cancelled wait just loops back to the
        // done check.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // The file is closed only when the loop ends after done is set.
    std::fclose(out);
}

// The tracer of one transfer; it ends when this goes out of scope.
class TraceScope {
public:
    TraceScope(const std::string& target, const asio::any_io_executor& executor) {
        // With tracing off nothing is spawned and lastTrace keeps its earlier value.
        if (tracePath.empty()) return;
        lastTrace = state_;
        // The port is the text after the last colon; with no colon, rfind gives npos and npos + 1
        // wraps to 0, so the whole target is parsed. A non-numeric port throws from stoi.
        const auto port = static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)));
        asio::co_spawn(executor, traceTcp(port, state_), asio::detached);
    }
    // The tracer holds its own reference to the state, so it can still read done after this scope
    // is gone.
    ~TraceScope() { state_->done = true; }

private:
    std::shared_ptr<TraceState> state_ = std::make_shared<TraceState>();
};

// Reads until end of stream or until at least limit bytes are held; since a whole read is
// appended, the text can go up to 255 bytes past limit.
asio::awaitable<Result<std::string>> readToEnd(TunnelConnection& connection, std::size_t limit = 256) {
    std::string text;
    std::uint8_t buffer[256];
    while (text.size() < limit) {
        auto n = co_await connection.readSome(buffer);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) break;
        text.append(reinterpret_cast<const char*>(buffer), *n);
    }
    co_return text;
}

}  // namespace

void setTcpTrace(const std::string& path) { tracePath = path; }

std::string lastTcpTraceSummary() {
    std::shared_ptr<NetworkThread> thread = tunnelThread();
    // Reports nothing if no transfer has been traced or the network thread is gone.
    if (!lastTrace || thread == nullptr) return "tcp trace: none";
    // Runs on the network thread because the tracer updates the same state there.
    return thread->call([] {
        const TraceState& s = *lastTrace;
        char line[256];
        std::snprintf(line, sizeof line,
                      "lwIP: %d samples, %d fast retransmits, %d timeouts (RTO), %d retransmission steps, "
                      "%d stalls over 100 ms, median cwnd %.0f KB",
                      s.samples, s.recoveries, s.timeouts, s.retransmissions, s.stalls, median(s.cwnds) / 1024);
        return std::string(line);
    });
}

Result<double> tunnelUpload(const std::string& target, std::uint64_t bytes, const StreamPattern& pattern) {
    return onNetworkThread<double>([&]() -> asio::awaitable<Result<double>> {
        auto connection = co_await dialSite(target);
        if (!connection) co_return std::unexpected(connection.error());
        auto& c = **connection;
        // The watchdog is declared after the connection and so is destroyed, and its timer
        // cancelled, before the connection goes away.
        Watchdog watchdog(*connection, transferLimit(bytes), co_await asio::this_coro::executor);
        TraceScope traced(target, co_await asio::this_coro::executor);
        // Timing starts after the tracer is spawned and covers sending plus the sink's reply.
        const auto start = Clock::now();
        for (std::uint64_t offset = 0; offset < bytes;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes - offset));
            if (auto sent = co_await c.writeAll(pattern.at(offset, n)); !sent) co_return std::unexpected(sent.error());
            offset += n;
        }
        // Ending the write side tells the sink the data is complete, so it can send its verdict
        // and close.
        c.shutdownWrite();
        auto verdict = co_await readToEnd(c);
        const auto end = Clock::now();
        c.close();
        if (!verdict) co_return std::unexpected(verdict.error());
        // The sink must confirm the exact count, e.g. "ok 1048576\n" for 1 MiB; anything else is
        // returned as the error text.
        if (*verdict != "ok " + std::to_string(bytes) + "\n") co_return fail("sink says: " + *verdict);
        co_return millisecondsBetween(start, end) / 1000.0;
    });
}

Result<double> tunnelDownload(const std::string& target, std::uint64_t bytes, const StreamPattern& pattern) {
    return onNetworkThread<double>([&]() -> asio::awaitable<Result<double>> {
        auto connection = co_await dialSite(target);
        if (!connection) co_return std::unexpected(connection.error());
        auto& c = **connection;
        Watchdog watchdog(*connection, transferLimit(bytes), co_await asio::this_coro::executor);
        // The request is the decimal byte count and a newline; the source is expected to send that
        // many bytes and then close.
        const std::string request = std::to_string(bytes) + "\n";
        TraceScope traced(target, co_await asio::this_coro::executor);
        const auto start = Clock::now();
        auto sent = co_await c.writeAll(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
        if (!sent) co_return std::unexpected(sent.error());
        std::vector<std::uint8_t> buffer(kChunk);
        std::uint64_t offset = 0;
        for (;;) {
            auto n = co_await c.readSome(buffer);
            if (!n) co_return fail(n.error().message + " after " + std::to_string(offset) + " bytes");
            if (*n == 0) break;
            // Each read is checked at its offset in the pattern, so a wrong byte is reported with
            // the range of the read holding it.
            if (!pattern.matches(offset, std::span(buffer.data(), *n))) {
                co_return fail("source data wrong within bytes " + std::to_string(offset) + ".." +
                               std::to_string(offset + *n));
            }
            offset += *n;
        }
        const auto end = Clock::now();
        c.close();
        // End of stream before or after the requested count is a failure even when every byte
        // matched.
        if (offset != bytes) {
            co_return fail("source sent " + std::to_string(offset) + " of " + std::to_string(bytes) + " bytes");
        }
        co_return millisecondsBetween(start, end) / 1000.0;
    });
}

Result<std::vector<double>> tunnelConnects(const std::string& target, int count) {
    return onNetworkThread<std::vector<double>>([&]() -> asio::awaitable<Result<std::vector<double>>> {
        std::vector<double> samples;
        samples.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            // Only the dial is timed; closing each connection is outside the sample.
            const auto start = Clock::now();
            auto connection = co_await dialSite(target);
            const auto end = Clock::now();
            if (!connection) co_return std::unexpected(connection.error());
            (*connection)->close();
            samples.push_back(millisecondsBetween(start, end));
        }
        co_return samples;
    });
}

Result<Clock::time_point> tunnelEcho(const std::string& target) {
    return onNetworkThread<Clock::time_point>([&]() -> asio::awaitable<Result<Clock::time_point>> {
        auto connection = co_await dialSite(target);
        if (!connection) co_return std::unexpected(connection.error());
        auto& c = **connection;
        // The echo round trip gets the same 10 s limit as a dial.
        Watchdog watchdog(*connection, kDialLimit, co_await asio::this_coro::executor);
        const std::uint8_t byte = 'x';
        if (auto sent = co_await c.writeAll(std::span(&byte, 1)); !sent) co_return std::unexpected(sent.error());
        std::uint8_t back = 0;
        // A single read is expected to hold the echoed byte; a read of zero bytes is reported as
        // no byte back.
        auto n = co_await c.readSome(std::span(&back, 1));
        const auto end = Clock::now();
        c.close();
        if (!n) co_return std::unexpected(n.error());
        if (*n != 1 || back != byte) co_return fail("echo " + target + ": no byte back");
        // Returns when the byte came back, not a duration; the caller measures from its own start.
        co_return end;
    });
}

Status TunnelIdleConnections::open(const std::string& target, int count) {
    // connections_ is filled on the network thread while the caller blocks on the future.
    auto opened = onNetworkThread<int>([&]() -> asio::awaitable<Result<int>> {
        for (int i = 0; i < count; ++i) {
            auto connection = co_await dialSite(target);
            // On failure, connections opened before it stay in connections_ for close to handle.
            if (!connection) co_return std::unexpected(connection.error());
            connections_.push_back(std::move(*connection));
        }
        co_return count;
    });
    if (!opened) return std::unexpected(opened.error());
    return {};
}

void TunnelIdleConnections::close() {
    if (connections_.empty()) return;
    std::shared_ptr<NetworkThread> thread = tunnelThread();
    if (thread == nullptr) {
        // The network and its thread are gone: the connections' timers
        // belonged to its event loop and must not be touched any more.
        for (auto& c : connections_) (void)new std::shared_ptr<TunnelConnection>(std::move(c));
        connections_.clear();
        return;
    }
    // Closing and dropping the connections happens on the network thread that owns their timers
    // and sockets.
    thread->call([this] {
        for (auto& c : connections_) c->close();
        connections_.clear();
    });
}

}  // namespace orvo::bench
