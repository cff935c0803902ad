// Tunnel figures against the test bed, our tunnel and the reference path side
// by side in one run:
//   - bulk TCP throughput client->site and site->client (data checked on both
//     ends) to the bed's stream sink and source,
//   - TCP connect latency (median, p90) over sequential connects,
//   - start to the first echoed byte,
//   - resident memory with the tunnel idle and with idle connections open,
//   - the local access: bulk throughput as a local program sees it through
//     the SOCKS proxy and through the remote-desktop forward, against our
//     own direct dial and the reference in the same rounds, and the memory
//     of idle relays.
// "Ours" is startTunnel in this process (or a fresh child process for the
// start and memory figures) dialling through currentNetwork(). "Reference" is
// the bed's wireguard-go client namespace with plain kernel sockets: this
// program again, run there with ip netns exec.
//
//   orvo_tunnel_bench --bed DIR [--megabytes N] [--rounds N] [--connects N]
//                     [--idle N] [--starts N] [--endpoint HOST:PORT]
//                     [--only throughput,connect,start,memory,relay] [--no-reference]
//                     [--relay-idle N]
//                     [--direction upload|download|both] [--tcp-trace FILE] [--arm-relays]
//   orvo_tunnel_bench --child plain-upload|plain-download|plain-connects --bed DIR
//                     [--site-ip ADDR] [--megabytes N] [--connects N]
//
// The bed needs the reference client (bed.sh reference-up DIR) unless
// --no-reference. --endpoint points our tunnel somewhere else than the bed's
// endpoint (a relay from bed.sh relay-up). The --child forms are the helper
// runs the comparison starts; with --site-ip they also check the stream
// service on its own (bench/tunnel/run.sh runs it on loopback in the site
// namespace). --arm-relays arms the byte-triggered blackout of each path's
// wide-area relay (orvo_wan_relay --blackout-after-bytes) again before each
// of that path's transfers, so that every transfer meets one. --tcp-trace samples lwIP's state of our transfers every 2 ms
// into FILE and prints what it saw. Engine log lines go to
// DIR/tunnel-bench.log; figures go to standard output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "access/rdp_forward.h"
#include "access/relay.h"
#include "access/socks_proxy.h"
#include "core/config.h"
#include "bench_common.h"
#include "child_process.h"
#include "pattern.h"
#include "plain_path.h"
#include "tunnel/session.h"
#include "tunnel_path.h"

extern char** environ;

namespace orvo::bench {
namespace {

using namespace std::chrono_literals;

struct Options {
    std::string bedDir;
    std::uint64_t megabytes = 100;  // MiB per bulk transfer
    int rounds = 3;
    int connects = 300;
    int idle = 200;
    int relayIdle = 1000;
    int starts = 5;
    std::string endpoint;  // empty: the bed's
    std::string siteIp;    // empty: the bed's site tunnel address
    std::string tcpTrace;  // lwIP state of our transfers, sampled into this file
    std::set<std::string> only;
    std::vector<std::string> directions = {"upload", "download"};
    bool reference = true;
    bool armRelays = false;
    // child mode
    std::string child;

    bool wants(const std::string& section) const { return only.empty() || only.count(section) > 0; }
    std::uint64_t bytes() const { return megabytes << 20; }
};

std::FILE* report = stdout;  // figures; standard output itself carries the engine log

// Keeps the engine's log lines (standard output) out of the figures: they go
// to DIR/tunnel-bench.log and the figures to what standard output was.
void separateEngineLog(const std::string& dir) {
    const int saved = ::dup(1);
    const int log = ::open((dir + "/tunnel-bench.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (saved < 0 || log < 0) return;
    std::fflush(stdout);
    ::dup2(log, 1);
    ::close(log);
    report = ::fdopen(saved, "w");
    if (report == nullptr) report = stderr;
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(report, format, args);
    va_end(args);
    std::fflush(report);
}

Config tunnelConfig(const BedInfo& bed, const Options& options) {
    Config config;
    config.PrivateKey = bed.at("client_private_key");
    config.PeerPublicKey = bed.at("site_public_key");
    config.Endpoint = options.endpoint.empty() ? bed.at("endpoint") : options.endpoint;
    config.TunnelIP = bed.at("client_tunnel_ip");
    config.ServerIP = bed.at("site_tunnel_ip");
    config.ServerPort = bed.at("echo_port");
    config.Mode = "browser";
    return config;
}

// BED_* values of one of the bed's env files (reference.env, relay-ref.env).
std::string envValue(const BedInfo& bed, const std::string& file, const std::string& key) {
    std::ifstream in(bed.dir + "/" + file);
    std::string line;
    const std::string prefix = key + "='";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size() && line.back() == '\'') {
            return line.substr(prefix.size(), line.size() - prefix.size() - 1);
        }
    }
    return {};
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen + " on " + std::to_string(std::thread::hardware_concurrency()) + " cores";
}

Status runQuiet(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (const int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); rc != 0) {
        return fail(argv[0] + ": " + std::strerror(rc));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(argv[0] + " failed");
    return {};
}

// ---------------------------------------------------------------- children

// Reference: a fresh handshake (the peer removed and added again) to the
// first echoed byte.
Status childPlainFirstByte(const BedInfo& bed) {
    const std::string ifname = envValue(bed, "reference.env", "BED_REF_WG_INTERFACE");
    // Through the reference's relay when there is one (bed.sh relay-up --reference).
    std::string endpoint = envValue(bed, "relay-ref.env", "BED_RELAY_REF_ENDPOINT");
    if (endpoint.empty()) endpoint = envValue(bed, "reference.env", "BED_REF_ENDPOINT");
    if (ifname.empty() || endpoint.empty()) return fail("no reference.env: run bed.sh reference-up " + bed.dir);
    const std::string peer = bed.at("site_public_key");
    if (auto removed = runQuiet({"wg", "set", ifname, "peer", peer, "remove"}); !removed) return removed;
    const auto start = Clock::now();
    auto added = runQuiet({"wg", "set", ifname, "peer", peer, "endpoint", endpoint, "allowed-ips",
                           bed.at("tunnel_prefix") + "," + bed.at("tunnel_prefix6")});
    if (!added) return added;
    auto back = plainEcho(bed.site("echo_port"));
    if (!back) return std::unexpected(back.error());
    printResult(report, "first_byte_ms", {millisecondsBetween(start, *back)});
    return {};
}

// Ours from a fresh process: start to first echoed byte, then memory idle
// and with idle connections open.
Status childTunnelStart(const BedInfo& bed, const Options& options) {
    const long before = residentKiB().value_or(0);
    const auto start = Clock::now();
    if (auto started = startTunnel(tunnelConfig(bed, options)); !started) {
        stopTunnel();
        return fail("startTunnel: " + started.error().message);
    }
    const auto up = Clock::now();
    auto back = tunnelEcho(bed.site("echo_port"));
    if (!back) {
        stopTunnel();
        return std::unexpected(back.error());
    }
    printResult(report, "start_call_ms", {millisecondsBetween(start, up)});
    printResult(report, "first_byte_ms", {millisecondsBetween(start, *back)});
    if (options.idle > 0) {
        // Past the session's own probe dial, a second after the start.
        std::this_thread::sleep_for(1500ms);
        const long idle = residentKiB().value_or(0);
        TunnelIdleConnections connections;
        auto opened = connections.open(bed.site("sink_port"), options.idle);
        std::this_thread::sleep_for(500ms);
        const long open = residentKiB().value_or(0);
        connections.close();
        if (!opened) {
            stopTunnel();
            return std::unexpected(opened.error());
        }
        printResult(report, "rss_before_start_kib", {static_cast<double>(before)});
        printResult(report, "rss_idle_kib", {static_cast<double>(idle)});
        printResult(report, "rss_open_kib", {static_cast<double>(open)});
        printResult(report, "rss_per_connection_kib", {static_cast<double>(open - idle) / options.idle});
    }
    stopTunnel();
    return {};
}

Status runChild(const BedInfo& bed, const Options& options) {
    const std::string& what = options.child;
    if (what == "tunnel-start") return childTunnelStart(bed, options);
    if (what == "plain-first-byte") return childPlainFirstByte(bed);
    if (what == "plain-connects") {
        auto samples = plainConnects(bed.site("sink_port"), options.connects);
        if (!samples) return std::unexpected(samples.error());
        printResult(report, "connect_ms", *samples);
        return {};
    }
    if (what == "plain-idle") {
        PlainIdleConnections connections;
        if (auto opened = connections.open(bed.site("sink_port"), options.idle); !opened) return opened;
        std::this_thread::sleep_for(500ms);
        say("ready\n");
        std::string line;
        std::getline(std::cin, line);  // the parent has taken its reading
        return {};
    }
    if (what == "plain-upload" || what == "plain-download") {
        StreamPattern pattern;
        const double cpuBefore = cpuSecondsOfSelf();
        auto seconds = what == "plain-upload" ? plainUpload(bed.site("sink_port"), options.bytes(), pattern)
                                              : plainDownload(bed.site("source_port"), options.bytes(), pattern);
        if (!seconds) return std::unexpected(seconds.error());
        printResult(report, "seconds", {*seconds});
        printResult(report, "cpu_seconds", {cpuSecondsOfSelf() - cpuBefore});
        return {};
    }
    return fail("unknown child " + what);
}

// ---------------------------------------------------------------- the comparison

class Comparison {
public:
    Comparison(const BedInfo& bed, const Options& options, std::string self)
        : bed_(bed), options_(options), self_(std::move(self)) {}

    int run();

private:
    std::vector<std::string> childArgs(const std::string& what, bool inReference) const {
        std::vector<std::string> argv;
        if (inReference) argv = {"ip", "netns", "exec", bed_.at("reference_namespace")};
        for (const std::string& a : {self_, std::string("--child"), what, std::string("--bed"), bed_.dir,
                                     std::string("--megabytes"), std::to_string(options_.megabytes),
                                     std::string("--connects"), std::to_string(options_.connects),
                                     std::string("--idle"), std::to_string(options_.idle)}) {
            argv.push_back(a);
        }
        if (!options_.endpoint.empty()) {
            argv.push_back("--endpoint");
            argv.push_back(options_.endpoint);
        }
        return argv;
    }

    // Runs a child to the end and adds its figures.
    bool runChildInto(const std::string& what, bool inReference, Figures& into, std::chrono::seconds limit) {
        auto child = ChildProcess::start(childArgs(what, inReference));
        if (!child) return failed(child.error().message);
        auto out = child->finish(limit);
        if (!out) return failed(out.error().message);
        parseResults(*out, into);
        return true;
    }

    bool failed(const std::string& why) {
        say("error: %s\n", why.c_str());
        errors_++;
        return false;
    }

    // With --arm-relays: the wide-area relay of the bed's GROUP ("relay" for
    // ours, "relay-ref") counts its blackout's trigger bytes from 0 again.
    void armRelay(const char* group) {
        if (!options_.armRelays) return;
        const auto pid = bedPid(bed_, group, "orvo_wan_relay");
        if (!pid || ::kill(*pid, SIGUSR2) != 0) failed(std::string("--arm-relays: no orvo_wan_relay in group ") + group);
    }

    void measureStarts();
    void measureReferenceMemory();
    void measureConnects();
    void measureThroughput();
    void measureRelay();
    void measureRelayMemory();
    void printTable();

    const BedInfo& bed_;
    const Options& options_;
    std::string self_;
    Figures ours_, reference_;
    int errors_ = 0;
};

void Comparison::measureStarts() {
    say("start to first byte, %d fresh processes each\n", options_.starts);
    for (int i = 0; i < options_.starts; ++i) {
        runChildInto("tunnel-start", false, ours_, 60s);
        if (options_.reference) runChildInto("plain-first-byte", true, reference_, 60s);
    }
}

void Comparison::measureReferenceMemory() {
    auto pid = bedPid(bed_, "ref", "wireguard-go");
    if (!pid) {
        failed("no reference wireguard-go pid in " + bed_.dir + "/state");
        return;
    }
    const auto idle = residentKiB(std::to_string(*pid));
    auto child = ChildProcess::start(childArgs("plain-idle", true));
    if (!child) {
        failed(child.error().message);
        return;
    }
    auto ready = child->readLine(60s);
    const auto open = residentKiB(std::to_string(*pid));
    if (ready && *ready == "ready") (void)child->writeLine("done");
    auto finished = child->finish(30s);
    if (!ready || *ready != "ready" || !finished || !idle || !open) {
        failed("reference memory: " + (!ready ? ready.error().message : !finished ? finished.error().message
                                                                                  : std::string("no reading")));
        return;
    }
    reference_["rss_idle_kib"].push_back(static_cast<double>(*idle));
    reference_["rss_open_kib"].push_back(static_cast<double>(*open));
    reference_["rss_per_connection_kib"].push_back(static_cast<double>(*open - *idle) / options_.idle);
}

void Comparison::measureConnects() {
    say("connect latency, %d sequential connects each\n", options_.connects);
    if (options_.reference) runChildInto("plain-connects", true, reference_, 120s);
    auto samples = tunnelConnects(bed_.site("sink_port"), options_.connects);
    if (!samples) {
        failed("tunnel connects: " + samples.error().message);
        return;
    }
    ours_["connect_ms"] = *samples;
}

void Comparison::measureThroughput() {
    const StreamPattern pattern;
    const double megabytes = static_cast<double>(options_.bytes()) / 1e6;
    const auto limit = std::chrono::seconds(60 + options_.bytes() / (1 << 20));
    // CPU per MB on the client side of each path: ours is this process; the
    // reference is its wireguard-go plus the kernel-socket client. The site's
    // wireguard-go serves both and is shown apart.
    const auto refWireguard = bedPid(bed_, "ref", "wireguard-go");
    const auto siteWireguard = bedPid(bed_, "site", "wireguard-go");
    const auto cpuOf = [](std::optional<int> pid) { return pid ? cpuSecondsOf(*pid).value_or(NAN) : NAN; };
    // Datagrams the site's namespace dropped at a full socket buffer (its
    // wireguard-go reads them at its own pace): uploads on either path meet it.
    const auto siteDrops = [&] { return siteWireguard ? udpReceiveBufferDrops(*siteWireguard).value_or(NAN) : NAN; };
    say("bulk throughput, %llu MiB per transfer, %d rounds\n", static_cast<unsigned long long>(options_.megabytes),
        options_.rounds);
    for (int round = 1; round <= options_.rounds; ++round) {
        for (const std::string& direction : options_.directions) {
            const std::string name = direction + "_mbs";
            double ref = NAN;
            if (options_.reference) {
                armRelay("relay-ref");
                Figures f;
                const double wgBefore = cpuOf(refWireguard), siteBefore = cpuOf(siteWireguard);
                const double dropsBefore = siteDrops();
                if (runChildInto("plain-" + direction, true, f, limit) && !f["seconds"].empty()) {
                    reference_[direction + "_site_udp_drops"].push_back(siteDrops() - dropsBefore);
                    ref = megabytes / f["seconds"][0];
                    reference_[name].push_back(ref);
                    const double client = f["cpu_seconds"].empty() ? NAN : f["cpu_seconds"][0];
                    reference_[direction + "_cpu_ms_per_mb"].push_back(
                        (client + cpuOf(refWireguard) - wgBefore) * 1000 / megabytes);
                    reference_[direction + "_site_cpu_ms_per_mb"].push_back(
                        (cpuOf(siteWireguard) - siteBefore) * 1000 / megabytes);
                }
            }
            armRelay("relay");
            const double cpuBefore = cpuSecondsOfSelf(), siteBefore = cpuOf(siteWireguard);
            const double dropsBefore = siteDrops();
            auto seconds = direction == "upload"
                               ? tunnelUpload(bed_.site("sink_port"), options_.bytes(), pattern)
                               : tunnelDownload(bed_.site("source_port"), options_.bytes(), pattern);
            double ours = NAN;
            if (seconds) {
                ours = megabytes / *seconds;
                ours_[name].push_back(ours);
                ours_[direction + "_cpu_ms_per_mb"].push_back((cpuSecondsOfSelf() - cpuBefore) * 1000 / megabytes);
                ours_[direction + "_site_cpu_ms_per_mb"].push_back((cpuOf(siteWireguard) - siteBefore) * 1000 / megabytes);
                ours_[direction + "_site_udp_drops"].push_back(siteDrops() - dropsBefore);
            } else {
                failed("tunnel " + direction + ": " + seconds.error().message);
            }
            say("  round %d %-8s reference %7.1f MB/s   ours %7.1f MB/s\n", round, direction.c_str(), ref, ours);
            if (!options_.tcpTrace.empty()) say("    ours: %s\n", lastTcpTraceSummary().c_str());
        }
    }
}

// The local access against the direct dial, in the same rounds: a local
// kernel-socket client through the SOCKS proxy and through the forward
// (both to the counted service, which needs no half-close to answer),
// our own dial, and the reference.
void Comparison::measureRelay() {
    const StreamPattern pattern;
    const double megabytes = static_cast<double>(options_.bytes()) / 1e6;
    const auto limit = std::chrono::seconds(60 + options_.bytes() / (1 << 20));
    const std::string counted = bed_.site("counted_port");
    if (auto proxy = startSOCKSProxy("1080"); !proxy) {
        failed("SOCKS proxy: " + proxy.error().message);
        return;
    }
    if (auto forward = startRDPForward(bed_.at("site_tunnel_ip"), bed_.at("counted_port")); !forward) {
        failed("forward: " + forward.error().message);
        return;
    }
    const Approach socks{counted, true};
    const Approach forward{"", true};
    say("local access, %llu MiB per transfer, %d rounds (relay buffer %zu KiB)\n",
        static_cast<unsigned long long>(options_.megabytes), options_.rounds, kRelayBufferSize / 1024);
    Figures relay;
    for (int round = 1; round <= options_.rounds; ++round) {
        for (const std::string& direction : options_.directions) {
            const bool up = direction == "upload";
            auto record = [&](const std::string& path, Result<double> seconds) -> double {
                if (!seconds) {
                    failed(path + " " + direction + ": " + seconds.error().message);
                    return NAN;
                }
                relay[path + "_" + direction].push_back(megabytes / *seconds);
                return megabytes / *seconds;
            };
            double ref = NAN;
            if (options_.reference) {
                Figures f;
                if (runChildInto("plain-" + direction, true, f, limit) && !f["seconds"].empty()) {
                    ref = megabytes / f["seconds"][0];
                    relay["reference_" + direction].push_back(ref);
                }
            }
            const double direct = record("direct", up ? tunnelUpload(bed_.site("sink_port"), options_.bytes(), pattern)
                                                      : tunnelDownload(bed_.site("source_port"), options_.bytes(), pattern));
            const double viaSocks = record("socks", up ? plainUpload("127.0.0.1:1080", options_.bytes(), pattern, socks)
                                                       : plainDownload("127.0.0.1:1080", options_.bytes(), pattern, socks));
            const double viaForward =
                record("forward", up ? plainUpload("127.0.0.1:13389", options_.bytes(), pattern, forward)
                                     : plainDownload("127.0.0.1:13389", options_.bytes(), pattern, forward));
            say("  round %d %-8s reference %7.1f   direct %7.1f   socks %7.1f   forward %7.1f MB/s\n", round,
                direction.c_str(), ref, direct, viaSocks, viaForward);
        }
    }
    say("\n%-28s %10s %10s %10s %10s %12s %12s %12s\n", "local access (median MB/s)", "reference", "direct", "socks",
        "forward", "socks/direct", "fwd/direct", "socks/ref");
    for (const std::string& direction : options_.directions) {
        auto med = [&](const std::string& path) {
            auto it = relay.find(path + "_" + direction);
            return it == relay.end() || it->second.empty() ? NAN : median(it->second);
        };
        const double ref = med("reference"), direct = med("direct"), viaSocks = med("socks"), viaForward = med("forward");
        say("%-28s %10.1f %10.1f %10.1f %10.1f %12.2f %12.2f %12.2f   (target: relayed/direct >= 0.9: %s)\n",
            direction == "upload" ? "client->site" : "site->client", ref, direct, viaSocks, viaForward, viaSocks / direct,
            viaForward / direct, viaSocks / ref,
            viaSocks / direct >= 0.9 && viaForward / direct >= 0.9 ? "met" : "MISSED");
    }
    measureRelayMemory();
}

// Resident memory of this process with idle relays open: SOCKS clients to
// the sink, each having sent one kilobyte (so each relay has moved data).
void Comparison::measureRelayMemory() {
    const Approach toSink{bed_.site("sink_port"), false};
    const auto before = residentKiB();
    PlainIdleConnections idle;
    auto opened = idle.open("127.0.0.1:1080", options_.relayIdle, toSink, 1024);
    std::this_thread::sleep_for(1s);  // every relay has passed its kilobyte on
    const auto after = residentKiB();
    if (!opened || !before || !after) {
        failed("idle relays: " + (!opened ? opened.error().message : std::string("no RSS reading")));
        return;
    }
    const double perRelay = static_cast<double>(*after - *before) / options_.relayIdle;
    say("RSS with %d idle relays: %.1f MB -> %.1f MB, %.1f KB per relay (target <= 64 KB: %s)\n", options_.relayIdle,
        *before / 1024.0, *after / 1024.0, perRelay, perRelay <= 64 ? "met" : "MISSED");
    idle.close();
}

// One figure of the table.
struct Row {
    const char* label;
    const char* key;
    std::function<double(const std::vector<double>&)> reduce;
    const char* unit;
    double scale;      // value shown = reduced * scale
    const char* goal;  // what the target is about
    std::function<bool(double ours, double ratio)> met;
};

void Comparison::printTable() {
    const auto med = [](const std::vector<double>& v) { return median(v); };
    const auto p90 = [](const std::vector<double>& v) { return percentile(v, 0.9); };
    const std::vector<Row> rows = {
        {"throughput client->site", "upload_mbs", med, "MB/s", 1, "ratio >= 1.2",
         [](double, double r) { return r >= 1.2; }},
        {"throughput site->client", "download_mbs", med, "MB/s", 1, "ratio >= 1.2",
         [](double, double r) { return r >= 1.2; }},
        {"client CPU client->site", "upload_cpu_ms_per_mb", med, "ms/MB", 1, "", nullptr},
        {"client CPU site->client", "download_cpu_ms_per_mb", med, "ms/MB", 1, "", nullptr},
        {"site wg-go CPU client->site", "upload_site_cpu_ms_per_mb", med, "ms/MB", 1, "", nullptr},
        {"site wg-go CPU site->client", "download_site_cpu_ms_per_mb", med, "ms/MB", 1, "", nullptr},
        {"site UDP drops client->site", "upload_site_udp_drops", med, "", 1, "", nullptr},
        {"connect latency median", "connect_ms", med, "ms", 1, "ratio <= 1.0",
         [](double, double r) { return r <= 1.0; }},
        {"connect latency p90", "connect_ms", p90, "ms", 1, "", nullptr},
        {"start to first byte (median)", "first_byte_ms", med, "ms", 1, "ours <= 50 ms",
         [](double o, double) { return o <= 50; }},
        {"RSS idle (median)", "rss_idle_kib", med, "MB", 1.0 / 1024, "ours <= 16 MB",
         [](double o, double) { return o <= 16; }},
        {"RSS per idle connection", "rss_per_connection_kib", med, "KB", 1, "ours <= 64 KB",
         [](double o, double) { return o <= 64; }},
    };
    say("\n%-30s %12s %12s %10s   %-16s %s\n", "figure", "reference", "ours", "ours/ref", "target", "");
    for (const Row& row : rows) {
        auto value = [&](Figures& f) {
            auto it = f.find(row.key);
            return it == f.end() || it->second.empty() ? NAN : row.reduce(it->second) * row.scale;
        };
        const double ref = value(reference_);
        const double ours = value(ours_);
        const double ratio = std::isfinite(ref) && std::abs(ref) > 1e-9 ? ours / ref : NAN;
        const char* verdict = "";
        if (row.met && std::isfinite(ours)) {
            const bool needsRatio = std::string(row.goal).rfind("ratio", 0) == 0;
            if (!needsRatio || std::isfinite(ratio)) verdict = row.met(ours, ratio) ? "met" : "MISSED";
        }
        const auto text = [](double v, const char* unit) {
            if (!std::isfinite(v)) return std::string("-");
            char buffer[48];
            std::snprintf(buffer, sizeof buffer, "%.2f%s%s", v, *unit ? " " : "", unit);
            return std::string(buffer);
        };
        say("%-30s %12s %12s %10s   %-16s %s\n", row.label, text(ref, row.unit).c_str(), text(ours, row.unit).c_str(),
            text(ratio, "").c_str(), row.goal, verdict);
    }
    // The samples behind the medians.
    say("\nsamples\n");
    for (auto* side : {&reference_, &ours_}) {
        for (const auto& [key, values] : *side) {
            if (key == "connect_ms") {
                say("  %-9s %-24s n=%zu min %.3f median %.3f p90 %.3f max %.3f\n", side == &ours_ ? "ours" : "reference",
                    key.c_str(), values.size(), percentile(values, 0), median(values), percentile(values, 0.9),
                    percentile(values, 1));
                continue;
            }
            say("  %-9s %-24s", side == &ours_ ? "ours" : "reference", key.c_str());
            for (double v : values) say(" %.2f", v);
            say("\n");
        }
    }
    say("client CPU: ours is this process (lwIP, engine, UDP); the reference is its wireguard-go plus the\n"
        "kernel-socket client (kernel TCP); softirq work lands on whichever task runs. Reference RSS is the\n"
        "reference wireguard-go process (its TCP is the kernel's); ours is a fresh tunnel process.\n");
}

int Comparison::run() {
    say("orvo tunnel benchmark: bed %s, endpoint %s, reference namespace %s\n", bed_.at("bed_id").c_str(),
        options_.endpoint.empty() ? bed_.at("endpoint").c_str() : options_.endpoint.c_str(),
        options_.reference ? bed_.at("reference_namespace").c_str() : "(none)");
    const std::string refRelay = envValue(bed_, "relay-ref.env", "BED_RELAY_REF_ENDPOINT");
    if (options_.reference && !refRelay.empty()) say("reference client's endpoint: relay %s\n", refRelay.c_str());
    say("load average at start: %s\n", loadAverage().c_str());
    if (options_.wants("start") || options_.wants("memory")) {
        measureStarts();
        if (options_.reference && options_.wants("memory")) measureReferenceMemory();
    }
    if (options_.wants("connect") || options_.wants("throughput") || options_.wants("relay")) {
        if (auto started = startTunnel(tunnelConfig(bed_, options_)); !started) {
            failed("startTunnel: " + started.error().message);
        } else if (auto first = tunnelEcho(bed_.site("echo_port")); !first) {
            failed("first echo through the tunnel: " + first.error().message);
        } else {
            std::this_thread::sleep_for(1500ms);  // past the session's probe dial
            if (options_.wants("connect")) measureConnects();
            if (options_.wants("throughput")) measureThroughput();
            if (options_.wants("relay")) measureRelay();
        }
        stopTunnel();
    }
    printTable();
    say("load average at end: %s (the figures are CPU-bound: other work on the machine lowers them)\n",
        loadAverage().c_str());
    if (errors_ > 0) say("%d measurement(s) failed\n", errors_);
    return errors_ > 0 ? 1 : 0;
}

// ---------------------------------------------------------------- main

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: orvo_tunnel_bench --bed DIR [--megabytes N] [--rounds N] [--connects N] [--idle N]\n"
                 "                         [--starts N] [--endpoint HOST:PORT] [--only LIST] [--no-reference] [--relay-idle N]\n"
                 "                         [--direction upload|download|both] [--tcp-trace FILE] [--arm-relays]\n");
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        auto number = [&]() -> long {
            const std::string v = value();
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (end == v.c_str() || *end != 0 || n < 0) usage();
            return n;
        };
        if (a == "--bed") o.bedDir = value();
        else if (a == "--megabytes") o.megabytes = static_cast<std::uint64_t>(number());
        else if (a == "--rounds") o.rounds = static_cast<int>(number());
        else if (a == "--connects") o.connects = static_cast<int>(number());
        else if (a == "--idle") o.idle = static_cast<int>(number());
        else if (a == "--starts") o.starts = static_cast<int>(number());
        else if (a == "--endpoint") o.endpoint = value();
        else if (a == "--site-ip") o.siteIp = value();
        else if (a == "--tcp-trace") o.tcpTrace = value();
        else if (a == "--direction") {
            const std::string d = value();
            if (d == "both") o.directions = {"upload", "download"};
            else if (d == "upload" || d == "download") o.directions = {d};
            else usage();
        }
        else if (a == "--no-reference") o.reference = false;
        else if (a == "--arm-relays") o.armRelays = true;
        else if (a == "--child") o.child = value();
        else if (a == "--relay-idle") o.relayIdle = std::stoi(value());
        else if (a == "--only") {
            std::stringstream list(value());
            for (std::string s; std::getline(list, s, ',');) o.only.insert(s);
        } else usage();
    }
    if (o.bedDir.empty()) usage();
    return o;
}

}  // namespace
}  // namespace orvo::bench

int main(int argc, char** argv) {
    using namespace orvo::bench;
    const Options options = parseOptions(argc, argv);
    auto bed = loadBedInfo(options.bedDir);
    if (!bed) {
        std::fprintf(stderr, "orvo_tunnel_bench: %s\n", bed.error().message.c_str());
        return 1;
    }
    if (bed->at("sink_port").empty() || bed->at("source_port").empty()) {
        std::fprintf(stderr, "orvo_tunnel_bench: the bed has no stream service (sink_port, source_port)\n");
        return 1;
    }
    if (!options.siteIp.empty()) bed->fields["site_tunnel_ip"] = options.siteIp;
    separateEngineLog(bed->dir);
    if (!options.child.empty()) {
        auto done = runChild(*bed, options);
        if (!done) {
            std::fprintf(stderr, "orvo_tunnel_bench %s: %s\n", options.child.c_str(), done.error().message.c_str());
            return 1;
        }
        return 0;
    }
    if (options.reference && (bed->at("reference_namespace").empty() ||
                              ::access(("/run/netns/" + bed->at("reference_namespace")).c_str(), F_OK) != 0 ||
                              envValue(*bed, "reference.env", "BED_REF_ENDPOINT").empty())) {
        std::fprintf(stderr, "orvo_tunnel_bench: the reference client is not up (bed.sh reference-up %s)\n",
                     bed->dir.c_str());
        return 1;
    }
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    setTcpTrace(options.tcpTrace);
    Comparison comparison(*bed, options, self);
    return comparison.run();
}
