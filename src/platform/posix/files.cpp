/*
 * Reads a regular file whole up to a size cap, and replaces a file atomically with owner-only
 * contents. To replace, it writes a uniquely named temporary beside the target, syncs it, renames
 * it over the target, then syncs the containing folder. FileDescriptor closes on every early
 * return, and its reset lets the writer close explicitly and check the result before renaming.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace orvo {
namespace {

std::string errnoText(const std::string& what, int err) {
    return what + ": " + std::strerror(err);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    int reset() {
        int rc = 0;
        if (fd_ >= 0) rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// Gives the folder whose entry the rename changes: "a/b/c" gives "a/b", "name" gives ".", and
// "/name" gives "/".
std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
    // Without O_NONBLOCK the open of a named pipe waits for a writer that may
    // never come; on a regular file the flag changes nothing.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return fail(errnoText("open " + path, errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return fail(errnoText("stat " + path, errno));
    // The type is checked on the open descriptor, so it is the type of the file actually read;
    // devices, pipes and directories are refused.
    if (!S_ISREG(status.st_mode)) return fail("read " + path + ": not a regular file");
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errnoText("read " + path, errno));
        }
        if (n == 0) break;
        // Checked before appending, so data never grows past maxBytes. A file of exactly maxBytes
        // passes; one more byte fails on the chunk that crosses the cap.
        if (data.size() + static_cast<std::size_t>(n) > maxBytes) {
            return fail("read " + path + ": file is larger than " + std::to_string(maxBytes) + " bytes");
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

Status writeOwnerOnlyFile(const std::string& path, std::string_view bytes) {
    std::random_device random;
    std::string temporary;
    int raw = -1;
    // O_EXCL makes a taken name fail with EEXIST, so up to 16 random names are tried. Any other
    // open error ends at once.
    for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
        temporary = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
        raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (raw < 0 && errno != EEXIST) return fail(errnoText("open " + temporary, errno));
    }
    if (raw < 0) return fail("open " + temporary + ": no free temporary name");
    FileDescriptor fd(raw);
    // Each failure after the temporary exists closes and unlinks it, so no partial file stays
    // beside the target.
    auto abandon = [&](const std::string& what, int err) {
        fd.reset();
        ::unlink(temporary.c_str());
        return fail(errnoText(what, err));
    };
    // The umask may have narrowed the mode further; never wider than 0600.
    if (::fchmod(fd.get(), 0600) != 0) return abandon("chmod " + temporary, errno);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon("write " + temporary, errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so the target name is only switched to a file whose
    // contents are already on disk.
    if (::fsync(fd.get()) != 0) return abandon("sync " + temporary, errno);
    if (fd.reset() != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return fail(errnoText("close " + temporary, err));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return fail(errnoText("rename " + temporary + " to " + path, err));
    }
    // Make the rename itself durable; a failure here does not undo the write.
    FileDescriptor folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
    return {};
}

}  // namespace orvo
