// The enumerations of the store (see walk.h). Directories are read one
// entry at a time through descriptors opened with O_NOFOLLOW, so a walk
// needs memory for one name however many entries a directory holds, and a
// symbolic link planted in the tree leads nowhere outside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <queue>
#include <string>
#include <vector>

#include "fs.h"
#include "ident.h"
#include "layout.h"
#include "tag_publish.h"
#include "walk.h"

namespace {

// The longest repository name the storage accepts; nothing deeper can be one.
constexpr size_t WALK_NAME_MAX = REG_LIST_NAME_BUF - 1;

bool is_dot_entry(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// A directory that is not there holds nothing; any other failure to open
// one is the walk's failure.
int open_failed(void)
{
    return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
}

// The next entry other than "." and ".."; null at the end, with errno set
// when the listing failed (0 at a clean end).
const dirent *next_entry(DIR *d)
{
    for (;;) {
        errno = 0;
        const dirent *e = readdir(d);
        if (!e || !is_dot_entry(e->d_name))
            return e;
    }
}

// Whether the directory holds a directory `name`, as a lookup by path sees
// it (through a symbolic link too, which the walk never enters but which
// verification reports and garbage collection must not overlook).
bool holds_dir(int dir_fd, const char *name)
{
    struct stat st;
    return fstatat(dir_fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

struct repo_walker {
    repo_walk_kind kind;
    walk_name_fn visit;
    walk_name_fn prune;
    void *ctx;
    char name[WALK_NAME_MAX + 1]; // the relative name being visited
};

int walk_below(repo_walker *w, int fd, size_t len, bool in_manifests);

// The directory `entry` below parent_fd, whose full name w->name holds
// (len bytes): visited when it is a repository, then walked.
int walk_one(repo_walker *w, int parent_fd, const char *entry, size_t len, bool parent_named)
{
    if (w->prune && w->prune(w->name, w->ctx) != 0)
        return 0;
    int fd = openat(parent_fd, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) ? 0 : -1; // gone or replaced meanwhile
    const bool repo =
        repo_name_valid(w->name) && (holds_dir(fd, MANIFESTS_DIR_NAME) ||
                                     (w->kind == REPO_WITH_MANIFESTS_OR_HOLDS && holds_dir(fd, REPO_HOLDS_DIR_NAME)));
    if (repo) {
        int rc = w->visit(w->name, w->ctx);
        if (rc != 0) {
            close(fd);
            return rc;
        }
    }
    // A _manifests directory below a named directory is a repository's.
    return walk_below(w, fd, len, parent_named && strcmp(entry, MANIFESTS_DIR_NAME) == 0);
}

// Walks the directory open as fd (taken over), whose relative name is the
// first len bytes of w->name.
int walk_below(repo_walker *w, int fd, size_t len, bool in_manifests)
{
    dir_ptr d = dir_from_fd(fd);
    if (!d)
        return -1;
    for (const dirent *e; (e = next_entry(d.get())) != nullptr;) {
        if (in_manifests && manifests_layout_entry(e->d_name))
            continue;
        const size_t name_len = strlen(e->d_name);
        const size_t child_len = len > 0 ? len + 1 + name_len : name_len;
        if (child_len > WALK_NAME_MAX || entry_kind_of(d.get(), e) != ENTRY_DIR)
            continue;
        char *at = w->name + len;
        if (len > 0)
            *at++ = '/';
        memcpy(at, e->d_name, name_len + 1);
        int rc = walk_one(w, dirfd(d.get()), e->d_name, child_len, len > 0);
        w->name[len] = '\0';
        if (rc != 0)
            return rc;
    }
    return errno == 0 ? 0 : -1;
}

} // namespace

entry_kind entry_kind_of(DIR *d, const dirent *e)
{
    switch (e->d_type) {
    case DT_DIR:
        return ENTRY_DIR;
    case DT_REG:
        return ENTRY_FILE;
    case DT_LNK:
        return ENTRY_LINK;
    case DT_UNKNOWN:
        break;
    default:
        return ENTRY_OTHER;
    }
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return ENTRY_OTHER;
    if (S_ISDIR(st.st_mode))
        return ENTRY_DIR;
    if (S_ISREG(st.st_mode))
        return ENTRY_FILE;
    return S_ISLNK(st.st_mode) ? ENTRY_LINK : ENTRY_OTHER;
}

int repo_each(repo_walk_kind kind, walk_name_fn visit, walk_name_fn prune, void *ctx)
{
    char repos[REG_PATH_BUF];
    repos_dir(repos, sizeof repos);
    int fd = open(repos, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return open_failed();
    repo_walker w{kind, visit, prune, ctx, {}};
    return walk_below(&w, fd, 0, false);
}

namespace {

// One directory of the ordered walk. Each subdirectory e stands for two
// keys: "e", the repository e itself, and "e/", everything below it. Every
// full name under a key begins with it, and of two keys of one directory
// one is a prefix of the other only where the names under the shorter sort
// first ("e" before "e/" and "ef"), so visiting the keys in byte order
// visits the full names in byte order.
struct ordered_walker {
    walk_name_fn visit;
    void *ctx;
    char name[WALK_NAME_MAX + 1];
};

using key_heap = std::priority_queue<std::string, std::vector<std::string>, std::greater<>>;

// The keys of the directory d (at w->name, len bytes) that lead to names
// after `after`: the rest of the walk's after below this directory, or null
// when everything here lies after it. A key that is a prefix of after leads
// to names on both sides and is kept, to be pruned in its turn. 0, or -1
// with errno.
int ordered_keys(DIR *d, size_t len, bool in_manifests, const char *after, key_heap *out)
{
    std::vector<std::string> keys;
    for (const dirent *e; (e = next_entry(d)) != nullptr;) {
        if (in_manifests && manifests_layout_entry(e->d_name))
            continue;
        const size_t name_len = strlen(e->d_name);
        if ((len > 0 ? len + 1 + name_len : name_len) > WALK_NAME_MAX || entry_kind_of(d, e) != ENTRY_DIR)
            continue;
        if (!after || strcmp(e->d_name, after) > 0)
            keys.emplace_back(e->d_name);
        std::string below(e->d_name);
        below += '/';
        if (!after || strncmp(below.c_str(), after, below.size()) >= 0)
            keys.push_back(std::move(below));
    }
    if (errno != 0)
        return -1;
    *out = key_heap(std::greater<>(), std::move(keys));
    return 0;
}

// Walks the directory open as fd (taken over) whose relative name is the
// first len bytes of w->name, in key order.
int ordered_below(ordered_walker *w, int fd, size_t len, bool in_manifests, const char *after)
{
    dir_ptr d = dir_from_fd(fd);
    if (!d)
        return -1;
    key_heap keys;
    if (ordered_keys(d.get(), len, in_manifests, after, &keys) != 0)
        return -1;
    const int dir_fd = dirfd(d.get());
    for (; !keys.empty(); keys.pop()) {
        const std::string &key = keys.top();
        const bool below = key.back() == '/';
        const size_t entry_len = key.size() - (below ? 1 : 0);
        char *at = w->name + len;
        if (len > 0)
            *at++ = '/';
        memcpy(at, key.data(), entry_len);
        at[entry_len] = '\0';
        const size_t child_len = static_cast<size_t>(at - w->name) + entry_len;
        int rc = 0;
        if (!below) {
            char manifests[NAME_MAX + sizeof MANIFESTS_DIR_NAME + 1];
            snprintf(manifests, sizeof manifests, "%s/%s", at, MANIFESTS_DIR_NAME);
            if (repo_name_valid(w->name) && holds_dir(dir_fd, manifests))
                rc = w->visit(w->name, w->ctx);
        } else {
            // Only the entry after's path goes through is pruned below.
            const char *rest = (after && strncmp(key.c_str(), after, key.size()) == 0) ? after + key.size() : nullptr;
            int child = openat(dir_fd, at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0)
                rc = ordered_below(w, child, child_len, len > 0 && strcmp(at, MANIFESTS_DIR_NAME) == 0,
                                   rest && rest[0] ? rest : nullptr);
            else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) // gone or replaced meanwhile
                rc = -1;
        }
        w->name[len] = '\0';
        if (rc != 0)
            return rc;
    }
    return 0;
}

} // namespace

int repo_each_after(const char *after, walk_name_fn visit, void *ctx)
{
    char repos[REG_PATH_BUF];
    repos_dir(repos, sizeof repos);
    int fd = open(repos, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return open_failed();
    ordered_walker w{visit, ctx, {}};
    return ordered_below(&w, fd, 0, false, after && after[0] ? after : nullptr);
}

int tag_each(const char *name, walk_tag_fn visit, void *ctx)
{
    char tags[REG_PATH_BUF];
    manifest_tags_dir(name, tags, sizeof tags);
    dir_ptr d(opendir(tags));
    if (!d)
        return open_failed();
    for (const dirent *e; (e = next_entry(d.get())) != nullptr;) {
        if (tag_staging_entry(e->d_name) || entry_kind_of(d.get(), e) != ENTRY_DIR)
            continue;
        char link_path[REG_PATH_BUF];
        manifest_tag_path(name, e->d_name, link_path, sizeof link_path);
        // A path cut at the buffer's end would be another file's.
        if (strlen(link_path) >= sizeof link_path - 1)
            continue;
        char link[LINK_READ_BUF] = {};
        if (read_file(link_path, link, sizeof link, nullptr) != 0)
            continue;
        const digest_algo *algo = digest_prefix_algo(link);
        if (!algo)
            continue;
        char digest[REG_DIGEST_BUF];
        snprintf(digest, sizeof digest, "%.*s", static_cast<int>(DIGEST_PREFIX_LEN + algo->hex_len), link);
        if (!digest_any_valid(digest))
            continue;
        int rc = visit(e->d_name, digest, ctx);
        if (rc != 0)
            return rc;
    }
    return errno == 0 ? 0 : -1;
}

int tag_dir_open(const char *name, tag_dir *out)
{
    char tags[REG_PATH_BUF];
    manifest_tags_dir(name, tags, sizeof tags);
    out->dir.reset(opendir(tags));
    if (!out->dir)
        return open_failed() == 0 ? 1 : -1;
    out->path_len = strlen(tags);
    // A marker that cannot be looked up leaves the rule of older stores,
    // which lists the same tags at the cost of a look at each link.
    out->published = tags_published() == 1;
    return 0;
}

namespace {

// "<tag>/current/link" below the tags directory.
constexpr size_t TAG_LINK_SUFFIX_LEN = sizeof TAG_CURRENT_DIR_NAME + sizeof LINK_FILE_NAME; // both '/'

} // namespace

int tag_dir_each(tag_dir *td, walk_name_fn visit, void *ctx)
{
    rewinddir(td->dir.get());
    for (const dirent *e; (e = next_entry(td->dir.get())) != nullptr;) {
        // The link path a lookup builds must not be cut at the buffer's end.
        const size_t tag_len = strlen(e->d_name);
        if (td->path_len + 1 + tag_len + TAG_LINK_SUFFIX_LEN >= REG_PATH_BUF - 1 || !tag_confined(e->d_name) ||
            tag_staging_entry(e->d_name))
            continue;
        if (td->published && e->d_type != DT_DIR && !tag_dir_link_present(td, e->d_name))
            continue;
        int rc = visit(e->d_name, ctx);
        if (rc != 0)
            return rc;
    }
    return errno == 0 ? 0 : -1;
}

int tag_dir_link_present(const tag_dir *td, const char *tag)
{
    char rel[NAME_MAX + TAG_LINK_SUFFIX_LEN + 2];
    if (snprintf(rel, sizeof rel, "%s/%s/%s", tag, TAG_CURRENT_DIR_NAME, LINK_FILE_NAME) >=
        static_cast<int>(sizeof rel))
        return 0;
    struct stat st;
    if (fstatat(dirfd(td->dir.get()), rel, &st, 0) != 0 || !S_ISREG(st.st_mode))
        return 0;
    for (const digest_algo &algo : DIGEST_ALGOS)
        if (static_cast<uint64_t>(st.st_size) == DIGEST_PREFIX_LEN + algo.hex_len)
            return 1;
    return 0;
}

namespace {

// Entries of dir named by a digest's digits that are files or links.
int hex_files_each(const char *dir, walk_body_fn visit, void *ctx)
{
    dir_ptr d(opendir(dir));
    if (!d)
        return open_failed();
    for (const dirent *e; (e = next_entry(d.get())) != nullptr;) {
        if (!is_hex_name(e->d_name))
            continue;
        entry_kind kind = entry_kind_of(d.get(), e);
        if (kind != ENTRY_FILE && kind != ENTRY_LINK)
            continue;
        int rc = visit(e->d_name, kind == ENTRY_LINK ? 1 : 0, ctx);
        if (rc != 0)
            return rc;
    }
    return errno == 0 ? 0 : -1;
}

} // namespace

int manifest_each(const char *name, walk_body_fn visit, void *ctx)
{
    char dir[REG_PATH_BUF];
    manifests_dir(name, dir, sizeof dir);
    return hex_files_each(dir, visit, ctx);
}

int hold_entry_each(const char *name, walk_hold_entry_fn visit, void *ctx)
{
    char dir[REG_PATH_BUF];
    repo_holds_dir(name, dir, sizeof dir);
    dir_ptr d(opendir(dir));
    if (!d)
        return open_failed();
    for (const dirent *e; (e = next_entry(d.get())) != nullptr;) {
        char hex[DIGEST_HEX_BUF];
        int rc = 0;
        if (is_hex_name(e->d_name)) {
            entry_kind kind = entry_kind_of(d.get(), e);
            if (kind == ENTRY_FILE || kind == ENTRY_LINK)
                rc = visit(dirfd(d.get()), e->d_name, e->d_name, 0, ctx);
        } else if (hold_released_hex(e->d_name, hex)) {
            rc = visit(dirfd(d.get()), e->d_name, hex, 1, ctx);
        }
        if (rc != 0)
            return rc;
    }
    return errno == 0 ? 0 : -1;
}

int hold_each(const char *name, walk_name_fn visit, void *ctx)
{
    struct adapter {
        walk_name_fn visit;
        void *ctx;
    } a{visit, ctx};
    return hold_entry_each(
        name,
        [](int, const char *, const char *hex, int released, void *c) {
            return released ? 0 : static_cast<adapter *>(c)->visit(hex, static_cast<adapter *>(c)->ctx);
        },
        &a);
}
