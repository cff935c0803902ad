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
#include <cstdint>
#include <mutex>
#include <string_view>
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

// Waits until the client's socket has something to read, or room for what
// the library still holds to send, at most a moment (the library may also
// hold data already read; the caller looks again).
void waitForSocket(ssh_session session, bool sendPending) {
    const socket_t fd = ssh_get_fd(session);
    if (fd == SSH_INVALID_SOCKET) {
        std::this_thread::sleep_for(20ms);
        return;
    }
#ifdef _WIN32
    WSAPOLLFD entry{};
    entry.fd = fd;
    entry.events = static_cast<SHORT>(POLLRDNORM | (sendPending ? POLLWRNORM : 0));
    WSAPoll(&entry, 1, 50);
#else
    pollfd entry{fd, static_cast<short>(POLLIN | (sendPending ? POLLOUT : 0)), 0};
    poll(&entry, 1, 50);
#endif
}

// Sends what was typed to the channel. The server's window for our input
// opens only as its side reads what we sent, and that side (the remote
// program on its pty) may itself wait until we read its output; the output
// reader needs the client's lock for that. So a write never waits for the
// window under the lock: it sends what the window takes, in the library's
// non-blocking mode (as its own non-blocking read does), and waits for the
// output reader's next round without the lock before it tries again.
class ChannelWriter {
public:
    explicit ChannelWriter(SshSession& session) : session_(session) {}

    // Returns once all of bytes went out, or the channel failed, or end().
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            std::uint64_t seen = 0;
            {
                std::lock_guard lock(mutex_);
                if (ended_) return;
                seen = rounds_;
            }
            const int sent = nonBlocking([&](ssh_channel channel) {
                return ssh_channel_write(channel, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
            });
            if (sent < 0) return;  // the channel is closed or failed
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            if (sent > 0) continue;
            // The window is shut (or a key exchange runs): wait for the
            // output reader to have handled what the server sent since.
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, 50ms, [&] { return ended_ || rounds_ != seen; });
        }
    }

    void sendEof() {
        nonBlocking([](ssh_channel channel) { return ssh_channel_send_eof(channel); });
    }

    // The output reader has handled what arrived; window changes among it.
    void readerRound() {
        {
            std::lock_guard lock(mutex_);
            ++rounds_;
        }
        wake_.notify_all();
    }

    // The channel has ended: a send that waits returns.
    void end() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        wake_.notify_all();
    }

private:
    template <class Call>
    int nonBlocking(Call call) {
        std::lock_guard lock(session_.client().lock());
        ssh_session handle = session_.client().handle();
        ssh_set_blocking(handle, 0);
        const int rc = call(session_.channel());
        ssh_set_blocking(handle, 1);
        return rc;
    }

    SshSession& session_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t rounds_ = 0;
    bool ended_ = false;
};

// Copies the channel's output and error output to the standard streams until
// the channel ends or fails. Each round also lets the library take in window
// changes and send on what the writer left queued.
void copyOutput(SshSession& session, ChannelWriter& writer) {
    TerminalOutput out(false);
    TerminalOutput err(true);
    std::array<char, 16384> buffer;
    for (;;) {
        int n = 0;
        int e = 0;
        std::string output;
        std::string errors;
        bool sendPending = false;
        {
            std::lock_guard lock(session.client().lock());
            n = ssh_channel_read_nonblocking(session.channel(), buffer.data(), buffer.size(), 0);
            if (n > 0) output.assign(buffer.data(), static_cast<std::size_t>(n));
            e = ssh_channel_read_nonblocking(session.channel(), buffer.data(), buffer.size(), 1);
            if (e > 0) errors.assign(buffer.data(), static_cast<std::size_t>(e));
            sendPending = (ssh_get_poll_flags(session.client().handle()) & SSH_WRITE_PENDING) != 0;
        }
        writer.readerRound();
        if (!output.empty()) out.write(output);
        if (!errors.empty()) err.write(errors);
        if (n > 0 || e > 0) continue;
        if (n < 0) return;  // end of the channel (SSH_EOF) or an error
        waitForSocket(session.client().handle(), sendPending);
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
        ChannelWriter writer(*session);
        TerminalInput input([&writer](std::string_view bytes) { writer.send(bytes); },
                            [&writer] { writer.sendEof(); });
        copyOutput(*session, writer);
        // Before the input's reader is stopped: it may wait in a send.
        writer.end();
        report.windowChanges = watcher.changes();
    }
    if (saved) restoreTerminalMode(*saved);
    return report;
}

void showTerminal(std::shared_ptr<SshSession> session) { runTerminal(session); }

}  // namespace orvo
