// The connect sequence: what one click on the connect button does. It brings
// the tunnel up, runs the continuation of the configured mode and reports the
// outcome on the view; or, when a tunnel is meant to be running, stops it.
#pragma once

#include <functional>

#include "app/connect_view.h"
#include "core/config.h"
#include "core/error.h"
#include "shell/shell_mode.h"

namespace orvo {

// The tunnel and the three mode continuations. A continuation's failure
// carries its status text as the error's message.
struct TunnelActions {
    std::function<Status(const Config&)> startTunnel;
    std::function<void()> stopTunnel;
    std::function<Status()> runBrowserMode;
    std::function<Status(const Config&)> runRemoteDesktopMode;
    std::function<Status(const Config&, const ShowSSHLogin&)> runShellMode;
};

// The real tunnel session and modes; terminalEnded is passed to the shell
// mode and called when a remote shell ends.
TunnelActions tunnelActions(TerminalEnded terminalEnded = {});

// One click on the connect button. The mode is chosen by exact comparison:
// "rdp", "browser", and every other text runs the shell mode. Every path that
// leaves the caption "Connect" after a start has stopped the tunnel.
void runConnectSequence(ConnectView& view, const Config& config, const TunnelActions& actions);

// Whether a Connect on this record runs the shell mode, which asks for the
// login first.
bool asksForLogin(const Config& config);

}  // namespace orvo
