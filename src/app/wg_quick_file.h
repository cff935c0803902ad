// The configuration files that WireGuard providers and administrators hand
// out (the wg-quick form): an [Interface] section with PrivateKey and
// Address, one or more [Peer] sections with PublicKey, Endpoint, AllowedIPs,
// often PresharedKey. Reading one fills the members of our record that the
// file sets and names whatever in it this program cannot honour.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/error.h"

namespace orvo {

struct WgQuickImport {
    Config config;                       // the record with the file's members in place
    std::vector<std::string> taken;      // one line per member taken; keys' secrets never shown
    std::vector<std::string> ignored;    // one line per setting not honoured
};

// Reads the file's text (UTF-8, an optional byte order mark, LF or CRLF line
// ends, '#' comments, keys without regard to case) into `current`: fills
// PrivateKey, PresharedKey, PeerPublicKey, Endpoint and TunnelIP (the first
// address of Address, its prefix length removed) and keeps ServerIP,
// ServerPort and Mode. A malformed file is an error that names its line;
// nothing of it is taken then.
Result<WgQuickImport> readWgQuickFile(std::string_view text, const Config& current);

}  // namespace orvo
