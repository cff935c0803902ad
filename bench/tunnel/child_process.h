// A helper process of the benchmark (this program again, possibly under
// ip netns exec) with a pipe to its standard input and one from its standard
// output; its standard error is ours. Every wait has a deadline; a child that
// misses it is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace orvo::bench {

class ChildProcess {
public:
    static Result<ChildProcess> start(const std::vector<std::string>& argv);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    // The next line of its output (without the line feed).
    Result<std::string> readLine(std::chrono::seconds limit);
    Status writeLine(const std::string& line);
    // Reads the rest of its output and waits for it to exit; fails unless it
    // exits with status 0.
    Result<std::string> finish(std::chrono::seconds limit);

private:
    ChildProcess() = default;
    Status fill(std::chrono::steady_clock::time_point deadline);  // more output, or EOF
    void kill();

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool eof_ = false;
    std::string pending_;
    std::string command_;
};

}  // namespace orvo::bench
