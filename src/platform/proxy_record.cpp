/*
 * Keeps the marker file in the user's app folder. An empty path from recordPath means that folder
 * could not be had, and each operation then does nothing. pathOf builds the path from char8_t, so
 * the filesystem library takes the text as UTF-8.
 */
#include "platform/proxy_record.h"

#include <filesystem>

#include "platform/files.h"
#include "platform/output.h"
#include "platform/system_proxy.h"
#include "platform/user_folder.h"

namespace orvo {
namespace {

constexpr const char* kRecordName = "proxy-switched-on";

std::string recordPath() {
    auto folder = userAppFolder();
    return folder ? *folder + "/" + kRecordName : std::string();
}

std::filesystem::path pathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

void recordProxySwitchedOn(std::string_view server) {
    const std::string path = recordPath();
    if (!path.empty()) (void)writeOwnerOnlyFile(path, server);
}

void removeProxyRecord() {
    const std::string path = recordPath();
    std::error_code error;
    if (!path.empty()) std::filesystem::remove(pathOf(path), error);
}

void clearProxyLeftOn() {
    const std::string path = recordPath();
    if (path.empty()) return;
    auto recorded = readWholeFile(path, 4096);
    if (!recorded) return;
    const ProxySetting now = readWindowsProxy();
    // The proxy is switched off only if it is enabled and its server text equals the record byte
    // for byte; the record is removed after any successful read.
    if (now.enabled && now.server == *recorded) {
        clearWindowsProxy();
        printLine("The system proxy that an earlier run left on (" + *recorded + ") is switched off");
    }
    removeProxyRecord();
}

}  // namespace orvo
