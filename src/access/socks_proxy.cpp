/*
 * Starts the loopback listener with handleSOCKS as its connection handler, and announces the port
 * only once listening succeeded.
 */
#include "access/socks_proxy.h"

#include <string>

#include "access/local_listener.h"
#include "access/socks_handler.h"
#include "platform/output.h"

namespace orvo {

Status startSOCKSProxy(std::string_view port) {
    if (auto started = startLocalListener(port, handleSOCKS); !started) return started;
    printLine("SOCKS5 Proxy runs on 127.0.0.1:" + std::string(port));
    return {};
}

}  // namespace orvo
