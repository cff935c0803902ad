// Our path: the same measurements through the running tunnel (startTunnel),
// as coroutines on its network thread dialling through currentNetwork().
// Every function here is called from another thread and waits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/error.h"
#include "pattern.h"

namespace orvo {
class TunnelConnection;
}

namespace orvo::bench {

// Samples lwIP's state of the transfer's connection every 2 ms into a file
// (congestion window, bytes in flight, retransmissions) and counts fast
// recoveries, timeouts and stalls; empty: off.
void setTcpTrace(const std::string& path);
// What the last traced transfer saw, one line.
std::string lastTcpTraceSummary();

Result<double> tunnelUpload(const std::string& target, std::uint64_t bytes, const StreamPattern& pattern);
Result<double> tunnelDownload(const std::string& target, std::uint64_t bytes, const StreamPattern& pattern);
Result<std::vector<double>> tunnelConnects(const std::string& target, int count);
Result<Clock::time_point> tunnelEcho(const std::string& target);

// Connections dialled and kept open; they live and die on the network thread.
class TunnelIdleConnections {
public:
    ~TunnelIdleConnections() { close(); }
    Status open(const std::string& target, int count);
    void close();
    std::size_t size() const { return connections_.size(); }

private:
    std::vector<std::shared_ptr<TunnelConnection>> connections_;
};

}  // namespace orvo::bench
