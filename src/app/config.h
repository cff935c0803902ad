// The configuration record and its file "config.json".
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orvo {

struct Config {
    std::string PrivateKey;     // this side's WireGuard private key, base64
    std::string PeerPublicKey;  // the peer's WireGuard public key, base64
    std::string Endpoint;       // the peer's UDP endpoint, address:port
    std::string TunnelIP;       // this side's address inside the tunnel
    std::string ServerIP;       // the host behind the peer for "ssh" and "rdp"
    std::string ServerPort;     // that host's TCP port, decimal text
    std::string Mode;           // "ssh", "browser" or "rdp"

    bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kConfigFileName = "config.json";

// The written form: the seven members in record order, compact, every member
// present, with <, > and & escaped and invalid UTF-8 replaced.
std::string encodeConfig(const Config& config);

// The read form: any JSON object; members matched by key exactly or else
// without regard to case; unknown members ignored; a later duplicate wins;
// null leaves a field as it is. Anything else (not JSON, not an object, a
// member of ours that is not a string or null) is an error.
Result<Config> decodeConfig(std::string_view json);

// Reads and decodes the configuration file.
Result<Config> loadConfig(const std::string& path = std::string(kConfigFileName));

// Encodes and writes the configuration file, owner-only, replacing the old
// file in one step.
Status saveConfig(const Config& config, const std::string& path = std::string(kConfigFileName));

}  // namespace orvo
