// The connect sequence: what one click on the connect button does. It brings
// the tunnel up, runs the continuation of the configured mode and reports the
// outcome on the view; or, when a tunnel is meant to be running, stops it.
// The shell mode's sign-in runs on after the click: the caption reads
// "Disconnect" meanwhile, so that a click ends it, and its outcome comes back
// through the view's post.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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
    std::function<Result<std::shared_ptr<PendingLogin>>(const Config&, const ShowSSHLogin&, LoginEnded)>
        runShellMode;
};

// The real tunnel session and modes; terminalEnded is passed to the shell
// mode and called when a remote shell ends.
TunnelActions tunnelActions(TerminalEnded terminalEnded = {});

class ConnectSequence {
public:
    ConnectSequence(ConnectView& view, TunnelActions actions);
    // Waits for sign-ins that still run; the tunnel is stopped by then, so
    // they end at once.
    ~ConnectSequence();
    ConnectSequence(const ConnectSequence&) = delete;
    ConnectSequence& operator=(const ConnectSequence&) = delete;

    // One click on the connect button. The mode is chosen by exact
    // comparison: "rdp", "browser", and every other text runs the shell mode.
    // Every path that leaves the caption "Connect" after a start has stopped
    // the tunnel.
    void click(const Config& config);

    // The shell mode's sign-in runs on.
    bool loginRunning() const { return login_ != nullptr; }

private:
    void continuationEnded(const Status& outcome);
    void loginEnded(std::uint64_t attempt, const Status& outcome);

    ConnectView& view_;
    TunnelActions actions_;
    std::uint64_t attempt_ = 0;  // the sign-in whose outcome still counts
    std::shared_ptr<PendingLogin> login_;
    std::vector<std::shared_ptr<PendingLogin>> ended_;  // cancelled, their workers may still run
};

// Whether a Connect on this record runs the shell mode, which asks for the
// login first.
bool asksForLogin(const Config& config);

}  // namespace orvo
