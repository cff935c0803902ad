/*
 * Looks up the home directory for the real user id in the password database, not the environment.
 * It makes .config and then orvo-tunnel inside it with mode 0700, returning the inner path.
 */
#include "platform/user_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace orvo {
namespace {

Status makeFolder(const std::string& path) {
    // An existing entry counts as success, whatever its mode.
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
    return fail("mkdir " + path + ": " + std::strerror(errno));
}

}  // namespace

Result<std::string> userAppFolder() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // A lookup error, no entry, and an empty home field all produce the same message; the 16 KiB
    // buffer holds the entry's strings.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == 0) {
        return fail("no home directory in the password database for user " + std::to_string(::getuid()));
    }
    const std::string config = std::string(found->pw_dir) + "/.config";
    if (auto made = makeFolder(config); !made) return std::unexpected(made.error());
    const std::string ours = config + "/orvo-tunnel";
    if (auto made = makeFolder(ours); !made) return std::unexpected(made.error());
    return ours;
}

}  // namespace orvo
