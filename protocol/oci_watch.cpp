// Files read again only when they change (see oci_watch.h).
#include "oci_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

file_identity identity_of(const struct stat &st)
{
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_identity(const file_identity &a, const file_identity &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
}

struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

watch_status watch_file(watched_file *w, const char *path, char *buf, size_t size, size_t *len)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        w->read = false;
        return WATCH_UNREADABLE;
    }
    if (w->read && strcmp(path, w->path) == 0 && same_identity(identity_of(st), w->identity))
        return WATCH_UNCHANGED;
    // Until the file is read, no version of it counts as read.
    w->read = false;
    memcpy(w->path, path, strlen(path) + 1);
    fd_closer file{open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return WATCH_UNREADABLE;
    w->identity = identity_of(st);
    size_t got = 0;
    for (;;) {
        // One byte more than the buffer may hold, so that a longer file shows.
        char extra;
        char *dst = got < size ? buf + got : &extra;
        size_t room = got < size ? size - got : 1;
        ssize_t n = read(file.fd, dst, room);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return WATCH_UNREADABLE;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
        if (got > size) {
            // Read as far as it goes: the same version is refused again
            // without another read.
            w->read = true;
            return WATCH_TOO_LARGE;
        }
    }
    w->read = true;
    *len = got;
    return WATCH_READ;
}
