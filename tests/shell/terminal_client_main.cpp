// A small client for the terminal tests: brings the tunnel up to the bed,
// logs in with the bed's user, runs the terminal and then prints one line
// with what the terminal did:
//   terminal: pty WxH raw yes|no window-changes N mode restored yes|no
// and on Windows, for the console's output mode (which starts without
// virtual-terminal processing, as the classic console's does):
//   output: vt during yes|no restored yes|no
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

#ifdef _WIN32
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
// Watches the console's output mode while the terminal runs: whether it
// interprets escape sequences at some moment of the session.
class OutputModeWatch {
public:
    OutputModeWatch() {
        output_ = GetStdHandle(STD_OUTPUT_HANDLE);
        if (GetConsoleMode(output_, &before_)) {
            before_ &= ~static_cast<DWORD>(ENABLE_VIRTUAL_TERMINAL_PROCESSING);
            SetConsoleMode(output_, before_);
        }
        thread_ = std::thread([this] {
            while (!stopped_) {
                DWORD mode = 0;
                if (GetConsoleMode(output_, &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)) seen_ = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    std::string finish() {
        stopped_ = true;
        thread_.join();
        DWORD after = 0;
        const bool restored = GetConsoleMode(output_, &after) && after == before_;
        return std::string("output: vt during ") + (seen_ ? "yes" : "no") + " restored " + (restored ? "yes" : "no");
    }

private:
    HANDLE output_ = nullptr;
    DWORD before_ = 0;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> seen_{false};
    std::thread thread_;
};
#endif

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

#ifdef _WIN32
    OutputModeWatch outputWatch;
#endif
    const std::string before = inputMode();
    const TerminalReport report = runTerminal(*session);
    const bool restored = inputMode() == before;
#ifdef _WIN32
    const std::string outputReport = outputWatch.finish();
#endif
    ended = true;
    if (stopper.joinable()) stopper.join();
    session->reset();
    stopTunnel();
    std::printf("\nterminal: pty %dx%d raw %s window-changes %d mode restored %s\n", report.width, report.height,
                report.rawMode ? "yes" : "no", report.windowChanges, restored ? "yes" : "no");
#ifdef _WIN32
    std::printf("%s\n", outputReport.c_str());
#endif
    std::fflush(stdout);
    return 0;
}
