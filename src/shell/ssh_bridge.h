// The SSH library wants a socket; the tunnel gives a connection on the
// network thread. The bridge dials through the current tunnel network and
// relays that connection to one end of a local socket pair, on the network
// thread; the caller gets the other end. When either side ends, both are
// closed, so a tunnel stop reaches the SSH library as a closed socket.
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "shell/socket_pair.h"

namespace orvo {

// Dials "tcp" to address (host:port) through the current tunnel network,
// giving up at the deadline, and returns the caller's end of the bridge.
// Blocks the calling thread, which must not be the network thread.
Result<NativeSocket> dialBridged(
    const std::string& address,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace orvo
