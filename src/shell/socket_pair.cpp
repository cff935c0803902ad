/*
 * Creates a connected pair of local stream sockets and closes single ends. POSIX gets both ends
 * from one socketpair call; Windows binds a loopback TCP listener to a system-chosen port,
 * connects a second socket to it and keeps only the accepted peer that matches that socket's own
 * address. Each Windows socket is owned by a Closer until release hands it to the result, so every
 * early return closes what was opened. Winsock is started once per process before the first pair.
 */
#include "shell/socket_pair.h"

#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mutex>
#else
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#endif

namespace orvo {

#ifdef _WIN32

namespace {

std::string socketErrorText(const char* what) {
    // WSAGetLastError is read here, so this must be called straight after the failing call, e.g.
    // "socket pair: bind failed (error N)".
    return std::string("socket pair: ") + what + " failed (error " + std::to_string(WSAGetLastError()) + ")";
}

// All three fields stay in network byte order on both sides, so they compare without conversion.
bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// call_once runs WSAStartup at most once; a failed start is remembered, and every later call fails
// without trying again.
bool startWinsock() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

struct Closer {
    SOCKET s = INVALID_SOCKET;
    ~Closer() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
    // Leaves INVALID_SOCKET behind, so the destructor no longer closes the handed-out socket.
    SOCKET release() {
        SOCKET r = s;
        s = INVALID_SOCKET;
        return r;
    }
};

}  // namespace

Result<SocketPair> createSocketPair() {
    if (!startWinsock()) return fail("socket pair: Winsock did not start");
    Closer listener{socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    if (listener.s == INVALID_SOCKET) return fail(socketErrorText("socket"));
    BOOL exclusive = TRUE;
    setsockopt(listener.s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname below writes the chosen port back into address
    // for connect.
    address.sin_port = 0;
    if (bind(listener.s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(socketErrorText("bind"));
    }
    if (listen(listener.s, 4) != 0) return fail(socketErrorText("listen"));
    int length = sizeof address;
    if (getsockname(listener.s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return fail(socketErrorText("getsockname"));
    }
    Closer connecting{socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    if (connecting.s == INVALID_SOCKET) return fail(socketErrorText("socket"));
    if (connect(connecting.s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(socketErrorText("connect"));
    }
    sockaddr_in ours{};
    length = sizeof ours;
    if (getsockname(connecting.s, reinterpret_cast<sockaddr*>(&ours), &length) != 0) {
        return fail(socketErrorText("getsockname"));
    }
    // Another local program may connect to the listener in the moment it is
    // open: only the peer whose address and port are our connecting socket's
    // is taken (on loopback that pair names one socket). A wait bounds each
    // accept, so a stranger's connection cannot leave us waiting for ours.
    for (int attempt = 0; attempt < 8; ++attempt) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener.s, &readable);
        timeval wait{5, 0};
        // Both a timeout (0) and an error (-1) end the loop, so one call waits at most 8 × 5
        // seconds.
        if (select(0, &readable, nullptr, nullptr, &wait) != 1) break;
        sockaddr_in peer{};
        length = sizeof peer;
        Closer accepted{accept(listener.s, reinterpret_cast<sockaddr*>(&peer), &length)};
        if (accepted.s == INVALID_SOCKET) return fail(socketErrorText("accept"));
        // The stranger's socket is closed by its Closer when continue leaves the scope.
        if (!sameAddress(peer, ours)) continue;
        BOOL noDelay = TRUE;
        // Turns off Nagle's delay on both ends, so small writes such as keystrokes go out at once.
        setsockopt(accepted.s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
        setsockopt(connecting.s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
        SocketPair pair;
        pair.first = connecting.release();
        pair.second = accepted.release();
        return pair;
    }
    return fail("socket pair: our own connection was not accepted");
}

int socketPairFamily() { return AF_INET; }

void closeSocket(NativeSocket socket) {
    if (socket != invalidSocket) closesocket(static_cast<SOCKET>(socket));
}

#else

Result<SocketPair> createSocketPair() {
    int fds[2];
    // SOCK_CLOEXEC keeps both ends out of programs started through exec.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return fail(std::string("socketpair: ") + std::strerror(errno));
    }
    return SocketPair{fds[0], fds[1]};
}

int socketPairFamily() { return AF_UNIX; }

void closeSocket(NativeSocket socket) {
    // Negative values, invalidSocket among them, are skipped.
    if (socket >= 0) ::close(socket);
}

#endif

}  // namespace orvo
