// True statistics of a store: repositories by full name with their tags,
// manifests and held blobs, the blob files once each, uploads in progress
// and the free space of the file system. Repositories, tags, manifest
// bodies and holds are those of the walks (walk.h), so the figures agree
// with what the catalog lists, garbage collection keeps and verification
// checks.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "fs.h"
#include "ident.h"
#include "layout.h"
#include "state.h"
#include "walk.h"

namespace {

struct stats_walk {
    reg_stats *total;
    reg_repo_stats repo;
    void (*report)(void *ctx, const reg_repo_stats *repo);
    void *ctx;
};

int64_t size_of(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

int count_tag(const char *, const char *, void *ctx)
{
    ++static_cast<stats_walk *>(ctx)->repo.tags;
    return 0;
}

int count_body(const char *hex, int, void *ctx)
{
    stats_walk *w = static_cast<stats_walk *>(ctx);
    char path[REG_PATH_BUF];
    manifest_body_path(w->repo.name, hex, path, sizeof path);
    int64_t size = size_of(path);
    if (size < 0)
        return 0; // removed meanwhile, or a link to nothing
    ++w->repo.manifests;
    w->repo.manifest_bytes += size;
    return 0;
}

int count_hold(const char *hex, void *ctx)
{
    stats_walk *w = static_cast<stats_walk *>(ctx);
    char digest[REG_DIGEST_BUF];
    char path[REG_PATH_BUF];
    digest_of_hex_name(hex, digest);
    blob_path_for_digest(digest, path, sizeof path);
    // A hold whose bytes are gone holds nothing.
    int64_t size = size_of(path);
    if (size < 0)
        return 0;
    ++w->repo.blobs;
    w->repo.blob_bytes += size;
    return 0;
}

int count_repo(const char *name, void *ctx)
{
    stats_walk *w = static_cast<stats_walk *>(ctx);
    w->repo = reg_repo_stats{name, 0, 0, 0, 0, 0};
    if (tag_each(name, count_tag, w) != 0 || manifest_each(name, count_body, w) != 0 ||
        hold_each(name, count_hold, w) != 0) {
        set_fault("cannot read repository %s: %s", name, strerror(errno));
        return WALK_VISIT_FAILED;
    }
    reg_stats *t = w->total;
    ++t->repositories;
    t->tags += w->repo.tags;
    t->manifests += w->repo.manifests;
    t->manifest_bytes += w->repo.manifest_bytes;
    if (w->report)
        w->report(w->ctx, &w->repo);
    return 0;
}

// The files of dir that pass keep (name, ctx), counted with their bytes.
// 0, or -1 with errno when dir is there but cannot be read.
int count_files(const char *dir, bool (*keep)(const char *name, const void *ctx), const void *ctx, int64_t *count,
                int64_t *bytes)
{
    dir_ptr d(opendir(dir));
    if (!d)
        return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
    for (;;) {
        errno = 0;
        const dirent *e = readdir(d.get());
        if (!e)
            return errno == 0 ? 0 : -1;
        if (!keep(e->d_name, ctx))
            continue;
        struct stat st;
        if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        ++*count;
        *bytes += static_cast<int64_t>(st.st_size);
    }
}

// A blob of one algorithm in the fan-out directory of its first two digits:
// what blob_path_for_digest leads to.
struct fanout {
    const digest_algo *algo;
    char pair[3];
};

bool is_blob_file(const char *name, const void *ctx)
{
    const fanout *f = static_cast<const fanout *>(ctx);
    return hex_name_algo(name) == f->algo && name[0] == f->pair[0] && name[1] == f->pair[1];
}

bool is_upload_file(const char *name, const void *)
{
    char id[REG_UUID_BUF];
    return upload_file_id(name, id) && uuid_valid(id);
}

int count_blobs(reg_stats *out)
{
    for (const digest_algo &algo : DIGEST_ALGOS) {
        char algo_dir[REG_PATH_BUF];
        blob_algo_dir(&algo, algo_dir, sizeof algo_dir);
        dir_ptr d(opendir(algo_dir));
        if (!d) {
            if (errno == ENOENT || errno == ENOTDIR)
                continue;
            set_fault("cannot read %s: %s", algo_dir, strerror(errno));
            return -1;
        }
        for (const dirent *e; (e = readdir(d.get())) != nullptr;) {
            if (strlen(e->d_name) != 2 || e->d_name[0] == '.')
                continue;
            fanout f{&algo, {e->d_name[0], e->d_name[1], '\0'}};
            char dir[REG_PATH_BUF];
            path_join(dir, sizeof dir, algo_dir, f.pair);
            if (count_files(dir, is_blob_file, &f, &out->blobs, &out->blob_bytes) != 0) {
                set_fault("cannot read %s: %s", dir, strerror(errno));
                return -1;
            }
        }
    }
    return 0;
}

} // namespace

int reg_storage_stats(reg_stats *out, void (*report)(void *ctx, const reg_repo_stats *repo), void *ctx)
{
    if (!out) {
        set_error("NULL argument");
        return -1;
    }
    *out = reg_stats{};
    out->fs_free_bytes = -1;
    out->fs_total_bytes = -1;
    if (require_ready() != 0)
        return -1;
    stats_walk w{out, {}, report, ctx};
    int rc = repo_each(REPO_WITH_MANIFESTS, count_repo, nullptr, &w);
    if (rc == -1)
        set_fault("cannot walk the repositories: %s", strerror(errno));
    if (rc != 0 || count_blobs(out) != 0)
        return -1;
    char uploads[REG_PATH_BUF];
    uploads_dir(uploads, sizeof uploads);
    if (count_files(uploads, is_upload_file, nullptr, &out->uploads, &out->upload_bytes) != 0) {
        set_fault("cannot read %s: %s", uploads, strerror(errno));
        return -1;
    }
    struct statvfs vfs;
    if (statvfs(s_root, &vfs) == 0) {
        out->fs_free_bytes = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
        out->fs_total_bytes = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
    }
    return 0;
}
