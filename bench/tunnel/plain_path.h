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

// Sends bytes of the stream to the sink and waits for its verdict; the
// seconds from connected to verdict.
Result<double> plainUpload(const std::string& target, std::uint64_t bytes, const StreamPattern& pattern);

// Asks the source for bytes of the stream and checks them; the seconds from
// request to the last byte.
Result<double> plainDownload(const std::string& target, std::uint64_t bytes, const StreamPattern& pattern);

// count sequential connects, each closed at once; milliseconds per connect.
Result<std::vector<double>> plainConnects(const std::string& target, int count);

// Connects to the echo service, sends one byte and returns when it is back.
Result<Clock::time_point> plainEcho(const std::string& target);

// Opens count connections and keeps them until close() or destruction.
class PlainIdleConnections {
public:
    ~PlainIdleConnections() { close(); }
    Status open(const std::string& target, int count);
    void close();

private:
    std::vector<int> sockets_;
};

}  // namespace orvo::bench
