// The SSH host key store: per user and persistent, in OpenSSH known_hosts
// format ("host type base64-key" per line) in a file of our own, keyed by the
// server address exactly as configured. The first key a server presents is
// recorded; later logins accept only that key.
#pragma once

#include <string>

#include "core/error.h"

namespace orvo {

struct HostKey {
    std::string type;  // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
    std::string data;  // the public key blob, base64
};

// Where the store lives: our file in the user's folder (or the one set with
// setHostKeyStorePath).
Result<std::string> hostKeyStorePath();

// Points the store at another file (tests); an empty path restores the
// per-user file.
void setHostKeyStorePath(std::string path);

// No entry for server: records the key and accepts. An equal entry (type and
// key data): accepts. A different entry: refuses with "host key of SERVER has
// changed" and leaves the store as it is.
Status checkHostKey(const std::string& server, const HostKey& presented);

}  // namespace orvo
