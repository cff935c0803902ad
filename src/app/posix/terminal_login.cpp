#include "app/posix/terminal_login.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "core/secret.h"
#include "platform/output.h"

namespace orvo {
namespace {

// Longer answers are cut here; the rest of the line is read and dropped.
constexpr std::size_t maxAnswer = 4096;

enum class Next { Byte, End, Cancelled };

Next readByte(int cancelFd, char& byte) {
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {cancelFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return Next::End;
        }
        if (fds[1].revents != 0) return Next::Cancelled;
        if (fds[0].revents == 0) continue;
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n == 1) return Next::Byte;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return Next::End;
    }
}

// One line into a buffer that wipes itself; none when the input ended
// before any byte of it, or the prompt was cancelled.
std::optional<SecretString> readAnswer(int cancelFd) {
    SecretString buffer(maxAnswer, '\0');
    std::size_t length = 0;
    bool any = false;
    for (;;) {
        char byte = 0;
        const Next next = readByte(cancelFd, byte);
        if (next == Next::Cancelled) return std::nullopt;
        if (next == Next::End) {
            if (!any) return std::nullopt;
            break;
        }
        any = true;
        if (byte == '\n') break;
        if (length < maxAnswer) buffer.data()[length++] = byte;
        wipeMemory(&byte, 1);
    }
    if (length > 0 && buffer.data()[length - 1] == '\r') --length;
    return SecretString(std::string_view(buffer.data(), length));
}

// Turns the terminal's echo off while it lives (and puts it back); nothing
// when standard input is not a terminal.
class EchoOff {
public:
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &old_) != 0) return;
        termios quiet = old_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &old_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    termios old_{};
    bool active_ = false;
};

}  // namespace

SshLogin readTerminalLogin(int cancelFd) {
    // A terminal echoes the answer and its line end; other input shows
    // nothing, so the line is ended here.
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    writeOut("Username: ");
    auto username = readAnswer(cancelFd);
    if (!terminal || !username) writeOut("\n");
    if (!username) return {};

    writeOut("Password: ");
    std::optional<SecretString> password;
    {
        EchoOff quiet;
        password = readAnswer(cancelFd);
    }
    // Not echoed: neither the password nor the Enter key that ended it.
    writeOut("\n");
    if (!password) return {};
    return SshLogin{.username = std::string(username->view()), .password = std::move(*password), .confirmed = true};
}

}  // namespace orvo
