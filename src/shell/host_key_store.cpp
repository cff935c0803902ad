#include "shell/host_key_store.h"

#include <filesystem>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/user_folder.h"

namespace orvo {
namespace {

constexpr std::size_t maxStoreBytes = 4u << 20;

std::mutex storeMutex;
std::string overridePath;  // guarded by storeMutex

#ifdef _WIN32
constexpr char separator = '\\';
#else
constexpr char separator = '/';
#endif

Result<std::string> pathLocked() {
    if (!overridePath.empty()) return overridePath;
    auto folder = userAppFolder();
    if (!folder) return std::unexpected(folder.error());
    return *folder + separator + "known_hosts";
}

// One known_hosts line split into its fields; comments, blank lines, hashed
// names and markers (@revoked, @cert-authority) are not ours and are kept but
// never matched.
struct Entry {
    std::vector<std::string> hosts;
    std::string type;
    std::string data;
};

bool parseLine(std::string_view line, Entry& entry) {
    std::istringstream in{std::string(line)};
    std::string hosts;
    if (!(in >> hosts >> entry.type >> entry.data)) return false;
    if (hosts.empty() || hosts[0] == '#' || hosts[0] == '@' || hosts[0] == '|') return false;
    entry.hosts.clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = hosts.find(',', start);
        entry.hosts.push_back(hosts.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

bool names(const Entry& entry, const std::string& server) {
    for (const auto& host : entry.hosts) {
        if (host == server) return true;
    }
    return false;
}

// The text to write as a host name: addresses and names go in as they are;
// anything that would break the line format is refused.
bool usableName(const std::string& server) {
    if (server.empty()) return false;
    for (const char c : server) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == '#' || c == '*' || c == '?' ||
            c == '!' || c == '|' || c == '@') {
            return false;
        }
    }
    return true;
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    const std::u8string utf8(path.begin(), path.end());
    return std::filesystem::exists(std::filesystem::path(utf8), ec);
}

}  // namespace

Result<std::string> hostKeyStorePath() {
    std::lock_guard lock(storeMutex);
    return pathLocked();
}

void setHostKeyStorePath(std::string path) {
    std::lock_guard lock(storeMutex);
    overridePath = std::move(path);
}

Status checkHostKey(const std::string& server, const HostKey& presented) {
    if (!usableName(server)) return fail("host key store: unusable server name \"" + server + "\"");
    std::lock_guard lock(storeMutex);
    auto path = pathLocked();
    if (!path) return std::unexpected(path.error());
    // Another running copy may record a key at the same time: the read, the
    // comparison and the replacement are one step for all of them, or one
    // copy's line would be lost under the other's replacement.
    auto locked = FileLock::acquire(*path);
    if (!locked) return std::unexpected(locked.error());

    std::string contents;
    if (fileExists(*path)) {
        // Unreadable or too large must not be mistaken for empty and overwritten.
        auto read = readWholeFile(*path, maxStoreBytes);
        if (!read) return std::unexpected(read.error());
        contents = std::move(*read);
    }

    bool known = false;
    std::size_t start = 0;
    while (start < contents.size()) {
        std::size_t end = contents.find('\n', start);
        if (end == std::string::npos) end = contents.size();
        Entry entry;
        if (parseLine(std::string_view(contents).substr(start, end - start), entry) && names(entry, server)) {
            if (entry.type == presented.type && entry.data == presented.data) return {};
            known = true;
        }
        start = end + 1;
    }
    if (known) return fail("host key of " + server + " has changed");

    if (!contents.empty() && contents.back() != '\n') contents += '\n';
    contents += server + " " + presented.type + " " + presented.data + "\n";
    return writeOwnerOnlyFile(*path, contents);
}

}  // namespace orvo
