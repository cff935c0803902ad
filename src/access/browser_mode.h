// The mode "browser": the local SOCKS proxy on port 1080, the per-user system
// proxy pointed at it, and Google Chrome started to use it.
#pragma once

#include <string_view>

#include "core/error.h"

namespace orvo {

inline constexpr const char* kSocksPort = "1080";

// Points the system proxy at 127.0.0.1:port (a failure is printed as
// "Failed to set proxy:" and the error, and ignored), then starts the first
// of the two Chrome installations that starts, without arguments and without
// waiting. A missing browser is not reported.
void openChrome(std::string_view port);

// The mode "browser" after the tunnel is up. Only a failure to listen on
// 127.0.0.1:1080 fails it; the error's message is then the status text
// "Proxy Error: " and the listening error.
Status runBrowserMode();

}  // namespace orvo
