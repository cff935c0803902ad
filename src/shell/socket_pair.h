// A connected pair of local stream sockets: the SSH library works on one end
// while the other is relayed to a tunnel connection. POSIX uses socketpair;
// Windows has none that the SSH library can poll, so it uses a loopback TCP
// pair whose accepted end is verified to be our own connecting socket.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace orvo {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
inline constexpr NativeSocket invalidSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket invalidSocket = -1;
#endif

struct SocketPair {
    NativeSocket first = invalidSocket;
    NativeSocket second = invalidSocket;
};

Result<SocketPair> createSocketPair();

// The address family of the pair's sockets (AF_UNIX or AF_INET).
int socketPairFamily();

void closeSocket(NativeSocket socket);

}  // namespace orvo
