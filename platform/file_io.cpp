// platform/file_io.cpp — write_all and write_file_atomically (see file_io.h).
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted call is retried from the same offset; a positive short count just
        // advances `done` and loops.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// "a/b/c" gives "a/b", "/c" gives "/", and a bare "c" gives ".", the current folder.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// fsync on the folder itself makes the rename of its entry durable, not only the file's bytes.
bool fsync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// A new temporary file beside `path`, owner-only; -1 when none could be made. O_EXCL and O_NOFOLLOW: a name
// someone else placed there (a link pointing elsewhere) is never written through.
int create_temporary(const std::string& path, std::string& temporary) {
    // Tries the names path.tmp.PID.0 through path.tmp.PID.15; only EEXIST moves on to the next
    // name, and any other failure returns -1 at once with errno set.
    for (int attempt = 0; attempt < 16; ++attempt) {
        temporary = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

bool write_file_atomically(const std::string& path, const std::string& bytes, std::string& error) {
    std::string temporary;
    const int fd = create_temporary(path, temporary);
    if (fd < 0) {
        error = "create " + temporary + ": " + std::strerror(errno);
        return false;
    }
    // Cleared so that a step failing without setting errno can be told apart; EIO is reported for
    // it below.
    errno = 0;
    bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
    // Saved before close(), which may overwrite errno.
    int why = errno;
    // A close failure counts only when every step before it succeeded, so the first cause is the
    // one reported.
    if (::close(fd) != 0 && ok) ok = false, why = errno;
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) ok = false, why = errno;
    if (!ok) {
        error = "write " + temporary + ": " + std::strerror(why != 0 ? why : EIO);
        ::unlink(temporary.c_str());
        return false;
    }
    // The new file is already in place by now, so a folder fsync failure reports an error without
    // removing or undoing anything.
    if (!fsync_folder(folder_of(path))) {
        error = "fsync " + folder_of(path) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
