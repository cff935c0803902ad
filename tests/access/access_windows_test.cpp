// The local access of the Windows build under Wine, against the bed: SOCKS4,
// SOCKS5 and the forward (small transfers: Wine's UDP is slow), the system
// proxy values in the registry, and the programs it starts.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "access/access_bed.h"
#include "access/browser_mode.h"
#include "access/local_client.h"
#include "access/rdp_forward.h"
#include "access/socks_proxy.h"
#include "access/socks_request.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::bytesOf;
using test::LocalClient;
using test::operator+;

// The per-user registry key whose proxy values the browser-mode test reads.
constexpr const wchar_t* kSettingsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// A missing value, a value of another type or a failed read all give "(none)", which no test
// expects, so the comparison fails with that text shown.
std::wstring readString(const wchar_t* name) {
    wchar_t buffer[512];
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
        return L"(none)";
    }
    return buffer;
}

// The call's result is not checked, so a missing value leaves 0xFFFFFFFF, which matches neither 0
// nor 1 in the tests.
DWORD readNumber(const wchar_t* name) {
    DWORD value = 0xFFFFFFFF;
    DWORD size = sizeof value;
    RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size);
    return value;
}

// The folder of the running test executable: its module path cut at the last slash or backslash.
std::wstring ownFolder() {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    return path.substr(0, path.find_last_of(L"\\/"));
}

// Removes a stand-in and its record once the program has let go of it.
void removeStandIn(const std::wstring& path) {
    // Tries up to 100 times, 20 ms apart (about two seconds), while a running copy still holds the
    // file, and stops as soon as the file is gone.
    for (int i = 0; i < 100 && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; ++i) {
        if (!DeleteFileW(path.c_str())) std::this_thread::sleep_for(20ms);
    }
    // Deletes the .ran record too, so recordedBy sees only what the next run writes.
    DeleteFileW((path + L".ran").c_str());
}

// Copies the stand-in program to path (making its folders) and forgets what
// an earlier run recorded (a stand-in left there may still be running: an
// earlier test's browser mode starts whatever is at the Chrome paths).
bool placeStandIn(const std::wstring& path) {
    // Creates each parent folder in turn, starting the search at index 3 to skip a drive prefix
    // such as C:\; a folder that already exists only fails to be created, and that is ignored.
    for (std::size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1)) {
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    }
    removeStandIn(path);
    // Copies the recording program kept beside the test executable; FALSE lets the copy overwrite
    // a file still there.
    return CopyFileW((ownFolder() + L"\\access_stand_in.exe").c_str(), path.c_str(), FALSE) != 0;
}

// What the stand-in at path recorded as its arguments, once it ran.
std::string recordedBy(const std::wstring& path) {
    // Polls up to 500 times, 20 ms apart (about ten seconds), for the .ran file; on timeout "(did
    // not run)" is returned, which no test expects.
    for (int i = 0; i < 500; ++i) {
        HANDLE file = CreateFileW((path + L".ran").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            char buffer[512];
            DWORD got = 0;
            // One read of at most 512 bytes; an empty file gives an empty string, meaning the
            // program ran with no arguments.
            ReadFile(file, buffer, sizeof buffer, &got, nullptr);
            CloseHandle(file);
            return std::string(buffer, got);
        }
        std::this_thread::sleep_for(20ms);
    }
    return "(did not run)";
}

Bytes ipv4(const std::string& text) {
    Bytes out;
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const std::size_t dot = text.find('.', start);
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(start, dot - start))));
        start = dot + 1;
    }
    return out;
}

class AccessWindows : public test::AccessBed {
protected:
    // The port as two bytes, high byte first: 1080 gives 4, 56.
    Bytes port16(int port) const { return bytesOf({port >> 8, port & 0xff}); }
    // Sends the text and expects the echo server to return the same bytes within 20 s.
    void expectEcho(LocalClient& client, const std::string& text) {
        ASSERT_TRUE(client.send(bytesOf(text)));
        EXPECT_EQ(client.read(text.size(), 20s).bytes, bytesOf(text));
    }
};

TEST_F(AccessWindows, Socks4AndSocks5ThroughTheTunnel) {
    startTheTunnel();
    auto started = startSOCKSProxy("1080");
    ASSERT_TRUE(started) << started.error().message;
    {
        LocalClient client;
        ASSERT_TRUE(client.connect(1080));
        // SOCKS4 CONNECT: version 4, command 1, port, address, then an empty user id ended by its
        // zero byte; the reply is 8 bytes.
        ASSERT_TRUE(client.send(bytesOf({4, 1}) + port16(echoPort()) + ipv4(site()) + bytesOf({0})));
        EXPECT_EQ(client.read(8, 20s).bytes, Bytes(std::begin(kSocks4Granted), std::end(kSocks4Granted)));
        expectEcho(client, "socks4 from the windows build");
    }
    {
        LocalClient client;
        ASSERT_TRUE(client.connect(1080));
        // A SOCKS5 greeting offering one method (0, no authentication), followed at once by a
        // CONNECT to an IPv4 address (type 1); the reply is the 2-byte method choice, then a
        // 10-byte success.
        ASSERT_TRUE(client.send(bytesOf({5, 1, 0, 5, 1, 0, 1}) + ipv4(site()) + port16(echoPort())));
        EXPECT_EQ(client.read(12, 20s).bytes, bytesOf({5, 0}) + Bytes(std::begin(kSocks5Succeeded), std::end(kSocks5Succeeded)));
        expectEcho(client, "socks5 from the windows build");
    }
    auto again = startSOCKSProxy("1080");
    // The listener from the first start is still running, so a second start on port 1080 must
    // fail.
    EXPECT_FALSE(again) << "a second listener on an open port is refused, not allowed to share it";
}

TEST_F(AccessWindows, TheForwardThroughTheTunnel) {
    startTheTunnel();
    auto started = startRDPForward(site(), std::to_string(echoPort()));
    ASSERT_TRUE(started) << started.error().message;
    LocalClient client;
    // The forward listens on local port 13389.
    ASSERT_TRUE(client.connect(13389));
    expectEcho(client, "forwarded from the windows build");
    // A second forward on the same port is refused while the first one runs.
    EXPECT_FALSE(startRDPForward(site(), std::to_string(echoPort())));
}

TEST_F(AccessWindows, BrowserModeSetsTheRegistryAndTheStopClearsIt) {
    startTheTunnel();
    auto result = runBrowserMode();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(readString(L"ProxyServer"), L"socks=127.0.0.1:1080");
    EXPECT_EQ(readNumber(L"ProxyEnable"), 1u);
    // Stopping the tunnel turns ProxyEnable off but leaves ProxyServer as it was.
    stopTunnel();
    EXPECT_EQ(readNumber(L"ProxyEnable"), 0u);
    EXPECT_EQ(readString(L"ProxyServer"), L"socks=127.0.0.1:1080") << "the stop leaves the server value";
}

TEST_F(AccessWindows, ChromeOnlyUnderProgramFilesX86IsStarted) {
    const std::wstring first = L"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
    const std::wstring second = L"C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe";
    // Nothing may be at the first path, so the only program that can start is the one placed at
    // the second.
    ASSERT_EQ(GetFileAttributesW(first.c_str()), INVALID_FILE_ATTRIBUTES) << "no Chrome at the first path";
    ASSERT_TRUE(placeStandIn(second)) << "error " << GetLastError();
    openChrome("1080");
    // An empty record means the program ran with no arguments; a program that never ran gives
    // "(did not run)".
    EXPECT_EQ(recordedBy(second), "") << "started, with no arguments";
    removeStandIn(second);
}

TEST_F(AccessWindows, TheRemoteDesktopClientIsFoundOnTheSearchPath) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring dir = std::wstring(temp) + L"orvo-stand-in-path";
    const std::wstring standIn = dir + L"\\mstsc.exe";
    ASSERT_TRUE(placeStandIn(standIn));
    // 32768 wide characters is enough for the longest environment value.
    wchar_t oldPath[32768];
    const DWORD n = GetEnvironmentVariableW(L"PATH", oldPath, 32768);
    // Puts the temporary folder first on PATH, so the search for mstsc.exe finds the recording
    // copy; PATH is restored as soon as openRDP returns.
    SetEnvironmentVariableW(L"PATH", (dir + L";" + std::wstring(oldPath, n)).c_str());
    openRDP();
    SetEnvironmentVariableW(L"PATH", std::wstring(oldPath, n).c_str());
    // The client is started with the local forward port as its target.
    EXPECT_EQ(recordedBy(standIn), "/v:127.0.0.1:13389");
    removeStandIn(standIn);
}

}  // namespace
}  // namespace orvo
