// A stand-in for a program that we start: writes to the file named by its
// first argument what it was given besides its arguments, one line each:
//   fds: the open descriptors (those of its own report aside)
//   ignored: the signals whose disposition is "ignore"
//   blocked: the signals in its signal mask
// then stays as long as its second argument says (seconds), if given.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string fds, ignored, blocked;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || std::atoi(name.c_str()) == ::dirfd(dir)) continue;
            fds += " " + name;
        }
        ::closedir(dir);
    }
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (::sigaction(sig, nullptr, &action) != 0) continue;  // a number the C library keeps for itself
        if (action.sa_handler == SIG_IGN) ignored += " " + std::to_string(sig);
        if (sigismember(&mask, sig) == 1) blocked += " " + std::to_string(sig);
    }
    const std::string part = std::string(argv[1]) + ".part";
    FILE* out = std::fopen(part.c_str(), "w");
    if (out == nullptr) return 1;
    std::fprintf(out, "fds:%s\nignored:%s\nblocked:%s\n", fds.c_str(), ignored.c_str(), blocked.c_str());
    std::fclose(out);
    std::rename(part.c_str(), argv[1]);
    if (argc > 2) ::sleep(static_cast<unsigned>(std::atoi(argv[2])));
    return 0;
}
