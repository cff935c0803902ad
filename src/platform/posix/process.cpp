#include "platform/process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace orvo {

Status startProgram(std::string_view program, const std::vector<std::string>& arguments) {
    const std::string path(program);
    std::vector<std::string> texts;
    texts.reserve(arguments.size() + 1);
    texts.push_back(path);
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp searches PATH only for a name without a slash, as the
    // contract says.
    const int err = posix_spawnp(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    if (err != 0) return fail("start " + path + ": " + std::strerror(err));
    // Nobody waits for the program, but its exit status must still be
    // collected, or it would linger as a zombie until we exit.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

std::vector<std::string> programArguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return arguments;
}

}  // namespace orvo
