/*
 * Maps the proxy setting onto the file store. Setting opens with create and writes both names;
 * clearing opens without create and turns only ProxyEnable off. Reading treats any ProxyEnable
 * other than "0" as on, and a missing store leaves the defaults.
 */
#include "platform/system_proxy.h"

#include <string>

#include "platform/posix/proxy_store.h"

namespace orvo {

Status setWindowsProxy(std::string_view port) {
    auto store = ProxyStore::open(true);
    if (!store) return std::unexpected(store.error());
    store->set("ProxyServer", "socks=127.0.0.1:" + std::string(port));
    store->set("ProxyEnable", "1");
    return store->save();
}

void clearWindowsProxy() {
    auto store = ProxyStore::open(false);
    if (!store) return;
    store->set("ProxyEnable", "0");
    (void)store->save();
}

ProxySetting readWindowsProxy() {
    ProxySetting setting;
    auto store = ProxyStore::open(false);
    if (!store) return setting;
    if (const std::string* server = store->get("ProxyServer")) setting.server = *server;
    if (const std::string* enable = store->get("ProxyEnable")) setting.enabled = *enable != "0";
    return setting;
}

}  // namespace orvo
