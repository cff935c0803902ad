// The wide-area relay's own ceiling: datagrams sent as fast as one thread can
// through orvo_wan_relay on loopback, up, down and both ways at once, and
// what came out the other end. Nothing but the relay is measured (no tunnel,
// no TCP), so a figure far above a path's needs shows that the relay is not
// what limits that path.
//
//   orvo_wan_relay_ceiling --relay PATH [--seconds S] [--size BYTES] [-- RELAY OPTIONS]
//
// The sender outruns the relay on purpose: what the relay's socket cannot
// take the kernel drops, and the delivered rate is the ceiling.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The process environment, handed to posix_spawn so the relay inherits it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Datagrams per sendmmsg/recvmmsg call. Each of drain's receive slots is 2048 bytes, which is why
// main refuses a --size above 2048.
constexpr int kBatch = 64;

int udpSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // 16 << 20 is 16 MiB for each of the receive and send buffers.
    const int size = 16 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size));
    // The port stays zero, so bind takes a free ephemeral port; portOf reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

// Reads back the port the kernel assigned to fd at bind.
int portOf(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// A file that does not exist yet reads as an empty string, so the ready-file loop in main simply
// tries again.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sends size-byte datagrams to `to` from fd until the deadline; returns the bytes sent.
std::uint64_t blast(int fd, const sockaddr_in& to, std::size_t size, Clock::time_point until) {
    // Every datagram carries the same filler payload; only its length matters to the measurement.
    std::vector<char> data(size, 'w');
    // All kBatch messages point at the same payload and the same destination, so the array is
    // built once and reused on every call.
    mmsghdr messages[kBatch]{};
    iovec iov[kBatch];
    for (int i = 0; i < kBatch; ++i) {
        iov[i] = {data.data(), size};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
        messages[i].msg_hdr.msg_namelen = sizeof(to);
    }
    std::uint64_t sent = 0;
    // A busy loop with no pacing. When the socket cannot take more, sendmmsg returns a short count
    // or fails, and only datagrams the kernel accepted are counted as offered.
    while (Clock::now() < until) {
        const int n = ::sendmmsg(fd, messages, kBatch, 0);
        // For example, 64 datagrams of 1452 bytes add 92928 bytes.
        if (n > 0) sent += static_cast<std::uint64_t>(n) * size;
    }
    return sent;
}

// Counts what reaches fd until `stop`; the source port of the first datagram goes to `from`.
void drain(int fd, std::atomic<std::uint64_t>& bytes, std::atomic<bool>& stop, std::atomic<int>* from = nullptr) {
    // Each draining thread keeps its own 128 KiB buffer, which slot i uses at offset i * 2048.
    static thread_local std::vector<char> buffer(kBatch * 2048);
    mmsghdr messages[kBatch]{};
    iovec iov[kBatch];
    sockaddr_in sources[kBatch]{};
    while (!stop) {
        // The headers are rebuilt on every pass because recvmmsg overwrites msg_namelen and the
        // other per-message results.
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {buffer.data() + i * 2048, 2048};
            messages[i].msg_hdr = {};
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &sources[i];
            messages[i].msg_hdr.msg_namelen = sizeof(sources[i]);
        }
        pollfd p{fd, POLLIN, 0};
        // The 50 ms timeout makes the loop check stop at least that often once the measurements
        // end.
        if (::poll(&p, 1, 50) <= 0) continue;
        // MSG_DONTWAIT takes whatever is queued now instead of waiting for a full batch.
        const int n = ::recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) continue;
        std::uint64_t got = 0;
        for (int i = 0; i < n; ++i) got += messages[i].msg_len;
        // The port is latched only once, from the first batch that arrives. On the server socket
        // this is the relay's upstream port, which the down sender needs.
        if (from != nullptr && from->load() == 0) from->store(ntohs(sources[0].sin_port));
        bytes += got;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string relay;
    double seconds = 3;
    // This is the default payload size; --size replaces it.
    std::size_t size = 1452;  // a full WireGuard datagram on the bed's path
    std::vector<std::string> relayOptions;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--relay" && i + 1 < argc) {
            relay = argv[++i];
        } else if (a == "--seconds" && i + 1 < argc) {
            // A non-numeric value gives 0, which the check below rejects.
            seconds = std::atof(argv[++i]);
        } else if (a == "--size" && i + 1 < argc) {
            size = static_cast<std::size_t>(std::atol(argv[++i]));
        } else if (a == "--") {
            // Everything after "--" goes to the relay verbatim, after the options this program
            // sets.
            relayOptions.assign(argv + i + 1, argv + argc);
            break;
        } else {
            std::fprintf(stderr, "usage: orvo_wan_relay_ceiling --relay PATH [--seconds S] [--size BYTES] [-- RELAY OPTIONS]\n");
            return 2;
        }
    }
    // The command line is validated before any socket is opened or the relay is spawned.
    if (relay.empty() || size == 0 || size > 2048 || seconds <= 0) {
        std::fprintf(stderr, "orvo_wan_relay_ceiling: --relay PATH is required; --size at most 2048\n");
        return 2;
    }

    // The server socket plays the relay's upstream; the client socket talks to the relay's listen
    // port.
    const int server = udpSocket(), client = udpSocket();
    // mkdtemp replaces the XXXXXX in place, so folder then names the created directory.
    char folder[] = "/tmp/orvo-wan-ceiling-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return 1;
    const std::string ready = std::string(folder) + "/relay.json";
    // The relay forwards to the server socket's port and reports its listen address in the ready
    // file.
    std::vector<std::string> args = {relay, "--upstream", "127.0.0.1:" + std::to_string(portOf(server)), "--ready-file", ready};
    args.insert(args.end(), relayOptions.begin(), relayOptions.end());
    std::vector<char*> argp;
    // argp points into the strings of args, so args must outlive the spawn.
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t quiet;  // the relay's settings line is not a figure
    posix_spawn_file_actions_init(&quiet);
    // Only the relay's stdout is discarded; its stderr still reaches the terminal.
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    // posix_spawn does not search PATH, so the --relay value must be a usable path.
    const int spawned = ::posix_spawn(&pid, argp[0], &quiet, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
        std::fprintf(stderr, "orvo_wan_relay_ceiling: cannot start %s\n", relay.c_str());
        return 1;
    }
    int listen = 0;
    // Polls every 10 ms, for up to 10 s, until the ready file holds the listen address. A file
    // that is empty or not fully written does not match, so the loop just polls again.
    for (auto deadline = Clock::now() + 10s; listen == 0 && Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
        std::smatch m;
        const std::string text = readText(ready);
        if (std::regex_search(text, m, std::regex("\"listen\": \"127\\.0\\.0\\.1:([0-9]+)\""))) listen = std::stoi(m[1]);
    }
    int status = 0;
    if (listen == 0) {
        std::fprintf(stderr, "orvo_wan_relay_ceiling: the relay did not come up\n");
        status = 1;
    } else {
        std::string text;
        for (const auto& o : relayOptions) text += " " + o;
        std::printf("relay ceiling: %zu-byte datagrams, %.0f s each way, one sending thread per way, relay options:%s\n",
                    size, seconds, text.empty() ? " none" : text.c_str());
        // The relay learns the client, and the server the relay's upstream socket.
        std::atomic<int> relayUpstreamPort{0};
        // These are running totals over the whole run; each measurement takes differences from
        // snapshots.
        std::atomic<std::uint64_t> atServer{0}, atClient{0};
        std::atomic<bool> stop{false};
        std::thread serverSide([&] { drain(server, atServer, stop, &relayUpstreamPort); });
        std::thread clientSide([&] { drain(client, atClient, stop); });
        const sockaddr_in toRelay = loopback(listen);
        // Sends "hello" every 50 ms until the server-side drain records a source port, giving up
        // after 5 s.
        for (auto deadline = Clock::now() + 5s; relayUpstreamPort == 0 && Clock::now() < deadline;) {
            ::sendto(client, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&toRelay), sizeof(toRelay));
            std::this_thread::sleep_for(50ms);
        }
        // If nothing arrived, this holds port 0, but run is then never called.
        const sockaddr_in relayUpstream = loopback(relayUpstreamPort);
        const auto run = [&](const char* name, bool up, bool down) {
            std::this_thread::sleep_for(300ms);  // what was held from before has left
            const std::uint64_t server0 = atServer, client0 = atClient;
            // For example, 3 seconds gives 3000 ms; fractions below a millisecond are dropped.
            const auto until = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
            std::uint64_t sentUp = 0, sentDown = 0;
            // Both threads always start; the one for a direction that is off returns at once with
            // 0.
            std::thread upSender([&] { if (up) sentUp = blast(client, toRelay, size, until); });
            std::thread downSender([&] { if (down) sentDown = blast(server, relayUpstream, size, until); });
            upSender.join();
            downSender.join();
            std::this_thread::sleep_for(500ms);  // and what is held now arrives
            // Delivered bytes, including those that arrive during the 500 ms tail, are divided by
            // the nominal seconds. For example, 3e9 bytes over 3 s gives 1000 MB/s.
            const double upMB = static_cast<double>(atServer - server0) / seconds / 1e6;
            const double downMB = static_cast<double>(atClient - client0) / seconds / 1e6;
            std::printf("  %-5s", name);
            if (up) std::printf("   up: offered %7.0f MB/s, delivered %7.0f MB/s (%4.0f kdatagrams/s)", sentUp / seconds / 1e6, upMB,
                                upMB * 1e6 / static_cast<double>(size) / 1e3);
            if (down) std::printf("   down: offered %7.0f MB/s, delivered %7.0f MB/s (%4.0f kdatagrams/s)", sentDown / seconds / 1e6,
                                  downMB, downMB * 1e6 / static_cast<double>(size) / 1e3);
            std::printf("\n");
            std::fflush(stdout);
        };
        // A relay that never passed the greeting on is reported as a failure, without measuring.
        if (relayUpstreamPort == 0) {
            std::fprintf(stderr, "orvo_wan_relay_ceiling: nothing came through the relay\n");
            status = 1;
        } else {
            // The up, down and both runs happen in order, each after its own settling pause.
            run("up", true, false);
            run("down", false, true);
            run("both", true, true);
        }
        // The drains see stop within one 50 ms poll, so the joins finish promptly.
        stop = true;
        serverSide.join();
        clientSide.join();
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // The ready file is removed first, so that rmdir can remove the directory once it is empty.
    std::remove(ready.c_str());
    ::rmdir(folder);
    return status;
}
