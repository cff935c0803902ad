/*
 * Runs a helper program with pipes on its standard input and output and reads its output under
 * deadlines. start spawns it and keeps only the parent's pipe ends; readLine and finish share
 * pending_, which fill appends to from the output pipe, so output that readLine has not consumed
 * comes back from finish. writeLine may be used before finish, which closes the input, drains the
 * output to EOF and reaps the child. Any timeout or read failure kills the child, and the
 * destructor kills and reaps one that was never finished.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace orvo::bench {

Result<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv) {
    int toChild[2], fromChild[2];
    // O_CLOEXEC keeps these descriptors out of the spawned program except where dup2 places them
    // on 0 and 1, which do not inherit the flag.
    if (::pipe2(toChild, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return fail(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<char*> args;
    std::string command;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
        command += (command.empty() ? "" : " ") + a;
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (rc != 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        return fail("start " + command + ": " + std::strerror(rc));
    }
    ChildProcess child;
    child.pid_ = pid;
    child.in_ = toChild[1];
    child.out_ = fromChild[0];
    child.command_ = command;
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), in_(other.in_), out_(other.out_), eof_(other.eof_),
      pending_(std::move(other.pending_)), command_(std::move(other.command_)) {
    // The moved-from object is left with -1 descriptors and pid, so its destructor neither closes
    // nor kills anything.
    other.pid_ = -1;
    other.in_ = -1;
    other.out_ = -1;
}

ChildProcess::~ChildProcess() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    kill();
}

// Sends SIGKILL and reaps the child; pid_ -1 afterwards makes any later call, including the
// destructor's, return at once.
void ChildProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

Status ChildProcess::fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(command_ + ": timed out");
    pollfd p{out_, POLLIN, 0};
    // A poll timeout or EINTR returns success with nothing read; the caller's loop calls again,
    // and once the deadline has passed the check above turns that into the timeout failure.
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno));
    if (ready <= 0) return {};
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof(buffer));
    if (n < 0 && errno != EINTR) return fail(std::string("read: ") + std::strerror(errno));
    // A read of 0 means the child's output has closed.
    if (n == 0) eof_ = true;
    if (n > 0) pending_.append(buffer, static_cast<std::size_t>(n));
    return {};
}

Result<std::string> ChildProcess::readLine(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        // At EOF, a last line without a line feed is reported as missing.
        if (eof_) return fail(command_ + ": ended without the expected line");
        if (auto more = fill(deadline); !more) {
            // A failed wait kills the child, so a stuck child does not outlive the call.
            kill();
            return std::unexpected(more.error());
        }
    }
}

Status ChildProcess::writeLine(const std::string& line) {
    const std::string text = line + "\n";
    // A single write call; a short write is treated as a failure.
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return fail(command_ + ": write: " + std::strerror(errno));
    }
    return {};
}

Result<std::string> ChildProcess::finish(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Closing our end first lets a child that waits on its input see EOF and go on to exit.
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
    while (!eof_) {
        if (auto more = fill(deadline); !more) {
            kill();
            return std::unexpected(more.error());
        }
    }
    int status = 0;
    // Output ended: the child is exiting; the deadline still holds.
    for (;;) {
        // WNOHANG, polled every 2 ms, lets the deadline still end the wait.
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill();
            return fail(command_ + ": did not exit");
        }
        ::usleep(2000);
    }
    // Already reaped, so the destructor's kill sends nothing.
    pid_ = -1;
    std::string out = std::move(pending_);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // A child ended by a signal is reported as exit status -1.
        return fail(command_ + ": exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
    return out;
}

}  // namespace orvo::bench
