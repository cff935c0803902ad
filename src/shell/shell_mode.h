// The mode "ssh" (and every mode that is not "browser" or "rdp") after the
// tunnel is up: ask for a login, sign in through the tunnel, open a session
// and run its shell in the console on a task of its own. The sign-in runs on
// a worker thread, so that the front end's thread stays free for Disconnect
// and Exit while a server takes its time.
#pragma once

#include <functional>
#include <memory>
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

// The outcome of a sign-in, called once on its worker's thread: success once
// the terminal runs, or the status text as the error's message ("SSH Error: "
// or "Session Error: " and the error's text).
using LoginEnded = std::function<void(Status)>;

// A sign-in that runs on its worker.
class PendingLogin {
public:
    virtual ~PendingLogin() = default;
    // From then on a sign-in that succeeds starts no terminal (its session
    // is closed); the outcome is still reported. What ends the sign-in
    // itself is the tunnel stop that follows, which closes its connection.
    virtual void cancel() = 0;
    // Waits until the worker has reported and ended.
    virtual void wait() = 0;
};

// Asks for the login on the calling thread; closed without Login it fails
// with "Status: Login canceled". Otherwise the sign-in starts on a worker and
// the call returns at once; the password is wiped when the attempt is over.
Result<std::shared_ptr<PendingLogin>> startShellMode(const Config& config, const ShowSSHLogin& showSSHLogin,
                                                     LoginEnded ended, TerminalEnded terminalEnded = {});

}  // namespace orvo
