// Starting programs without waiting for them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <vector>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvo {
namespace {

using namespace std::chrono_literals;

// None of these names exists, so startProgram must report failure. The bare name at the end goes
// through the search path.
TEST(StartProgram, AProgramThatIsNotThereFails) {
#ifdef _WIN32
    EXPECT_FALSE(startProgram("C:\\orvo-no-such-folder\\no-such-program.exe", {}));
#else
    EXPECT_FALSE(startProgram("/orvo-no-such-folder/no-such-program", {}));
    // What the Windows paths are here: no program of that name anywhere.
    EXPECT_FALSE(startProgram("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", {}));
#endif
    EXPECT_FALSE(startProgram("orvo-no-such-program-on-the-path.exe", {}));
}

#ifndef _WIN32
class StandIn : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
        char name[] = "/tmp/orvo-process-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        record_ = dir_ + "/args";
        // The script writes a .part file and then moves it onto args. The record therefore appears
        // only once it is complete, and recorded() never reads half of it.
        std::ofstream script(dir_ + "/stand-in.exe");
        // Records its arguments, then outlives the caller's wait by far.
        script << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << record_ << ".part\nmv " << record_ << ".part "
               << record_ << "\nsleep 2\n";
        script.close();
        // Without the execute bit the start would fail, and every test below would fail for that
        // reason alone.
        ASSERT_EQ(std::system(("chmod +x " + dir_ + "/stand-in.exe").c_str()), 0);
    }
    void TearDown() override { (void)std::system(("rm -rf " + dir_).c_str()); }
    // Polls up to 250 times at 20 ms, about five seconds. The fallback text equals no expected
    // record, so a program that never ran fails the comparison.
    std::string recorded() {
        for (int i = 0; i < 250; ++i) {
            std::ifstream in(record_);
            if (in) {
                std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                return all;
            }
            std::this_thread::sleep_for(20ms);
        }
        return "(nothing recorded)";
    }
    std::string dir_, record_;
};

// The temporary folder goes first on PATH, so only the search path can find the bare name. PATH is
// restored before any assertion.
TEST_F(StandIn, ABareNameIsFoundOnTheSearchPathAndNotWaitedFor) {
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_ + ":" + oldPath).c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    // "two words" contains a space, so the record shows whether it arrived as one argument.
    auto started = startProgram("stand-in.exe", {"/v:127.0.0.1:13389", "two words"});
    const auto took = std::chrono::steady_clock::now() - start;
    ::setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(started) << started.error().message;
    // The script sleeps 2 seconds after recording. A start that waited for the program to end
    // would take more than 1 s.
    EXPECT_LT(took, 1s) << "the caller does not wait for the program";
    EXPECT_EQ(recorded(), "/v:127.0.0.1:13389\ntwo words\n");
}

TEST_F(StandIn, ANameWithADirectoryIsStartedFromThereOnly) {
    auto started = startProgram(dir_ + "/stand-in.exe", {});
    ASSERT_TRUE(started) << started.error().message;
    // With no arguments the script's loop writes no line, so the record is empty but present.
    EXPECT_EQ(recorded(), "");
    EXPECT_FALSE(startProgram("./stand-in.exe", {})) << "not looked up on the path, and not here";
}

// The program gets nothing of ours but standard input, output and error:
// not a listening socket or a pipe end, whether marked close-on-exec or not,
// not our ignored SIGPIPE, not the caller's blocked signals.
TEST_F(StandIn, TheProgramStartsWithOnlyTheStandardDescriptorsAndDefaultSignals) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // inheritable, as asio's are
    ASSERT_GE(listener, 0);
    // The port stays 0, so bind picks any free loopback port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // pipe() is called without flags, so neither end is close-on-exec.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // An ignored disposition and the signal mask both survive exec. The report would therefore
    // show SIGPIPE and SIGUSR2 unless startProgram resets them.
    struct sigaction ignore {}, oldPipe {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    sigset_t usr2, oldMask;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &usr2, &oldMask);

    // ORVO_PROCESS_REPORT is the path of the report program, and record_ is the file it writes.
    auto started = startProgram(ORVO_PROCESS_REPORT, {record_});

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    ::close(listener);
    // Every change to this process is undone before the first assertion, so a failed start leaves
    // the test runner as it was.
    ASSERT_TRUE(started) << started.error().message;
    std::string expectedFds = "fds:";
    // Only those of 0 to 2 that are open here are expected, since the test itself may have been
    // started without some of them.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) expectedFds += " " + std::to_string(fd);  // as the test was given them
    }
    // Empty ignored and blocked lists mean every signal reached the program at its default and
    // unblocked.
    EXPECT_EQ(recorded(), expectedFds + "\nignored:\nblocked:\n");
}
#endif

#ifdef _WIN32
// This test program is its own stand-in: copied under another name and
// started with ORVO_STAND_IN_RECORD set, it writes its own path and command
// line to that file and ends before any test runs.
const bool standInRan = [] {
    // This runs during static initialisation. Without the variable it is the ordinary test run and
    // returns false.
    wchar_t record[MAX_PATH];
    if (GetEnvironmentVariableW(L"ORVO_STAND_IN_RECORD", record, MAX_PATH) == 0) return false;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring wide = std::wstring(self) + L"\n" + GetCommandLineW() + L"\n";
    // Three UTF-8 bytes per UTF-16 unit covers any text, since a surrogate pair becomes four bytes
    // from two units. The resize trims to the converted length.
    std::string text(wide.size() * 3, '\0');
    text.resize(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                                             text.data(), static_cast<int>(text.size()), nullptr,
                                                             nullptr)));
    const std::wstring part = std::wstring(record) + L".part";
    if (FILE* file = _wfopen(part.c_str(), L"wb")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
        MoveFileExW(part.c_str(), record, MOVEFILE_REPLACE_EXISTING);
    }
    // ExitProcess ends the copy before the test framework's main runs any test.
    ExitProcess(0);
}();

namespace fs = std::filesystem;

// Sets up a per-process folder with current and on-path subfolders and exports the record path for
// the copies. It saves PATH and the current directory, which TearDown restores.
class StandIn : public testing::Test {
protected:
    void SetUp() override {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        self_ = self;
        // The process id in the name keeps copies made by different test processes from colliding.
        name_ = "orvo-stand-in-" + std::to_string(GetCurrentProcessId()) + ".exe";
        root_ = fs::temp_directory_path() / ("orvo-process-" + std::to_string(GetCurrentProcessId()));
        fs::create_directories(root_ / "current");
        fs::create_directories(root_ / "on-path");
        record_ = root_ / "record";
        SetEnvironmentVariableW(L"ORVO_STAND_IN_RECORD", record_.wstring().c_str());
        // 32768 wide characters is the largest an environment variable can hold.
        wchar_t path[32768];
        const DWORD length = GetEnvironmentVariableW(L"PATH", path, 32768);
        oldPath_.assign(path, length);
        wchar_t current[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, current);
        oldCurrent_ = current;
        // Moving into current makes a copy placed there findable only through the current
        // directory.
        SetCurrentDirectoryW((root_ / "current").wstring().c_str());
    }
    void TearDown() override {
        SetCurrentDirectoryW(oldCurrent_.c_str());
        SetEnvironmentVariableW(L"PATH", oldPath_.c_str());
        SetEnvironmentVariableW(L"ORVO_STAND_IN_RECORD", nullptr);
        std::error_code ignored;
        // Up to 100 tries at 50 ms each; removal stops as soon as it succeeds or the copy is gone.
        for (const fs::path& copy : copies_) {
            // A stand-in that just ended may still hold its file a moment.
            for (int i = 0; i < 100 && fs::exists(copy) && !fs::remove(copy, ignored); ++i) std::this_thread::sleep_for(50ms);
        }
        fs::remove_all(root_, ignored);
    }
    void copyTo(const fs::path& folder) {
        // The path is recorded before copying, so TearDown also tries to remove a copy whose
        // CopyFileW failed partway.
        copies_.push_back(folder / name_);
        ASSERT_TRUE(CopyFileW(self_.c_str(), copies_.back().wstring().c_str(), FALSE)) << copies_.back().string();
    }
    // The stand-in's path and command line, or empty when none ran within a few seconds.
    std::string recorded() {
        for (int i = 0; i < 150; ++i) {
            std::ifstream in(record_);
            if (in) return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::this_thread::sleep_for(20ms);
        }
        return {};
    }
    // Paths are compared lowercased, since Windows paths ignore case.
    static std::string lower(std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }
    std::wstring self_, oldPath_, oldCurrent_;
    std::string name_;
    fs::path root_, record_;
    std::vector<fs::path> copies_;
};

TEST_F(StandIn, AProgramInTheCurrentFolderIsNotStarted) {
    copyTo(root_ / "current");
    // Not even through a relative PATH entry.
    SetEnvironmentVariableW(L"PATH", (L".;current;" + oldPath_).c_str());
    EXPECT_FALSE(startProgram(name_, {"/v:127.0.0.1:13389"}));
    EXPECT_EQ(recorded(), "") << "the stand-in in the current folder ran";
}

TEST_F(StandIn, AProgramInTheSystemFolderIsStartedByItsFullPathWithTheArguments) {
    wchar_t system[MAX_PATH];
    ASSERT_NE(GetSystemDirectoryW(system, MAX_PATH), 0u);
    // A second copy in the current folder is there so that starting it instead would show up in
    // the record's first line.
    copyTo(root_ / "current");
    copyTo(system);
    auto started = startProgram(name_, {"/v:127.0.0.1:13389", "two words"});
    ASSERT_TRUE(started) << started.error().message;
    const std::string record = recorded();
    // The record's first line is the path the copy ran from.
    EXPECT_EQ(lower(record.substr(0, record.find('\n'))), lower((fs::path(system) / name_).string()));
    // The program part is quoted and followed by the arguments. Only the one with a space is
    // quoted.
    EXPECT_NE(record.find("\" /v:127.0.0.1:13389 \"two words\"\n"), std::string::npos) << record;
}

TEST_F(StandIn, AProgramOnAnAbsolutePathEntryIsStartedNotTheOneInTheCurrentFolder) {
    copyTo(root_ / "current");
    copyTo(root_ / "on-path");
    // "." comes before the absolute entry, so honouring relative entries would find the copy in
    // current first.
    SetEnvironmentVariableW(L"PATH", (L".;" + (root_ / "on-path").wstring() + L";" + oldPath_).c_str());
    auto started = startProgram(name_, {});
    ASSERT_TRUE(started) << started.error().message;
    const std::string record = recorded();
    EXPECT_EQ(lower(record.substr(0, record.find('\n'))), lower((root_ / "on-path" / name_).string()));
}
#endif

}  // namespace
}  // namespace orvo
