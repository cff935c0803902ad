// The per-user system proxy setting that browsers follow: switched on to the
// local SOCKS proxy in browser mode, switched off by every tunnel stop.
//
// On Windows these are the values "ProxyServer" (REG_SZ) and "ProxyEnable"
// (REG_DWORD) of the current user's Internet Settings key (Software,
// Microsoft, Windows, CurrentVersion, Internet Settings under
// HKEY_CURRENT_USER); the key is opened with set-value access only and never
// created. Elsewhere a small per-user file of ours stands in
// for the key, with the same contract, so the stop path runs everywhere.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orvo {

// "ProxyServer" = "socks=127.0.0.1:" + port, then "ProxyEnable" = 1. Only a
// failure to open the key is reported.
Status setWindowsProxy(std::string_view port);

// "ProxyEnable" = 0; "ProxyServer" stays as it is. Never reports anything.
void clearWindowsProxy();

// The two values as they are now; missing ones read as empty and off.
struct ProxySetting {
    std::string server;
    bool enabled = false;
};
ProxySetting readWindowsProxy();

}  // namespace orvo
