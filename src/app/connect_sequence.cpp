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
            [terminalEnded = std::move(terminalEnded)](const Config& config, const ShowSSHLogin& login,
                                                        LoginEnded ended) {
                return startShellMode(config, login, std::move(ended), terminalEnded);
            },
    };
}

bool asksForLogin(const Config& config) { return config.Mode != "rdp" && config.Mode != "browser"; }

namespace {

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

ConnectSequence::ConnectSequence(ConnectView& view, TunnelActions actions)
    : view_(view), actions_(std::move(actions)) {}

ConnectSequence::~ConnectSequence() {
    for (auto& login : ended_) login->wait();
    if (login_) login_->wait();
}

void ConnectSequence::click(const Config& config) {
    if (view_.connectCaption() != kConnectCaption) {
        // A sign-in that runs on is ended by the stop; what it reports later
        // no longer counts.
        if (login_) {
            login_->cancel();
            ended_.push_back(std::move(login_));
        }
        ++attempt_;
        actions_.stopTunnel();
        view_.setStatusText("Status: Disconnected");
        view_.setStatusColour(StatusColour::Red);
        view_.setConnectCaption(kConnectCaption);
        return;
    }

    // What the user hands to the peer's administrator; a key that does not
    // decode is reported by the start below.
    if (auto publicKey = publicKeyOf(config.PrivateKey)) view_.showConsoleLine("Public key: " + *publicKey);

    if (auto started = actions_.startTunnel(config); !started) {
        // What a failed start left behind is cleared; the status label keeps
        // its one text and the console gets the reason.
        actions_.stopTunnel();
        view_.showConsoleLine("Connect failed: " + withoutSecrets(started.error().message, config));
        view_.setStatusText("Status: Connection Failed");
        view_.setStatusColour(StatusColour::Red);
        return;
    }
    view_.setStatusText("Status: Connected");

    if (config.Mode == "rdp") return continuationEnded(actions_.runRemoteDesktopMode(config));
    if (config.Mode == "browser") return continuationEnded(actions_.runBrowserMode());

    const std::uint64_t attempt = ++attempt_;
    auto login = actions_.runShellMode(
        config, [this] { return view_.showSSHLogin(); },
        [this, attempt](Status outcome) {
            view_.post([this, attempt, outcome = std::move(outcome)] { loginEnded(attempt, outcome); });
        });
    if (!login) return continuationEnded(std::unexpected(login.error()));
    login_ = std::move(*login);
    view_.setConnectCaption(kDisconnectCaption);
}

void ConnectSequence::loginEnded(std::uint64_t attempt, const Status& outcome) {
    if (attempt != attempt_ || !login_) return;
    // The worker has reported; it ends right after.
    login_.reset();
    continuationEnded(outcome);
}

void ConnectSequence::continuationEnded(const Status& outcome) {
    if (!outcome) {
        view_.setStatusText(outcome.error().message);
        actions_.stopTunnel();
        view_.setConnectCaption(kConnectCaption);
        return;
    }
    view_.setStatusColour(StatusColour::Green);
    view_.setConnectCaption(kDisconnectCaption);
}

}  // namespace orvo
