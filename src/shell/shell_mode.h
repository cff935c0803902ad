// The mode "ssh" (and every mode that is not "browser" or "rdp") after the
// tunnel is up: ask for a login, sign in through the tunnel, open a session
// and run its shell in the console on a task of its own.
#pragma once

#include <functional>
#include <string>

#include "core/config.h"
#include "core/error.h"
#include "core/secret.h"

namespace orvo {

// What the login prompt returned. Not confirmed means the prompt was closed
// without pressing Login; the texts are then empty.
struct SshLogin {
    std::string username;
    SecretString password;
    bool confirmed = false;
};

// The front end's login prompt (a dialog on Windows, the terminal elsewhere).
using ShowSSHLogin = std::function<SshLogin()>;

// Called on the terminal's task once the remote shell has ended.
using TerminalEnded = std::function<void()>;

// Fails with the status text as the error's message: "Status: Login
// canceled", "SSH Error: " or "Session Error: " and the error's text. On
// success the terminal is running and the call returns at once; the password
// is wiped before it returns.
Status runShellMode(const Config& config, const ShowSSHLogin& showSSHLogin,
                    TerminalEnded terminalEnded = {});

}  // namespace orvo
