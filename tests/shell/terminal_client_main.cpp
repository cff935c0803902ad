// A small client for the terminal tests: brings the tunnel up to the bed,
// logs in with the bed's user, runs the terminal and then prints one line
// with what the terminal did:
//   terminal: pty WxH raw yes|no window-changes N mode restored yes|no
//
//   terminal_client BED_DIR STORE_PATH [STOP_FILE]
//
// With STOP_FILE the tunnel is stopped as soon as that file appears.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#include <cstring>
#endif

#include "shell/host_key_store.h"
#include "shell/ssh_client.h"
#include "shell/terminal.h"
#include "tunnel/bed_config.h"
#include "tunnel/session.h"

namespace {

// The input mode as a comparable text.
std::string inputMode() {
#ifdef _WIN32
    DWORD mode = 0;
    if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) return "none";
    return std::to_string(mode);
#else
    termios t{};
    if (tcgetattr(STDIN_FILENO, &t) != 0) return "none";
    return std::to_string(t.c_iflag) + "/" + std::to_string(t.c_oflag) + "/" + std::to_string(t.c_cflag) + "/" +
           std::to_string(t.c_lflag) + "/" + std::string(reinterpret_cast<const char*>(t.c_cc), sizeof t.c_cc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvo;
    if (argc < 3) {
        std::fprintf(stderr, "usage: terminal_client BED_DIR STORE_PATH [STOP_FILE]\n");
        return 2;
    }
    auto bed = test::loadBed(argv[1]);
    if (!bed) {
        std::fprintf(stderr, "no bed in %s\n", argv[1]);
        return 2;
    }
    setHostKeyStorePath(argv[2]);
    Config config = bed->clientConfig(bed->text("ssh_port"));
    config.Mode = "ssh";
    if (auto started = startTunnel(config); !started) {
        std::fprintf(stderr, "start: %s\n", started.error().message.c_str());
        return 1;
    }
    if (auto logged = connectSSH(bed->text("ssh_user"), SecretString(bed->text("ssh_password")), config); !logged) {
        std::fprintf(stderr, "SSH Error: %s\n", logged.error().message.c_str());
        stopTunnel();
        return 1;
    }
    auto session = newSSHSession();
    if (!session) {
        std::fprintf(stderr, "Session Error: %s\n", session.error().message.c_str());
        stopTunnel();
        return 1;
    }

    std::atomic<bool> ended{false};
    std::thread stopper;
    if (argc > 3) {
        const std::string stopFile = argv[3];
        stopper = std::thread([&ended, stopFile] {
            while (!ended) {
                if (std::filesystem::exists(stopFile)) {
                    stopTunnel();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }

    const std::string before = inputMode();
    const TerminalReport report = runTerminal(*session);
    const bool restored = inputMode() == before;
    ended = true;
    if (stopper.joinable()) stopper.join();
    session->reset();
    stopTunnel();
    std::printf("\nterminal: pty %dx%d raw %s window-changes %d mode restored %s\n", report.width, report.height,
                report.rawMode ? "yes" : "no", report.windowChanges, restored ? "yes" : "no");
    std::fflush(stdout);
    return 0;
}
