/*
 * Keeps an ordered list of name=value pairs that is read from one file, edited in memory and
 * written back whole. open finds the location, optionally makes its folders, and parses. set and
 * get match names exactly. save joins the pairs into lines and replaces the file atomically with
 * owner-only mode.
 */
#include "platform/posix/proxy_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

namespace orvo {
namespace {

Status makeFolders(const std::string& path) {
    // Starting at index 1 skips a leading slash, and the final component is never made. For
    // "/h/.config/x/f" it makes /h, /h/.config and /h/.config/x.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail("open proxy settings: mkdir " + folder + ": " + std::strerror(errno));
        }
    }
    return {};
}

}  // namespace

std::string ProxyStore::location() {
    if (const char* explicitPath = std::getenv("ORVO_PROXY_STORE"); explicitPath && *explicitPath) return explicitPath;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) {
        return std::string(config) + "/orvo-tunnel/internet-settings";
    }
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.config/orvo-tunnel/internet-settings";
}

Result<ProxyStore> ProxyStore::open(bool create) {
    ProxyStore store;
    store.path_ = location();
    if (create) {
        if (auto made = makeFolders(store.path_); !made) return std::unexpected(made.error());
    }
    auto text = readWholeFile(store.path_, 1 << 16);
    if (!text) {
        struct stat st {};
        // A read failure is an error unless create is set and the file does not exist; a file that
        // exists but cannot be read still fails.
        if (!create || ::stat(store.path_.c_str(), &st) == 0) return fail("open proxy settings: " + text.error().message);
        return store;  // no file yet: nothing set
    }
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        const std::string line = text->substr(start, end - start);
        // Lines without '=' are dropped, and the value is everything after the first '=', so
        // "a=b=c" gives name "a" and value "b=c".
        if (const auto eq = line.find('='); eq != std::string::npos) {
            store.values_.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
        start = end + 1;
    }
    return store;
}

void ProxyStore::set(const std::string& name, const std::string& value) {
    for (auto& entry : values_) {
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    }
    values_.emplace_back(name, value);
}

const std::string* ProxyStore::get(const std::string& name) const {
    for (const auto& entry : values_) {
        if (entry.first == name) return &entry.second;
    }
    return nullptr;
}

Status ProxyStore::save() const {
    std::string text;
    for (const auto& [name, value] : values_) text += name + "=" + value + "\n";
    return writeOwnerOnlyFile(path_, text);
}

}  // namespace orvo
