/*
 * Runs an SSH login on a worker thread after the login prompt is confirmed. The worker connects,
 * opens a session, and then starts a detached thread for the terminal. cancel() and the worker
 * share a flag under a mutex. Because the terminal thread is started while that mutex is held, a
 * cancel either comes before the start and refuses the login, or comes after it and changes
 * nothing.
 */
#include "shell/shell_mode.h"

#include <mutex>
#include <thread>
#include <utility>

#include "shell/ssh_client.h"
#include "shell/terminal.h"

namespace orvo {
namespace {

// What the worker and cancel() share: whether the terminal may still start.
struct LoginState {
    std::mutex mutex;
    bool cancelled = false;
};

// Destroying this object joins the worker, so the last owner blocks until the sign-in ends.
class WorkerLogin final : public PendingLogin {
public:
    WorkerLogin(Config config, SshLogin login, LoginEnded ended, TerminalEnded terminalEnded)
        : state_(std::make_shared<LoginState>()) {
        // Everything the thread needs is captured by value, and the state through a shared
        // pointer, so nothing of the caller's is borrowed.
        worker_ = std::thread([state = state_, config = std::move(config), login = std::move(login),
                               ended = std::move(ended), terminalEnded = std::move(terminalEnded)]() mutable {
            // The result reaches ended on the worker thread, not on the caller's thread.
            ended(signIn(*state, config, std::move(login), std::move(terminalEnded)));
        });
    }
    ~WorkerLogin() override { wait(); }

    // This has no effect on a connection already in progress. The flag is only read after
    // connecting and opening the session.
    void cancel() override {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
    }
    void wait() override {
        if (worker_.joinable()) worker_.join();
    }

private:
    static Status signIn(LoginState& state, const Config& config, SshLogin login, TerminalEnded terminalEnded) {
        // connectSSH takes the password and wipes it once the attempt is over.
        if (auto connected = connectSSH(login.username, std::move(login.password), config); !connected) {
            return fail("SSH Error: " + connected.error().message);
        }
        auto session = newSSHSession();
        if (!session) return fail("Session Error: " + session.error().message);

        std::lock_guard lock(state.mutex);
        if (state.cancelled) return fail("Status: Login canceled");
        // The shell runs until the remote side ends it or the tunnel goes
        // away; nothing waits for it.
        std::thread([session = std::move(*session), terminalEnded = std::move(terminalEnded)]() mutable {
            showTerminal(std::move(session));
            if (terminalEnded) terminalEnded();
        }).detach();
        return {};
    }

    std::shared_ptr<LoginState> state_;
    std::thread worker_;
};

}  // namespace

Result<std::shared_ptr<PendingLogin>> startShellMode(const Config& config, const ShowSSHLogin& showSSHLogin,
                                                     LoginEnded ended, TerminalEnded terminalEnded) {
    // The prompt runs on the calling thread. Declining it returns before any thread is started.
    SshLogin login = showSSHLogin();
    if (!login.confirmed) return fail("Status: Login canceled");
    return std::make_shared<WorkerLogin>(config, std::move(login), std::move(ended), std::move(terminalEnded));
}

}  // namespace orvo
