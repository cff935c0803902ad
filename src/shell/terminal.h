// The remote shell in the program's console: raw mode, a pseudo-terminal of
// the console's size, the session's streams joined to the process's standard
// streams, the size kept in step, and the console restored at the end.
#pragma once

#include <memory>

#include "shell/ssh_client.h"

namespace orvo {

// What a terminal session did, for its tests.
struct TerminalReport {
    int width = 0;   // the size the pseudo-terminal was requested with
    int height = 0;
    bool rawMode = false;  // raw mode was set (and restored at the end)
    int windowChanges = 0;
};

// Runs the session's remote shell until the session ends.
void showTerminal(std::shared_ptr<SshSession> session);

// showTerminal, with what it did.
TerminalReport runTerminal(const std::shared_ptr<SshSession>& session);

}  // namespace orvo
