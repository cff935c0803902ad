// The POSIX stand-in for the per-user Internet Settings key: a small
// "name=value" file in the user's configuration folder
// ($ORVO_PROXY_STORE, else $XDG_CONFIG_HOME/orvo-tunnel/internet-settings,
// else ~/.config/orvo-tunnel/internet-settings). Values other than ours are
// kept as they are.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace orvo {

class ProxyStore {
public:
    // Reads the store. With create, a missing file is an empty store (its
    // folder is made); without, a missing file is an error, like a key that
    // does not exist.
    static Result<ProxyStore> open(bool create);
    static std::string location();

    void set(const std::string& name, const std::string& value);
    const std::string* get(const std::string& name) const;
    Status save() const;

private:
    std::string path_;
    std::vector<std::pair<std::string, std::string>> values_;
};

}  // namespace orvo
