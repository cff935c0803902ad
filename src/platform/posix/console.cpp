/*
 * Implements the console for POSIX on descriptor 0: the size through TIOCGWINSZ, raw mode through
 * termios, and a reader thread that polls standard input together with the read end of a pipe. The
 * destructor writes one byte into that pipe, which wakes the poll so the thread returns; it then
 * joins the thread and closes both ends.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace orvo {

struct SavedTerminalMode {
    termios attributes;
};

void SavedTerminalModeDeleter::operator()(SavedTerminalMode* mode) const { delete mode; }

std::optional<TerminalSize> readTerminalSize() {
    winsize size{};
    // A tty that reports zero columns or rows counts as having no size.
    if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return std::nullopt;
    return TerminalSize{size.ws_col, size.ws_row};
}

// The input side of cfmakeraw: no line editing, echo or signal keys, bytes
// as they are. Output processing stays as it was: the terminal behind the tty
// interprets escape sequences already.
SavedMode enterRawMode() {
    termios old{};
    if (::tcgetattr(STDIN_FILENO, &old) != 0) return nullptr;
    termios raw = old;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    // A read blocks until at least one byte is there, with no timer.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return nullptr;
    // The mode from before raw mode is kept, for restoreTerminalMode to write back.
    return SavedMode(new SavedTerminalMode{old});
}

void restoreTerminalMode(const SavedTerminalMode& mode) { ::tcsetattr(STDIN_FILENO, TCSANOW, &mode.attributes); }

struct TerminalInput::State {
    int wake[2] = {-1, -1};
    std::thread reader;
};

TerminalInput::TerminalInput(Send send, std::function<void()> endOfInput) : state_(std::make_unique<State>()) {
    // Without the pipe no thread starts, so nothing is read and endOfInput is never called; the -1
    // values tell the destructor there is nothing to signal.
    if (::pipe2(state_->wake, O_CLOEXEC) != 0) {
        state_->wake[0] = state_->wake[1] = -1;
        return;
    }
    const int wake = state_->wake[0];
    state_->reader = std::thread([wake, send = std::move(send), endOfInput = std::move(endOfInput)] {
        char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The wake end is checked first, so a stop request wins even while input is waiting.
            if (fds[1].revents != 0) return;  // asked to stop
            if (fds[0].revents == 0) continue;
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // Zero bytes is end of input; any other read error also ends the reader through
            // endOfInput.
            if (n <= 0) {
                endOfInput();
                return;
            }
            send(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
    });
}

TerminalInput::~TerminalInput() {
    if (state_->wake[1] >= 0) {
        const char stop = 0;
        // Retried only when interrupted by a signal; one byte is enough to wake the poll.
        while (::write(state_->wake[1], &stop, 1) < 0 && errno == EINTR) {
        }
    }
    if (state_->reader.joinable()) state_->reader.join();
    for (int fd : state_->wake) {
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace orvo
