// The number of descriptors this process holds open (Linux: the entries of
// /proc/self/fd, the listing's own one among them, the same in every count).
#pragma once

#include <dirent.h>

#include <cstddef>

namespace orvo::test {

inline std::size_t openDescriptors() {
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++n;
        ::closedir(dir);
    }
    return n;
}

}  // namespace orvo::test
