#include "access/browser_mode.h"

#include <string>

#include "access/socks_proxy.h"
#include "platform/output.h"
#include "platform/process.h"
#include "platform/proxy_record.h"
#include "platform/system_proxy.h"

namespace orvo {
namespace {

// Tried in this order.
constexpr const char* kChromePaths[] = {
    "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
    "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
};

}  // namespace

void openChrome(std::string_view port) {
    // Recorded first: a run that dies with the proxy on leaves the record
    // for the next start, which switches the proxy off.
    recordProxySwitchedOn("socks=127.0.0.1:" + std::string(port));
    if (auto set = setWindowsProxy(port); !set) {
        removeProxyRecord();
        printLine("Failed to set proxy: " + set.error().message);
    }
    // The browser gets no option: it finds the proxy through the system
    // setting written above.
    for (const char* path : kChromePaths) {
        if (startProgram(path, {})) return;
    }
}

Status runBrowserMode() {
    if (auto started = startSOCKSProxy(kSocksPort); !started) return fail("Proxy Error: " + started.error().message);
    openChrome(kSocksPort);
    return {};
}

}  // namespace orvo
