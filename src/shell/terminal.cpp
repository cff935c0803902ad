#include "shell/terminal.h"

#include <libssh/libssh.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/console.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;

constexpr auto sizePoll = 500ms;
constexpr TerminalSize fallbackSize{80, 24};
constexpr const char* terminalType = "xterm-256color";

// ECHO 1, ICANON 0, ISIG 1, input and output speed 38400, then TTY_OP_END.
constexpr std::array<unsigned char, 26> terminalModes = {
    53,  0, 0, 0,    1,     //
    51,  0, 0, 0,    0,     //
    50,  0, 0, 0,    1,     //
    128, 0, 0, 0x96, 0x00,  //
    129, 0, 0, 0x96, 0x00,  //
    0,
};

// Polls the console size and sends a window change when it differs from the
// last one; ends with its session.
class SizeWatcher {
public:
    SizeWatcher(SshSession& session, TerminalSize initial) : session_(session), last_(initial) {
        thread_ = std::thread([this] { run(); });
    }
    ~SizeWatcher() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    int changes() const { return changes_; }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, sizePoll, [this] { return stopped_; })) {
            lock.unlock();
            if (auto size = readTerminalSize(); size && !(*size == last_)) {
                last_ = *size;
                std::lock_guard ssh(session_.client().lock());
                ssh_channel_change_pty_size(session_.channel(), size->width, size->height);
                ++changes_;
            }
            lock.lock();
        }
    }

    SshSession& session_;
    TerminalSize last_;
    std::atomic<int> changes_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;
};

// Waits until the client's socket has something to read, at most a moment
// (the library may also hold data already read; the caller looks again).
void waitReadable(ssh_session session) {
    const socket_t fd = ssh_get_fd(session);
    if (fd == SSH_INVALID_SOCKET) {
        std::this_thread::sleep_for(20ms);
        return;
    }
#ifdef _WIN32
    WSAPOLLFD entry{};
    entry.fd = fd;
    entry.events = POLLRDNORM;
    WSAPoll(&entry, 1, 50);
#else
    pollfd entry{fd, POLLIN, 0};
    poll(&entry, 1, 50);
#endif
}

// Copies the channel's output and error output to the standard streams until
// the channel ends or fails.
void copyOutput(SshSession& session) {
    TerminalOutput out(false);
    TerminalOutput err(true);
    std::array<char, 16384> buffer;
    for (;;) {
        int n = 0;
        int e = 0;
        std::string output;
        std::string errors;
        {
            std::lock_guard lock(session.client().lock());
            n = ssh_channel_read_nonblocking(session.channel(), buffer.data(), buffer.size(), 0);
            if (n > 0) output.assign(buffer.data(), static_cast<std::size_t>(n));
            e = ssh_channel_read_nonblocking(session.channel(), buffer.data(), buffer.size(), 1);
            if (e > 0) errors.assign(buffer.data(), static_cast<std::size_t>(e));
        }
        if (!output.empty()) out.write(output);
        if (!errors.empty()) err.write(errors);
        if (n > 0 || e > 0) continue;
        if (n < 0) return;  // end of the channel (SSH_EOF) or an error
        waitReadable(session.client().handle());
    }
}

}  // namespace

TerminalReport runTerminal(const std::shared_ptr<SshSession>& session) {
    TerminalReport report;
    const TerminalSize size = readTerminalSize().value_or(fallbackSize);
    report.width = size.width;
    report.height = size.height;
    SavedMode saved = enterRawMode();
    report.rawMode = saved != nullptr;

    ssh_channel channel = session->channel();
    bool started = false;
    {
        std::lock_guard lock(session->client().lock());
        ssh_channel_request_pty_size_modes(channel, terminalType, size.width, size.height, terminalModes.data(),
                                           terminalModes.size());
        started = ssh_channel_request_shell(channel) == SSH_OK;
    }
    // Without a shell there is nothing to wait for.
    if (started) {
        SizeWatcher watcher(*session, size);
        TerminalInput input(
            [&session](std::string_view bytes) {
                std::lock_guard lock(session->client().lock());
                ssh_channel_write(session->channel(), bytes.data(), static_cast<std::uint32_t>(bytes.size()));
            },
            [&session] {
                std::lock_guard lock(session->client().lock());
                ssh_channel_send_eof(session->channel());
            });
        copyOutput(*session);
        report.windowChanges = watcher.changes();
    }
    if (saved) restoreTerminalMode(*saved);
    return report;
}

void showTerminal(std::shared_ptr<SshSession> session) { runTerminal(session); }

}  // namespace orvo
