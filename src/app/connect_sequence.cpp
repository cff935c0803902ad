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
            [terminalEnded = std::move(terminalEnded)](const Config& config, const ShowSSHLogin& login,
                                                        LoginEnded ended) {
                return startShellMode(config, login, std::move(ended), terminalEnded);
            },
    };
}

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

    if (auto started = actions_.startTunnel(config); !started) {
        // What a failed start left behind is cleared; its text is not shown.
        actions_.stopTunnel();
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
