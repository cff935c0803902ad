// The reference path: the same measurements with plain kernel sockets, run
// inside the bed's reference namespace (ip netns exec), whose wireguard-go
// carries them to the site.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/error.h"
#include "pattern.h"

namespace orvo::bench {

// How a kernel-socket client reaches the stream service. Straight: target is
// the service and uploads end with a half-close. Through the local access
// (the relay path): target is 127.0.0.1 with the proxy's or the forward's
// port, and since the relay passes no half-close on, the transfers use the
// counted service ("sink N", "source N").
struct Approach {
    std::string socksTarget;  // not empty: speak SOCKS5 to target first and ask for this
    bool counted = false;     // the counted service's request line; no half-close
};

// Sends bytes of the stream to the sink and waits for its verdict; the
// seconds from connected to verdict.
Result<double> plainUpload(const std::string& target, std::uint64_t bytes, const StreamPattern& pattern,
                           const Approach& via = {});

// Asks the source for bytes of the stream and checks them; the seconds from
// request to the last byte.
Result<double> plainDownload(const std::string& target, std::uint64_t bytes, const StreamPattern& pattern,
                             const Approach& via = {});

// count sequential connects, each closed at once; milliseconds per connect.
Result<std::vector<double>> plainConnects(const std::string& target, int count);

// Connects to the echo service, sends one byte and returns when it is back.
Result<Clock::time_point> plainEcho(const std::string& target);

// Opens count connections and keeps them until close() or destruction;
// with `firstBytes`, each sends that many bytes of the stream once open.
class PlainIdleConnections {
public:
    ~PlainIdleConnections() { close(); }
    Status open(const std::string& target, int count, const Approach& via = {}, std::size_t firstBytes = 0);
    void close();

private:
    std::vector<int> sockets_;
};

}  // namespace orvo::bench
