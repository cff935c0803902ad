#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace orvo {
namespace {

// The program starts as if from a fresh shell: with standard input, output
// and error only (our listeners, the tunnel's UDP socket and whatever a
// library opened stay ours, close-on-exec or not: a program that outlives
// Disconnect must not hold port 13389), with every signal at its default (we
// ignore SIGPIPE) and none blocked.
struct SpawnSettings {
    SpawnSettings() {
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        // Both are plain records in glibc: their set-up does not fail.
        const int actionsInit = posix_spawn_file_actions_init(&actions);
        const int attributesInit = posix_spawnattr_init(&attributes);
        error = actionsInit != 0 ? actionsInit : attributesInit;
        if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &all);
        if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
        if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnSettings() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int error = 0;
};

}  // namespace

Status startProgram(std::string_view program, const std::vector<std::string>& arguments) {
    const std::string path(program);
    std::vector<std::string> texts;
    texts.reserve(arguments.size() + 1);
    texts.push_back(path);
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    SpawnSettings settings;
    int err = settings.error;
    pid_t pid = 0;
    // posix_spawnp searches PATH only for a name without a slash, as the
    // contract says.
    if (err == 0) err = posix_spawnp(&pid, path.c_str(), &settings.actions, &settings.attributes, argv.data(), environ);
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
