/*
 * Measurements made with plain kernel sockets. connectTo opens a blocking TCP socket: the connect
 * is bounded by poll, and each send and recv after it by a 120 s timeout. connectVia adds an
 * optional SOCKS5 handshake on top of it. Uploads stream the shared pattern and wait for the
 * sink's verdict, downloads check every received byte against the pattern, and both return elapsed
 * seconds. Connect latency, echo arrival time and a set of idle connections use the same connect
 * path. The Approach passed in decides whether a SOCKS request is made and whether the counted
 * request line replaces the half-close.
 */
#include "plain_path.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bench_common.h"
#include "core/ip_address.h"

namespace orvo::bench {
namespace {

// Bounds only the connect phase, as the poll timeout below.
constexpr int kConnectTimeoutMs = 10000;
// No progress for this long ends a transfer: a path may be dark for 15 s,
// and a sender's doubling timeout may wait about twice that again before the
// retransmission that finds it back (one reference download ran out of 60 s
// on a loaded machine).
constexpr int kIoTimeoutSeconds = 120;
// Upload send size and download receive buffer; it is below StreamPattern's default window of 1
// MiB, so at() returns the whole chunk.
constexpr std::size_t kChunk = 256 * 1024;

std::string lastError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Owns one descriptor and closes it on destruction or reset; release hands it out without closing,
// which PlainIdleConnections relies on.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { reset(); }
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A connected, blocking TCP socket with I/O timeouts.
Result<Socket> connectTo(const std::string& target) {
    auto endpoint = parseHostPort(target);
    if (!endpoint) return std::unexpected(endpoint.error());
    sockaddr_storage address{};
    socklen_t length = 0;
    // Any address that is not IPv4 is filled in as IPv6 from its 16 bytes.
    if (!endpoint->address.isV4()) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(endpoint->port);
        std::memcpy(&a->sin6_addr, endpoint->address.bytes.data(), 16);
        length = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(endpoint->port);
        std::memcpy(&a->sin_addr, endpoint->address.bytes.data(), 4);
        length = sizeof(*a);
    }
    // Non-blocking at first so that poll can bound the connect.
    Socket s(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.get() < 0) return fail(lastError("socket"));
    const int one = 1;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
        if (errno != EINPROGRESS) return fail(lastError("connect " + target));
        pollfd p{s.get(), POLLOUT, 0};
        const int ready = ::poll(&p, 1, kConnectTimeoutMs);
        if (ready == 0) return fail("connect " + target + ": timed out");
        if (ready < 0) return fail(lastError("poll"));
        int error = 0;
        socklen_t size = sizeof(error);
        ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) return fail("connect " + target + ": " + std::strerror(error));
    }
    const int flags = ::fcntl(s.get(), F_GETFL);
    ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK);
    timeval timeout{kIoTimeoutSeconds, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    return s;
}

Status sendAll(int fd, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE rather than raise SIGPIPE; a
        // partial send continues from where it stopped.
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(lastError("send"));
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return {};
}

// Reads until the peer closes (at most limit bytes).
Result<std::string> readToEnd(int fd, std::size_t limit = 256) {
    std::string text;
    char buffer[256];
    while (text.size() < limit) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(lastError("recv"));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

Status sendText(int fd, const std::string& text) {
    return sendAll(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Connects, and through a SOCKS proxy asks for the socks target (SOCKS5, no
// authentication, a literal IPv4 address).
Result<Socket> connectVia(const std::string& target, const Approach& via) {
    auto s = connectTo(target);
    // An empty socksTarget, as the forward uses, returns the plain connection.
    if (!s || via.socksTarget.empty()) return s;
    auto endpoint = parseHostPort(via.socksTarget);
    if (!endpoint || !endpoint->address.isV4()) return fail("socks target " + via.socksTarget + ": not IPv4 host:port");
    // Greeting and request go in one write: version 5, one method, method 0 (no authentication);
    // then version 5, command 1 (connect), reserved 0, address type 1 (IPv4), the four address
    // bytes, and the port high byte first. Port 9000 gives the bytes 0x23 and 0x28.
    std::vector<std::uint8_t> request = {5, 1, 0, 5, 1, 0, 1};
    request.insert(request.end(), endpoint->address.bytes.begin(), endpoint->address.bytes.begin() + 4);
    request.push_back(static_cast<std::uint8_t>(endpoint->port >> 8));
    request.push_back(static_cast<std::uint8_t>(endpoint->port & 0xff));
    if (auto sent = sendAll(s->get(), request.data(), request.size()); !sent) return std::unexpected(sent.error());
    // Twelve bytes: the two-byte method choice and a ten-byte connect reply carrying an IPv4 bound
    // address.
    std::uint8_t reply[12];
    std::size_t got = 0;
    while (got < sizeof reply) {
        const ssize_t n = ::recv(s->get(), reply + got, sizeof reply - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("socks " + via.socksTarget + ": no reply");
        got += static_cast<std::size_t>(n);
    }
    // Bytes 0 and 1 must show version 5 with method 0 chosen; bytes 2 and 3 must show version 5
    // with reply code 0.
    if (reply[0] != 5 || reply[1] != 0 || reply[2] != 5 || reply[3] != 0) return fail("socks " + via.socksTarget + ": refused");
    return s;
}

}  // namespace

Result<double> plainUpload(const std::string& target, std::uint64_t bytes, const StreamPattern& pattern,
                           const Approach& via) {
    auto s = connectVia(target, via);
    if (!s) return std::unexpected(s.error());
    // Timing starts once the connection (and any SOCKS handshake) is up, so setup is not counted.
    const auto start = Clock::now();
    if (via.counted) {
        // The counted sink learns the length from this line, since a relay does not pass a
        // half-close on.
        if (auto sent = sendText(s->get(), "sink " + std::to_string(bytes) + "\n"); !sent) return std::unexpected(sent.error());
    }
    for (std::uint64_t offset = 0; offset < bytes;) {
        // 100 MiB is 104857600 bytes, sent as 400 chunks of 262144.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes - offset));
        const auto chunk = pattern.at(offset, n);
        if (auto sent = sendAll(s->get(), chunk.data(), chunk.size()); !sent) return std::unexpected(sent.error());
        offset += n;
    }
    // The straight sink learns that the data has ended from the half-close.
    if (!via.counted) ::shutdown(s->get(), SHUT_WR);
    auto verdict = readToEnd(s->get());
    // Taken after readToEnd returns, so it covers the sink receiving everything and replying.
    const auto end = Clock::now();
    if (!verdict) return std::unexpected(verdict.error());
    // The reply must be exactly the count sent, e.g. "ok 104857600\n"; anything else, an empty
    // reply included, fails.
    if (*verdict != "ok " + std::to_string(bytes) + "\n") return fail("sink says: " + *verdict);
    return millisecondsBetween(start, end) / 1000.0;
}

Result<double> plainDownload(const std::string& target, std::uint64_t bytes, const StreamPattern& pattern,
                             const Approach& via) {
    auto s = connectVia(target, via);
    if (!s) return std::unexpected(s.error());
    // "source N\n" for the counted service, a bare "N\n" for the straight one.
    const std::string request = (via.counted ? "source " : "") + std::to_string(bytes) + "\n";
    const auto start = Clock::now();
    if (auto sent = sendAll(s->get(), reinterpret_cast<const std::uint8_t*>(request.data()), request.size()); !sent) {
        return std::unexpected(sent.error());
    }
    std::vector<std::uint8_t> buffer(kChunk);
    std::uint64_t offset = 0;
    // Reads until the source closes; each piece is checked at the running offset, so a mismatch is
    // reported with its byte range.
    for (;;) {
        const ssize_t n = ::recv(s->get(), buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(lastError("recv after " + std::to_string(offset) + " bytes"));
        }
        if (n == 0) break;
        if (!pattern.matches(offset, std::span(buffer.data(), static_cast<std::size_t>(n)))) {
            return fail("source data wrong within bytes " + std::to_string(offset) + ".." + std::to_string(offset + n));
        }
        offset += static_cast<std::uint64_t>(n);
    }
    const auto end = Clock::now();
    // Closing early or sending more than asked both fail here.
    if (offset != bytes) return fail("source sent " + std::to_string(offset) + " of " + std::to_string(bytes) + " bytes");
    return millisecondsBetween(start, end) / 1000.0;
}

Result<std::vector<double>> plainConnects(const std::string& target, int count) {
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Each sample covers socket creation, the handshake and the option calls; the socket
        // closes when s leaves scope at the end of the iteration, before the next sample starts.
        const auto start = Clock::now();
        auto s = connectTo(target);
        const auto end = Clock::now();
        // The first failed connect ends the run and discards the samples taken so far.
        if (!s) return std::unexpected(s.error());
        samples.push_back(millisecondsBetween(start, end));
    }
    return samples;
}

// Returns the arrival time rather than a duration, so the caller measures from its own starting
// point.
Result<Clock::time_point> plainEcho(const std::string& target) {
    auto s = connectTo(target);
    if (!s) return std::unexpected(s.error());
    const std::uint8_t byte = 'x';
    if (auto sent = sendAll(s->get(), &byte, 1); !sent) return std::unexpected(sent.error());
    std::uint8_t back = 0;
    // One blocking recv; a silent echo service makes it fail after the 120 s receive timeout.
    const ssize_t n = ::recv(s->get(), &back, 1, 0);
    const auto end = Clock::now();
    if (n != 1 || back != byte) return fail("echo " + target + ": no byte back");
    return end;
}

Status PlainIdleConnections::open(const std::string& target, int count, const Approach& via, std::size_t firstBytes) {
    // A window equal to firstBytes lets at(0, firstBytes) return the whole prefix; with firstBytes
    // 0 nothing is sent and the window is 1.
    const StreamPattern pattern(firstBytes > 0 ? firstBytes : 1);
    for (int i = 0; i < count; ++i) {
        auto s = connectVia(target, via);
        // A failure part way through leaves the connections opened so far in sockets_ until
        // close() or destruction.
        if (!s) return std::unexpected(s.error());
        if (firstBytes > 0) {
            const auto chunk = pattern.at(0, firstBytes);
            if (auto sent = sendAll(s->get(), chunk.data(), chunk.size()); !sent) return std::unexpected(sent.error());
        }
        // release() keeps the Socket destructor from closing the descriptor kept here.
        sockets_.push_back(s->release());
    }
    return {};
}

void PlainIdleConnections::close() {
    for (int fd : sockets_) ::close(fd);
    // Clearing makes the destructor's close() a no-op after an explicit call.
    sockets_.clear();
}

}  // namespace orvo::bench
