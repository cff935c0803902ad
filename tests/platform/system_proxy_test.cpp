/*
 * Checks setWindowsProxy and clearWindowsProxy by reading back what they store. On Windows that is
 * the ProxyServer and ProxyEnable values under the current user's Internet Settings key; elsewhere
 * it is a ProxyStore file, which the fixture places in a fresh temporary folder through
 * ORVO_PROXY_STORE. Both fixtures offer the same server() and enabled() readers and a
 * setByOtherMeans() writer, so the three tests run unchanged on either platform. The Windows
 * fixture has no TearDown, so the user's key keeps whatever the last test wrote.
 */
#include "platform/system_proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include "platform/win32/wide.h"
#else
#include <cstdlib>
#include <filesystem>
#include <random>
#include "platform/posix/proxy_store.h"
#endif

namespace orvo {
namespace {

#ifdef _WIN32
constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class SystemProxy : public testing::Test {
protected:
    std::optional<std::string> readString(const wchar_t* name) {
        wchar_t buffer[512];
        DWORD size = sizeof buffer;
        // size is in bytes. RRF_RT_REG_SZ accepts only string values, so a value of another type
        // reads as absent, just as a missing one does.
        if (RegGetValueW(HKEY_CURRENT_USER, kKey, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) return std::nullopt;
        return narrow(buffer);
    }
    std::optional<DWORD> readNumber(const wchar_t* name) {
        DWORD value = 0, size = sizeof value;
        if (RegGetValueW(HKEY_CURRENT_USER, kKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) return std::nullopt;
        return value;
    }
    // What another program (or the user) might have set.
    void setByOtherMeans(const std::string& server) {
        HKEY key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
        const std::wstring wide = widen(server);
        // The size is in bytes and counts the terminating null, which REG_SZ data has to include.
        RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                       static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
        DWORD one = 1;
        RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
        RegCloseKey(key);
    }
    std::optional<std::string> server() { return readString(L"ProxyServer"); }
    std::optional<long> enabled() {
        auto v = readNumber(L"ProxyEnable");
        // The DWORD is turned into long so the Windows and POSIX readers give the same type for
        // EXPECT_EQ(enabled(), 1).
        return v ? std::optional<long>(static_cast<long>(*v)) : std::nullopt;
    }
};
#else
class SystemProxy : public testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        // A random suffix keeps concurrent runs apart. Removing dir_ in TearDown takes the
        // settings file with it.
        dir_ = std::filesystem::temp_directory_path() / ("orvo-proxy-" + std::to_string(random()));
        ::setenv("ORVO_PROXY_STORE", (dir_ / "settings" / "internet-settings").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("ORVO_PROXY_STORE");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::optional<std::string> value(const char* name) {
        // A store that cannot be opened and a name it lacks both read as nullopt.
        auto store = ProxyStore::open(false);
        if (!store) return std::nullopt;
        const std::string* v = store->get(name);
        return v ? std::optional<std::string>(*v) : std::nullopt;
    }
    void setByOtherMeans(const std::string& server) {
        auto store = ProxyStore::open(true);
        ASSERT_TRUE(store);
        store->set("ProxyServer", server);
        store->set("ProxyEnable", "1");
        ASSERT_TRUE(store->save());
    }
    std::optional<std::string> server() { return value("ProxyServer"); }
    std::optional<long> enabled() {
        auto v = value("ProxyEnable");
        // std::stol throws on text that is not a number, which fails the test rather than
        // comparing.
        return v ? std::optional<long>(std::stol(*v)) : std::nullopt;
    }
    std::filesystem::path dir_;
};
#endif

TEST_F(SystemProxy, SetPointsAtTheLocalSocksPort) {
    ASSERT_TRUE(setWindowsProxy("1080"));
    EXPECT_EQ(server(), "socks=127.0.0.1:1080");
    EXPECT_EQ(enabled(), 1);
}

// Clearing turns only ProxyEnable off. The server text written by the set must stay as it was.
TEST_F(SystemProxy, ClearSwitchesOffAndKeepsTheServer) {
    ASSERT_TRUE(setWindowsProxy("1080"));
    clearWindowsProxy();
    EXPECT_EQ(enabled(), 0);
    EXPECT_EQ(server(), "socks=127.0.0.1:1080");
}

// The value written here is not in the "socks=" form that setWindowsProxy writes. Clearing must
// still switch it off and must not rewrite it.
TEST_F(SystemProxy, AProxyEnabledByOtherMeansIsSwitchedOff) {
    setByOtherMeans("proxy.example:3128");
    clearWindowsProxy();
    EXPECT_EQ(enabled(), 0);
    EXPECT_EQ(server(), "proxy.example:3128") << "whoever wrote it, the server value stays";
}

}  // namespace
}  // namespace orvo
