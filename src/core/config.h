// The configuration record: the seven texts that the session and the modes
// take by value, and an optional eighth, the preshared key. Its file form
// ("config.json") lives with the front end.
#pragma once

#include <string>

namespace orvo {

struct Config {
    std::string PrivateKey;     // this side's WireGuard private key, base64
    std::string PeerPublicKey;  // the peer's WireGuard public key, base64
    std::string Endpoint;       // the peer's UDP endpoint, address:port
    std::string TunnelIP;       // this side's address inside the tunnel
    std::string ServerIP;       // the host behind the peer for "ssh" and "rdp"
    std::string ServerPort;     // that host's TCP port, decimal text
    std::string Mode;           // "ssh", "browser" or "rdp"
    std::string PresharedKey;   // the peer's preshared key, base64; empty for none

    bool operator==(const Config&) const = default;
};

}  // namespace orvo
