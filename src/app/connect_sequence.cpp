#include "app/connect_sequence.h"

#include <utility>

#include "access/browser_mode.h"
#include "access/rdp_forward.h"
#include "tunnel/session.h"

namespace orvo {

TunnelActions tunnelActions(TerminalEnded terminalEnded) {
    return TunnelActions{
        .startTunnel = [](const Config& config) { return startTunnel(config); },
        .stopTunnel = [] { stopTunnel(); },
        .runBrowserMode = [] { return runBrowserMode(); },
        .runRemoteDesktopMode = [](const Config& config) { return runRemoteDesktopMode(config); },
        .runShellMode =
            [terminalEnded = std::move(terminalEnded)](const Config& config, const ShowSSHLogin& login) {
                return runShellMode(config, login, terminalEnded);
            },
    };
}

bool asksForLogin(const Config& config) { return config.Mode != "rdp" && config.Mode != "browser"; }

namespace {

Status runModeContinuation(ConnectView& view, const Config& config, const TunnelActions& actions) {
    if (config.Mode == "rdp") return actions.runRemoteDesktopMode(config);
    if (config.Mode == "browser") return actions.runBrowserMode();
    return actions.runShellMode(config, [&view] { return view.showSSHLogin(); });
}

}  // namespace

void runConnectSequence(ConnectView& view, const Config& config, const TunnelActions& actions) {
    if (view.connectCaption() != kConnectCaption) {
        actions.stopTunnel();
        view.setStatusText("Status: Disconnected");
        view.setStatusColour(StatusColour::Red);
        view.setConnectCaption(kConnectCaption);
        return;
    }

    if (auto started = actions.startTunnel(config); !started) {
        // What a failed start left behind is cleared; its text is not shown.
        actions.stopTunnel();
        view.setStatusText("Status: Connection Failed");
        view.setStatusColour(StatusColour::Red);
        return;
    }
    view.setStatusText("Status: Connected");

    if (auto continued = runModeContinuation(view, config, actions); !continued) {
        view.setStatusText(continued.error().message);
        actions.stopTunnel();
        view.setConnectCaption(kConnectCaption);
        return;
    }
    view.setStatusColour(StatusColour::Green);
    view.setConnectCaption(kDisconnectCaption);
}

}  // namespace orvo
