// A record that this program switched the system proxy on, so that a run
// that ended without its stop (a crash, a kill, a power loss) does not leave
// every browser pointed at a proxy that nobody serves: the next start finds
// the record and switches the proxy off, if it still points at us.
//
// The record is a small file beside the SSH host key store, in the user's
// folder of this program; it holds the "ProxyServer" text that was written.
#pragma once

#include <string>
#include <string_view>

namespace orvo {

// Written before the proxy is switched on, so that no moment leaves the
// proxy on without it. Failures are silent: the record is a safety net.
void recordProxySwitchedOn(std::string_view server);

// Removed by the normal stop, once the proxy is off.
void removeProxyRecord();

// At start-up: with a record there and the proxy still on and pointing at
// the recorded text, switches it off and prints one line saying so. A proxy
// that someone else set since then is left alone. The record goes either way.
void clearProxyLeftOn();

}  // namespace orvo
