// The console program as a user runs it, for the tests: started in a
// folder of the test's own with standard input on a pipe the test writes to,
// standard output and standard error in files the test reads, and signals
// and the end of input sent when the test says.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temporary_folder.h"

namespace orvo::test {

class ConsoleProcess {
public:
    // Runs command (argv[0] a path) in folder; its output goes to files in
    // outputFolder.
    ConsoleProcess(std::vector<std::string> command, const std::string& folder, const std::string& outputFolder)
        : outPath_(outputFolder + "/stdout.txt"), errPath_(outputFolder + "/stderr.txt") {
        ::signal(SIGPIPE, SIG_IGN);  // typing to a program that has ended
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        for (auto& part : command) argv.push_back(part.data());
        argv.push_back(nullptr);
        // Made empty before the program starts, so that nothing an earlier
        // run left there is read as this one's.
        const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            if (out < 0 || err < 0 || ::chdir(folder.c_str()) != 0) ::_exit(126);
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(err);
        ::close(input[0]);
        input_ = input[1];
    }
    ~ConsoleProcess() {
        closeInput();
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int ignored = 0;
            ::waitpid(pid_, &ignored, 0);
        }
    }
    ConsoleProcess(const ConsoleProcess&) = delete;
    ConsoleProcess& operator=(const ConsoleProcess&) = delete;

    bool started() const { return pid_ > 0; }

    void type(const std::string& text) {
        if (input_ >= 0) (void)!::write(input_, text.data(), text.size());
    }
    // The end of standard input.
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    void signal(int number) const { ::kill(pid_, number); }

    std::string out() const { return readText(outPath_); }
    std::string err() const { return readText(errPath_); }

    // Waits until standard output holds text.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            if (out().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return out().find(text) != std::string::npos;
    }

    // The exit status, or none if the process has not ended within limit
    // (a signal that ended it counts as 128 + its number).
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int raw = 0;
            const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            if (std::chrono::steady_clock::now() >= end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }

private:
    std::string outPath_, errPath_;
    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<int> status_;
};

}  // namespace orvo::test
