#pragma once
// Paths of any length. The kernel refuses a path of PATH_MAX bytes or more in one call, yet such
// a path can name a file perfectly well (a working directory deeper than PATH_MAX, and every
// absolute path made from it). Here a path becomes an open directory and a name in it, for the
// *at calls: a path shorter than PATH_MAX is used as it is (directory AT_FDCWD); a longer one
// has its directory opened a piece at a time, each piece shorter than PATH_MAX. Symbolic links
// and ".." resolve as they would in one call: the kernel walks the same components.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace figsplit {

// A file descriptor, closed when the object goes.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// `path` as a directory and a name relative to it.
struct PathAt {
    UniqueFd directory;  // none: the name is relative to the working directory (or absolute)
    std::string name;
    int dirfd() const { return directory.valid() ? directory.get() : AT_FDCWD; }
};

// Splits `path` so that `at.name` and every piece opened on the way are shorter than PATH_MAX.
// False with errno set when a directory on the way cannot be opened (or a single component run
// is itself too long).
inline bool splitPath(const std::string& path, PathAt& at) {
    at.directory.reset();
    if (path.size() < PATH_MAX) {
        at.name = path;
        return true;
    }
    const size_t lastSlash = path.rfind('/');
    if (lastSlash == std::string::npos || path.size() - lastSlash - 1 >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    UniqueFd current;
    size_t position = 0;
    if (path[0] == '/') {
        current.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!current.valid()) return false;
        position = 1;
    }
    // The directory part (up to the last slash) is opened in pieces ending at slashes.
    while (position < lastSlash) {
        size_t end = lastSlash;
        if (end - position >= PATH_MAX) {
            end = path.rfind('/', position + PATH_MAX - 1);
            if (end == std::string::npos || end <= position) {
                errno = ENAMETOOLONG;
                return false;
            }
        }
        const std::string piece = path.substr(position, end - position);
        const int base = current.valid() ? current.get() : AT_FDCWD;
        UniqueFd next(::openat(base, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!next.valid()) return false;
        current = std::move(next);
        position = end + 1;
    }
    at.directory = std::move(current);
    // A path ending in a slash names its directory itself.
    at.name = lastSlash + 1 < path.size() ? path.substr(lastSlash + 1) : std::string(1, '.');
    return true;
}

// open(2) for a path of any length; -1 with errno set on failure.
inline int openPath(const std::string& path, int flags, mode_t mode = 0) {
    PathAt at;
    if (!splitPath(path, at)) return -1;
    return ::openat(at.dirfd(), at.name.c_str(), flags, mode);
}

// stat(2) (or lstat(2) when `follow` is false) for a path of any length.
inline bool statPath(const std::string& path, struct stat& info, bool follow = true) {
    PathAt at;
    if (!splitPath(path, at)) return false;
    return ::fstatat(at.dirfd(), at.name.c_str(), &info, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace figsplit
