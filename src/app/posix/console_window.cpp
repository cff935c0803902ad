// The console front end of the POSIX build: the connect sequence runs at
// once, its status lines are printed, and the program stays connected until
// the user leaves (Ctrl+C, SIGTERM, a closed terminal, or the end of
// standard input while no remote shell reads it) or the remote shell ends.
// Leaving disconnects through the connect sequence and saves through
// gracefulExit, like the window's Disconnect and Exit buttons.
#include "app/main_window.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "app/connect_sequence.h"
#include "app/posix/console_view.h"
#include "app/posix/event_pipe.h"
#include "app/posix/leave_signals.h"
#include "app/posix/terminal_login.h"

namespace orvo {
namespace {

// How long the way out waits for a remote shell to end after the
// disconnect, so that it can put the terminal back into its old mode.
constexpr int shellEndWaitMs = 5000;

enum class Leave { Signal, ShellEnded, EndOfInput, Posted };

// Waits for a reason to leave, or for a task posted to the view (the end of
// a sign-in). Standard input is watched only while no remote shell reads it
// and no sign-in runs; what is typed meanwhile is read and dropped.
Leave waitForLeave(const LeaveSignals& signals, const EventPipe& shellEnded, const ConsoleView& view,
                   bool watchInput) {
    for (;;) {
        pollfd fds[4] = {{signals.fd(), POLLIN, 0},
                         {shellEnded.readFd(), POLLIN, 0},
                         {view.postedFd(), POLLIN, 0},
                         {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, watchInput ? 4 : 3, -1) < 0) {
            if (errno == EINTR) continue;
            return Leave::Signal;
        }
        if (fds[0].revents != 0) return Leave::Signal;
        if (fds[1].revents != 0) {
            shellEnded.drain();
            return Leave::ShellEnded;
        }
        if (fds[2].revents != 0) return Leave::Posted;
        if (!watchInput || fds[3].revents == 0) continue;
        // POLLNVAL (no standard input at all) and POLLHUP end it as well.
        if ((fds[3].revents & POLLNVAL) != 0) return Leave::EndOfInput;
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0) return Leave::EndOfInput;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return Leave::EndOfInput;
    }
}

}  // namespace

void showMainWindow(AppRecord& record) {
    LeaveSignals signals;
    // Shared with the terminal's task, which may call it after this returns.
    auto shellEnded = std::make_shared<EventPipe>();
    const TunnelActions actions = tunnelActions([shellEnded] { shellEnded->notify(); });
    ConsoleView view(::isatty(STDOUT_FILENO) == 1, [&signals] { return readTerminalLogin(signals.fd()); });

    ConnectSequence sequence(view, actions);

    sequence.click(record.config);
    // A sign-in runs on until its outcome is posted; Ctrl+C meanwhile ends it.
    Leave leave = Leave::Posted;
    while (sequence.loginRunning() && leave == Leave::Posted) {
        view.showStatus();
        leave = waitForLeave(signals, *shellEnded, view, false);
        if (leave == Leave::Posted) view.runPosted();
    }
    view.showStatus();
    const bool connected = view.connectCaption() != kConnectCaption;
    bool shellRunning = connected && view.loginConfirmed() && leave == Leave::Posted;

    while (leave == Leave::Posted) {
        leave = waitForLeave(signals, *shellEnded, view, !shellRunning);
        if (leave == Leave::Posted) view.runPosted();
    }
    if (leave == Leave::ShellEnded) shellRunning = false;

    if (view.connectCaption() != kConnectCaption) {
        sequence.click(record.config);
        view.showStatus();
    }
    if (shellRunning) shellEnded->wait(shellEndWaitMs);
    gracefulExit(record);
}

}  // namespace orvo
