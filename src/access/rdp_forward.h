// The remote-desktop forward: 127.0.0.1:13389 forwarded through the tunnel to
// one fixed target, and the mode that opens it and starts the Remote Desktop
// client against it.
#pragma once

#include <string>

#include "core/config.h"
#include "core/error.h"

namespace orvo {

inline constexpr const char* kForwardPort = "13389";

// Listens on 127.0.0.1:13389, attaches the listener to the session and
// forwards every accepted client to targetIP:targetPort (joined as texts,
// not parsed), each dial under a 10-second deadline. Prints the start-up line
// "RDP forward running on 127.0.0.1:13389 → " and the target. Fails with the
// listening error.
Status startRDPForward(const std::string& targetIP, const std::string& targetPort);

// Starts "mstsc.exe /v:127.0.0.1:13389" from the program search path without
// waiting; a failure to start is ignored.
void openRDP();

// The mode "rdp" after the tunnel is up: the forward to ServerIP:ServerPort,
// then the Remote Desktop client. On failure the error's message is the
// status text "RDP Error: " and the listening error.
Status runRemoteDesktopMode(const Config& config);

}  // namespace orvo
