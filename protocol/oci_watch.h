// Files the request layer reads once and again only when they change (the
// access rules, the token keys), private to the protocol module: a resident
// FastCGI process follows an operator's edit at the next request, at the
// cost of one stat per request while the file stays as it is.
#ifndef PROTOCOL_OCI_WATCH_H
#define PROTOCOL_OCI_WATCH_H

#include <sys/stat.h>

#include <cstddef>

// What tells one version of a file from another. An in-place edit changes
// the size or the times; a replacement by rename, the inode.
struct file_identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;
};

// The file's name as a setting gives it, with its NUL.
constexpr size_t WATCH_PATH_BUF = 4096;

// The version of a file last read. Zeroed: nothing read yet.
struct watched_file {
    char path[WATCH_PATH_BUF];
    file_identity identity;
    bool read;
};

enum watch_status {
    WATCH_UNCHANGED,  // the version read before: the caller keeps what it made of it
    WATCH_READ,       // a new version, whose bytes are in the buffer
    WATCH_UNREADABLE, // missing, not a regular file, or a read failed
    WATCH_TOO_LARGE,  // more bytes than the buffer holds
};

// Brings w up to date with the file at path (absolute, shorter than
// WATCH_PATH_BUF: the caller checks). On WATCH_READ, *len bytes of buf are
// the file's. The identity is taken before the bytes are read, so that a
// write racing the read changes it and the next call reads the file again;
// after a failure, the next call tries again.
watch_status watch_file(watched_file *w, const char *path, char *buf, size_t size, size_t *len);

#endif
