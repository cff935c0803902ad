#include "shell/shell_mode.h"

#include <memory>
#include <thread>
#include <utility>

#include "shell/ssh_client.h"
#include "shell/terminal.h"

namespace orvo {

Status runShellMode(const Config& config, const ShowSSHLogin& showSSHLogin,
                    TerminalEnded terminalEnded) {
    SshLogin login = showSSHLogin();
    if (!login.confirmed) return fail("Status: Login canceled");

    // connectSSH takes the password and wipes it once the attempt is over.
    if (auto connected = connectSSH(login.username, std::move(login.password), config); !connected) {
        return fail("SSH Error: " + connected.error().message);
    }
    auto session = newSSHSession();
    if (!session) return fail("Session Error: " + session.error().message);

    // The shell runs until the remote side ends it or the tunnel goes away;
    // nothing waits for it.
    std::thread([session = std::move(*session), terminalEnded = std::move(terminalEnded)]() mutable {
        showTerminal(std::move(session));
        if (terminalEnded) terminalEnded();
    }).detach();
    return {};
}

}  // namespace orvo
