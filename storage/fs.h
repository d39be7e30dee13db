// Private to the storage library: file-system primitives, the staged
// durable publish, locks and the owners of descriptors and directories.
#ifndef STORAGE_FS_H
#define STORAGE_FS_H

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// Every path is built in buffers of this size.
constexpr size_t REG_PATH_BUF = 4096;
constexpr size_t DIR_LISTING_CAP = 512;
constexpr size_t DIR_NAME_BUF = 512;
constexpr char PATH_SEP = '/';
constexpr const char *PATH_SEP_STR = "/";

// Modes of what the store creates. The process umask (set when the storage
// opens, reg_storage_init) takes the group's bits away unless the root
// directory is set-group-ID: that is how an operator shares a store with a
// group (the web server's, for X-Sendfile) without opening it to everyone.
constexpr unsigned REG_DIR_MODE = 0750;
constexpr unsigned REG_FILE_MODE = 0640;

// File-system primitives (fs.cpp). They record no message.
struct dir_entry {
    char name[DIR_NAME_BUF];
    int32_t is_dir;
};
struct dir_listing {
    dir_entry entries[DIR_LISTING_CAP];
    int32_t count;
    int32_t truncated;
};

void path_join(char *out, size_t size, const char *first, const char *second);
char *xstrdup(const char *s);
int mkdirs(const char *path);
int file_exists(const char *path);
// file_exists for an answer a client is given: 1 when a file is there, 0
// when nothing (or a directory) is, -1 with errno when the lookup itself
// failed. A cluster file system that lost its servers fails lookups
// (ENOTCONN, EIO); that must not read as "absent".
int file_probe(const char *path);
int dir_exists(const char *path);
int64_t file_size(const char *path);
int read_file(const char *path, char *buf, size_t cap, uint64_t *out_len);
// Atomic, durable replacement: temporary file beside the target, fsync,
// rename, fsync of the directory.
int write_file(const char *path, const void *data, uint64_t len);
// The process ID of the writer when a directory entry is a temporary file
// of write_file or stage_file (".<name>.tmp.<pid>.<n>"), what a writer
// killed before its rename leaves; 0 when it is none.
long temp_file_writer(const char *entry);
int remove_file(const char *path);
int list_dir(const char *path, dir_listing *out);
// fsync of a directory, or of the directory holding path: what makes a
// rename, a new name or a removal inside it survive a crash. 0 or -1.
int sync_dir(const char *dir);
int sync_parent_dir(const char *path);
// Writes all len bytes at offset, or where the descriptor stands when
// offset is negative, in pieces the kernel takes whole. 0, or -1 with errno.
int write_all_at(int fd, const void *data, uint64_t len, int64_t offset);

// Publishing several files with one flush: stage each (written to a hidden
// temporary file beside its target), sync them all at once, then rename
// them in the order readers must see them and sync their directories.
// Failures leave errno set. drop_staged removes a temporary file that was
// not published; it is safe to call on any staged file, published or not.
struct staged_file {
    int fd;
    int published;
    const char *target; // the caller's buffer, alive until published
    char temp[REG_PATH_BUF];
};
int stage_file(const char *path, const void *data, uint64_t len, staged_file *out);
// stage_file for a writer that made the directory (mkdirs) before taking
// the lock garbage collection sweeps empty directories under: a directory
// that vanished meanwhile is made again. Plain stage_file fails there.
int stage_file_remaking_dir(const char *path, const void *data, uint64_t len, staged_file *out);
int sync_staged(staged_file *files, size_t count);
int publish_staged(staged_file *file);
void drop_staged(staged_file *file);

// Owns an open directory listing.
struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;
// The listing of the directory open as fd, which it takes over: null (fd
// closed, errno kept) when it cannot be listed.
dir_ptr dir_from_fd(int fd);

// Owns a descriptor inside one call; release() hands it on.
struct fd_guard {
    int fd = -1;
    explicit fd_guard(int f) : fd(f) {}
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    ~fd_guard();
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Locks. fcntl record locks over the whole file: the kernel drops them when
// the process dies, and network and cluster file systems (NFS, GlusterFS)
// carry them to every client, which flock does not promise. They belong to
// the process and go when it closes any descriptor of the file, so a
// locked file is never opened a second time while the lock is held.
int lock_fd(int fd, int exclusive); // waits; 0 or -1

// Serialises the changes of one repository's manifests and tags (stores
// and deletions); readers take no lock and rely on atomic renames.
struct repo_lock {
    int fd = -1;
    repo_lock() = default;
    repo_lock(const repo_lock &) = delete;
    repo_lock &operator=(const repo_lock &) = delete;
    ~repo_lock();
};
// Waits for the lock of the repository (its _manifests/.lock). A repository
// without a _manifests directory gives 1 and no lock: a deletion finds
// nothing in it, and a store makes the directory first. 0 when held, -1
// with errno on failure.
int repo_lock_take(const char *name, repo_lock *out);
// The lock of a repository's holds (_layers/.lock), taken after the
// repository's lock when both are needed: what garbage collection holds
// while it gives holds up, and what a manifest store holds while it checks
// that none of its blobs was given up. 1 and no lock when the repository
// has no holds directory.
int holds_lock_take(const char *name, repo_lock *out);

#endif
