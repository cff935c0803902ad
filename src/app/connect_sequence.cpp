#include "app/connect_sequence.h"

#include <utility>

#include "access/browser_mode.h"
#include "access/rdp_forward.h"
#include "tunnel/base64_hex.h"
#include "tunnel/public_key.h"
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

// A start's error text as the console shows it: the secrets of the record
// never appear in it, in the form typed nor as the engine's hex.
std::string withoutSecrets(std::string text, const Config& config) {
    auto hide = [&text](std::string_view secret) {
        if (secret.size() < 4) return;
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
            text.replace(at, secret.size(), "(hidden)");
        }
    };
    for (const std::string* secret : {&config.PrivateKey, &config.PresharedKey}) {
        hide(*secret);
        if (auto hex = base64ToHex(*secret)) hide(hex->view());
    }
    return text;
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

    // What the user hands to the peer's administrator; a key that does not
    // decode is reported by the start below.
    if (auto publicKey = publicKeyOf(config.PrivateKey)) view.showConsoleLine("Public key: " + *publicKey);

    if (auto started = actions.startTunnel(config); !started) {
        // What a failed start left behind is cleared; the status label keeps
        // its one text and the console gets the reason.
        actions.stopTunnel();
        view.showConsoleLine("Connect failed: " + withoutSecrets(started.error().message, config));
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
