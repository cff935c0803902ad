/*
 * Sets, clears and reads the current user's system proxy in the Internet Settings registry key.
 * Setting points ProxyServer at a local SOCKS port and then turns ProxyEnable on. Clearing only
 * turns ProxyEnable off.
 */
#include "platform/system_proxy.h"

#include <windows.h>

#include <string>

#include "platform/win32/system_error.h"
#include "platform/win32/wide.h"

namespace orvo {
namespace {

constexpr const wchar_t* kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The Internet Settings key, opened for setting values only; closed when
// this goes out of scope.
class SettingsKey {
public:
    // key_ is declared before result_, so its initializer runs first and the open handle written
    // through &key_ is not reset to nullptr afterwards.
    SettingsKey() : result_(RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_SET_VALUE, &key_)) {}
    ~SettingsKey() {
        if (result_ == ERROR_SUCCESS) RegCloseKey(key_);
    }
    SettingsKey(const SettingsKey&) = delete;
    SettingsKey& operator=(const SettingsKey&) = delete;

    bool isOpen() const { return result_ == ERROR_SUCCESS; }
    LONG result() const { return result_; }

    void setDword(const wchar_t* name, DWORD value) {
        RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
    void setString(const wchar_t* name, const std::wstring& value) {
        RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }

private:
    HKEY key_ = nullptr;
    LONG result_;
};

}  // namespace

Status setWindowsProxy(std::string_view port) {
    SettingsKey key;
    if (!key.isOpen()) {
        return fail(windowsErrorText("open HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                                     static_cast<DWORD>(key.result())));
    }
    // Like the values themselves, the results of the writes are not reported.
    key.setString(L"ProxyServer", L"socks=127.0.0.1:" + widen(port));
    key.setDword(L"ProxyEnable", 1);
    return {};
}

void clearWindowsProxy() {
    SettingsKey key;
    if (!key.isOpen()) return;
    // ProxyServer is left in place; only the enable flag changes.
    key.setDword(L"ProxyEnable", 0);
}

ProxySetting readWindowsProxy() {
    ProxySetting setting;
    HKEY key = nullptr;
    // If the key cannot be opened, the default setting is returned, with no error.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return setting;
    DWORD enable = 0;
    DWORD size = sizeof enable;
    if (RegGetValueW(key, nullptr, L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enable, &size) == ERROR_SUCCESS) {
        setting.enabled = enable != 0;
    }
    size = 0;
    // This first call only asks for the size in bytes, including the terminating null.
    if (RegGetValueW(key, nullptr, L"ProxyServer", RRF_RT_REG_SZ, nullptr, nullptr, &size) == ERROR_SUCCESS &&
        size >= sizeof(wchar_t)) {
        std::wstring server(size / sizeof(wchar_t), L'\0');
        if (RegGetValueW(key, nullptr, L"ProxyServer", RRF_RT_REG_SZ, nullptr, server.data(), &size) == ERROR_SUCCESS) {
            // The size is given in bytes, counting the null. For example, 42 bytes gives 21 units,
            // and the loop below drops the trailing null, leaving 20.
            server.resize(size / sizeof(wchar_t));
            while (!server.empty() && server.back() == L'\0') server.pop_back();
            setting.server = narrow(server);
        }
    }
    RegCloseKey(key);
    return setting;
}

}  // namespace orvo
