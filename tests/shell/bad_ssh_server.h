// A bad SSH server (bad_ssh_server.py) on the bed's site, for one connection.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tunnel/bed_config.h"

namespace orvo::test {

// Starts the server in mode on the site's tunnel address for at most
// lifetime; returns when it listens.
inline bool startBadServer(const Bed& bed, int port, const std::string& mode,
                           std::chrono::seconds lifetime = std::chrono::seconds(30)) {
    const std::string ns = bed.text("namespace");
    const std::string site = bed.text("site_tunnel_ip");
    const std::string command = "ip netns exec " + ns + " timeout " + std::to_string(lifetime.count()) +
                                " /usr/bin/python3 " + ORVO_BAD_SSH_SERVER + " " + site + " " + std::to_string(port) +
                                " " + mode + " >/dev/null 2>&1 &";
    if (std::system(command.c_str()) != 0) return false;
    const std::string ready =
        "ip netns exec " + ns + " ss -Hlnt 2>/dev/null | grep -qF '" + site + ":" + std::to_string(port) + " '";
    for (int i = 0; i < 100; ++i) {
        if (std::system(ready.c_str()) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace orvo::test
