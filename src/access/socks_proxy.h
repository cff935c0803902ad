// The local SOCKS proxy (versions 4 and 5 on one port, loopback only): every
// request is treated as a connect, dialled through the tunnel network and
// relayed both ways. No authentication is asked for.
#pragma once

#include <string_view>

#include "core/error.h"

namespace orvo {

// Listens on 127.0.0.1:port, attaches the listener to the session, starts the
// accept loop and prints "SOCKS5 Proxy runs on 127.0.0.1:" and the port.
// Fails with the listening error.
Status startSOCKSProxy(std::string_view port);

}  // namespace orvo
