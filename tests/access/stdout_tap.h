// Catches what the code under test prints on standard output, or on the
// stream given (by file descriptor, so the network thread's lines are caught
// too) while a test runs; the text is passed on to the real stream when the
// tap ends, so the test log keeps it.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace orvo::test {

class StdoutTap {
public:
    explicit StdoutTap(int fd = STDOUT_FILENO) : fd_(fd) {
        char name[] = "/tmp/orvo-stdout-XXXXXX";
        file_ = ::mkstemp(name);
        path_ = name;
        std::fflush(stdout);
        saved_ = ::dup(fd_);
        ::dup2(file_, fd_);
    }
    ~StdoutTap() {
        std::fflush(stdout);
        ::dup2(saved_, fd_);
        ::close(saved_);
        const std::string caught = text();
        if (::write(fd_, caught.data(), caught.size()) < 0) {
        }
        ::close(file_);
        ::unlink(path_.c_str());
    }
    StdoutTap(const StdoutTap&) = delete;
    StdoutTap& operator=(const StdoutTap&) = delete;

    std::string text() const {
        std::fflush(stdout);
        std::ifstream in(path_, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    bool has(const std::string& line) const { return text().find(line) != std::string::npos; }
    // Waits (bounded) until the text appears.
    bool waitFor(const std::string& line, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!has(line)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    std::size_t count(const std::string& line) const {
        const std::string all = text();
        std::size_t n = 0;
        for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + line.size())) ++n;
        return n;
    }

private:
    int fd_;
    int file_ = -1;
    int saved_ = -1;
    std::string path_;
};

}  // namespace orvo::test
