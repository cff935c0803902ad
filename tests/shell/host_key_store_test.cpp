/*
 * Tests the known-hosts store behind checkHostKey. A first key for an address is appended as one
 * line, an equal entry is accepted, and a differing entry is refused with a changed-key error.
 * Names that would break the line format are refused without the file being created. Each fixture
 * points setHostKeyStorePath at a file in a fresh temporary folder and clears the setting
 * afterwards. For concurrent writers, the test program starts copies of itself; three environment
 * variables, read during static initialisation, tell each copy to record one key once a start file
 * appears.
 */
#include "shell/host_key_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "shell/shell_bed_support.h"

namespace orvo {
namespace {

// Fixed keys used only as text. The tests compare them as type and data strings and never take
// them apart.
const HostKey ed25519{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIOc6Ydl0yfjUVAXm8Bjw0t1gIKaO4aO0wdNSn8KJ1Ka0"};
const HostKey otherEd25519{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIJyJ5x5Oa4I1dTCCOHFA9GtzsoRzshSkWe7EYjbq1xZ4"};
const HostKey ecdsa{"ecdsa-sha2-nistp256", "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBEmK"};

class HostKeyStore : public testing::Test {
protected:
    void SetUp() override {
        path_ = folder_.path() + "/known_hosts";
        setHostKeyStorePath(path_);
    }
    // An empty path returns the store to its default location, which the last test expects as
    // well.
    void TearDown() override { setHostKeyStorePath(""); }
    void write(const std::string& text) {
        // Binary mode writes the text byte for byte, without line-end conversion on Windows.
        std::ofstream(path_, std::ios::binary) << text;
    }
    std::string contents() const { return test::readText(path_); }

    test::TemporaryFolder folder_;
    std::string path_;
};

// The second call must accept the key recorded by the first and leave the file byte for byte the
// same.
TEST_F(HostKeyStore, TheFirstKeyIsRecordedOwnerOnlyAndThenAccepted) {
    ASSERT_TRUE(checkHostKey("10.77.0.1", ed25519));
    EXPECT_EQ(contents(), "10.77.0.1 " + ed25519.type + " " + ed25519.data + "\n");
#ifndef _WIN32
    // Masking with perms::all keeps only the permission bits; the file must be readable and
    // writable by its owner alone.
    EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    ASSERT_TRUE(checkHostKey("10.77.0.1", ed25519));
    EXPECT_EQ(contents(), "10.77.0.1 " + ed25519.type + " " + ed25519.data + "\n");
}

// What an existing file holds, and what a login presenting ed25519 to
// 10.77.0.1 must find.
struct Case {
    const char* name;
    std::string file;
    bool accepted;
    bool recorded;  // a line for 10.77.0.1 is appended
};

// Each case rewrites the whole file, so no case builds on the one before.
TEST_F(HostKeyStore, LookupIsByTheServerAddressAloneAndComparesTypeAndKey) {
    const std::string mine = ed25519.type + " " + ed25519.data;
    const Case cases[] = {
        {"equal entry", "10.77.0.1 " + mine + "\n", true, false},
        {"equal entry in a name list, with comment", "host.example,10.77.0.1 " + mine + " a comment\n", true, false},
        {"no trailing line feed", "10.77.0.9 " + mine, true, true},
        {"other key of the same type", "10.77.0.1 " + otherEd25519.type + " " + otherEd25519.data + "\n", false, false},
        {"key of another type", "10.77.0.1 " + ecdsa.type + " " + ecdsa.data + "\n", false, false},
        {"same key data under another type", "10.77.0.1 ssh-rsa " + ed25519.data + "\n", false, false},
        {"only the address with a port", "[10.77.0.1]:22 " + otherEd25519.type + " " + otherEd25519.data + "\n", true, true},
        {"an address that only starts the same", "10.77.0.10 " + otherEd25519.type + " " + otherEd25519.data + "\n", true, true},
        {"comments, blank lines, hashed names and markers never match",
         "# 10.77.0.1 " + otherEd25519.type + " x\n\n|1|abc|def " + otherEd25519.type + " x\n@revoked 10.77.0.1 " + otherEd25519.type + " x\n",
         true, true},
        {"one equal entry among several", "10.77.0.1 " + ecdsa.type + " " + ecdsa.data + "\n10.77.0.1 " + mine + "\n", true, false},
    };
    // The file is rewritten in every pass of this loop, so contents() shows only what this case's
    // single check did.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.file);
        auto checked = checkHostKey("10.77.0.1", ed25519);
        EXPECT_EQ(bool(checked), c.accepted);
        if (!c.accepted) {
            // The refusal message names the address whose stored key differs.
            EXPECT_EQ(checked.error().message, "host key of 10.77.0.1 has changed");
        }
        std::string expected = c.file;
        if (c.recorded) {
            // A file without a final line feed gets one before the new entry, so the appended line
            // never joins the last one. The "no trailing line feed" case shows this.
            if (!expected.empty() && expected.back() != '\n') expected += '\n';
            expected += "10.77.0.1 " + mine + "\n";
        }
        EXPECT_EQ(contents(), expected);
    }
}

TEST_F(HostKeyStore, ANameThatWouldBreakTheLineFormatIsRefused) {
    // An empty name, one with a space, a comma, a wildcard or a line feed. All are refused before
    // anything is written, so no file may exist afterwards.
    for (const char* bad : {"", "10.77.0.1 evil", "a,b", "*", "host\nssh-ed25519"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(checkHostKey(bad, ed25519));
    }
    EXPECT_FALSE(std::filesystem::exists(path_));
}

#ifndef _WIN32
TEST_F(HostKeyStore, AnUnreadableStoreIsAnErrorAndIsNotReplaced) {
    // checkHostKey must fail on the folder and must not remove it to write a file in its place.
    std::filesystem::create_directory(path_);  // a folder where the file should be
    EXPECT_FALSE(checkHostKey("10.77.0.1", ed25519));
    EXPECT_TRUE(std::filesystem::is_directory(path_));
}
#endif

// Running copies of the program that record first keys at once. Each copy is
// this test program again, started with the variables below set: it records
// one key for the server they name as soon as the start file appears, and
// ends before any test runs.
constexpr const char* childStore = "ORVO_TEST_CHILD_STORE";
constexpr const char* childServer = "ORVO_TEST_CHILD_SERVER";
constexpr const char* childStart = "ORVO_TEST_CHILD_START";

// A copy inherits the environment as it was at its start, so each value set before startCopy() is
// the one that copy reads.
void setVariable(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

// Starts this program as a copy; the result waits for its exit status.
#ifdef _WIN32
struct Copy {
    HANDLE process = nullptr;
    int wait() {
        if (process == nullptr) return -1;
        WaitForSingleObject(process, INFINITE);
        DWORD code = 1;
        GetExitCodeProcess(process, &code);
        CloseHandle(process);
        return static_cast<int>(code);
    }
};
Copy startCopy() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The command line holds only the quoted program path; the copy takes its instructions from
    // the environment.
    std::wstring command = L"\"" + std::wstring(self) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // FALSE passes no handles, and the null environment gives the copy ours, including the three
    // variables.
    if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return {};
    CloseHandle(info.hThread);
    return Copy{info.hProcess};
}
#else
struct Copy {
    pid_t pid = -1;
    int wait() {
        int status = 0;
        // -1 stands for a copy never started or a failed wait. A copy ended by a signal gives 128
        // plus its number, so it never reads as success.
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};
Copy startCopy() {
    // /proc/self/exe names the running program, so each copy is this same test binary.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    char* argv[] = {const_cast<char*>(self.c_str()), nullptr};
    Copy copy;
    // Passing environ gives the copy the variables just set.
    if (::posix_spawn(&copy.pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) copy.pid = -1;
    return copy;
}
#endif

// The copy's whole work, run as the program starts (the store's own state is
// constant-initialised, so it is ready then): its exit status says whether
// the key was accepted.
[[maybe_unused]] const bool copyRan = [] {
    const char* store = std::getenv(childStore);
    const char* server = std::getenv(childServer);
    const char* start = std::getenv(childStart);
    // If any variable is missing, this is the ordinary test run and the tests go ahead.
    if (store == nullptr || server == nullptr || start == nullptr) return false;
    setHostKeyStorePath(store);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waiting for the start file lets all the copies call checkHostKey at nearly the same moment.
    // After 30 seconds a copy goes ahead anyway.
    while (!std::filesystem::exists(start) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // std::exit ends the copy before any test runs. The status is 0 when the key was accepted.
    std::exit(checkHostKey(server, ed25519) ? 0 : 1);
}();

// 8 copies over 20 rounds make 160 first keys, each of which must end up as its own line.
TEST_F(HostKeyStore, CopiesRecordingFirstKeysAtOnceLoseNoLine) {
    constexpr int copies = 8;
    constexpr int rounds = 20;
    setVariable(childStore, path_);
    int lost = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The store is removed each round, so every copy's address is new to it.
        std::filesystem::remove(path_);
        // Each round has a new start file name, so the previous round's file cannot release the
        // new copies early.
        const std::string start = folder_.file("start-" + std::to_string(round));
        setVariable(childStart, start);
        std::vector<Copy> running;
        std::set<std::string> servers;
        for (int i = 0; i < copies; ++i) {
            // Round 3's first copy, for example, gets 10.77.3.1. The addresses are distinct within
            // a round and across rounds.
            const std::string server = "10.77." + std::to_string(round) + "." + std::to_string(i + 1);
            servers.insert(server);
            setVariable(childServer, server);
            running.push_back(startCopy());
        }
        // Creating the start file releases all waiting copies at once.
        test::writeText(start, "");
        for (Copy& copy : running) EXPECT_EQ(copy.wait(), 0) << "a copy did not record its key";
        // Every copy reported its key as recorded: each one must be there.
        std::istringstream lines(contents());
        std::string line;
        // Every line must be exactly address, type and data. Each address found is erased from the
        // set, so the addresses that remain are lines that were lost.
        while (std::getline(lines, line)) {
            const std::string server = line.substr(0, line.find(' '));
            EXPECT_EQ(line, server + " " + ed25519.type + " " + ed25519.data);
            servers.erase(server);
        }
        lost += static_cast<int>(servers.size());
    }
    EXPECT_EQ(lost, 0) << lost << " of " << copies * rounds << " recorded lines were lost";
}

TEST(HostKeyStorePath, TheDefaultIsOurFileInTheUsersFolder) {
    // Clearing the override makes hostKeyStorePath() fall back to the default in the user's
    // folder.
    setHostKeyStorePath("");
    auto path = hostKeyStorePath();
    ASSERT_TRUE(path) << path.error().message;
#ifdef _WIN32
    EXPECT_NE(path->find("\\OrvoTunnel\\known_hosts"), std::string::npos) << *path;
#else
    EXPECT_NE(path->find("/.config/orvo-tunnel/known_hosts"), std::string::npos) << *path;
#endif
}

}  // namespace
}  // namespace orvo
