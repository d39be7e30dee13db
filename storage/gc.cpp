// Garbage collection (see reg_storage.h for the contract). One pass per
// repository under its locks decides which manifests stay and gives up the
// holds none of them needs; then blob bytes that no repository holds and no
// manifest names go, each under the blob's own lock after the holds were
// looked at again; last, abandoned uploads and what killed writers left.
//
// Why it is safe beside a serving registry:
// - A manifest store takes the repository's lock and then the holds' lock
//   to publish, and refuses a manifest naming a blob whose hold was given up
//   (the hold is renamed to <hex>.released, not removed). Giving a hold up
//   happens under both locks, after the repository's manifests were read
//   under them, so a manifest is either seen here or sees the mark.
// - A new hold is made under the blob's lock, shared, and only while the
//   blob still has a name; bytes are removed under that lock, exclusive,
//   after every repository's holds were read again. A hold is made or made
//   young under the holds' lock too, so its age is judged and the hold
//   given up in one step.
// - An index store checks under the repository's lock that every manifest
//   it lists is stored, so an untagged manifest removed here is either
//   seen listed or refuses the index.
// - Nothing younger than the grace period goes, so a push whose blobs are
//   uploaded but whose manifest is not stored yet keeps them.
// - Every removal is one unlink or rename: killed anywhere, the store is
//   whole and the next run goes on.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fs.h"
#include "holds.h"
#include "ident.h"
#include "index_children.h"
#include "layout.h"
#include "manifest.h"
#include "state.h"
#include "upload.h"
#include "walk.h"

namespace {

// Blobs whose locks are held at once while their holders are looked up:
// one walk of every repository's holds serves a whole batch.
constexpr size_t BLOB_BATCH = 256;
constexpr const char *KIND_BLOB = "blob";
constexpr const char *KIND_HOLD = "hold";
constexpr const char *KIND_UPLOAD = "upload";
constexpr const char *KIND_MANIFEST = "manifest";
constexpr const char *KIND_TEMP = "temp";

using digest_set = std::unordered_set<std::string>;

struct gc_state {
    const reg_gc_options *opt;
    reg_gc_result *res;
    time_t now;
    std::vector<std::string> repos;           // every repository with manifests or holds
    std::unordered_set<std::string> repo_set; // the same, to add those made meanwhile
    digest_set referenced;                    // blobs some kept manifest names
    digest_set released;                      // "<repository>@<digest>" of holds given up
    std::string body;                         // room for one manifest body
};

bool old_enough(const gc_state &g, const struct stat &st)
{
    // ctime: set when a file gets its name by rename, which is how every
    // hold, blob and manifest is published; a later touch keeps it young.
    time_t t = st.st_ctime > st.st_mtime ? st.st_ctime : st.st_mtime;
    return g.now - t >= g.opt->grace_seconds;
}

void report(const gc_state &g, const char *kind, const std::string &what, int64_t bytes)
{
    if (g.opt->report)
        g.opt->report(g.opt->ctx, kind, what.c_str(), bytes);
}

// Every repository with manifests or holds, by the repository walk. With
// made_since, only where a repository made since the first walk can be:
// a repository is made only under a name no component of which begins
// with '_' or '.', so directories named so (every repository's _layers and
// _manifests, thousands of entries each) are not read again.
int list_repos(std::vector<std::string> *out, bool made_since = false)
{
    out->clear();
    const auto add = [](const char *name, void *ctx) {
        static_cast<std::vector<std::string> *>(ctx)->emplace_back(name);
        return 0;
    };
    const auto reserved = [](const char *name, void *) {
        const char *last = strrchr(name, '/');
        last = last ? last + 1 : name;
        return last[0] == '_' || last[0] == '.' ? 1 : 0;
    };
    if (repo_each(REPO_WITH_MANIFESTS_OR_HOLDS, add, made_since ? +reserved : nullptr, out) != 0) {
        set_fault("cannot walk the repositories");
        return -1;
    }
    return 0;
}

std::string digest_of(const std::string &hex)
{
    char digest[REG_DIGEST_BUF];
    digest_of_hex_name(hex.c_str(), digest);
    return digest;
}

struct manifest_info {
    manifest_links links;
    bool tagged = false;
    bool young = false;
    int64_t bytes = 0;
};

struct manifests_read {
    gc_state *g;
    const char *name;
    std::unordered_map<std::string, manifest_info> *all;
};

// Reads every manifest of a repository with what it names, and which of
// them a tag names.
int read_manifests(gc_state &g, const char *name, std::unordered_map<std::string, manifest_info> *out)
{
    manifests_read r{&g, name, out};
    const auto read_body = [](const char *hex, int, void *ctx) {
        manifests_read *m = static_cast<manifests_read *>(ctx);
        char path[REG_PATH_BUF];
        manifest_body_path(m->name, hex, path, sizeof path);
        struct stat st;
        uint64_t len = 0;
        // A link is followed as a lookup follows it: what it serves is kept.
        if (stat(path, &st) != 0 || read_file(path, m->g->body.data(), m->g->body.size(), &len) != 0)
            return 0; // removed meanwhile: it names nothing any more
        manifest_info &info = (*m->all)[hex];
        manifest_links_read(m->g->body.data(), len, &info.links);
        info.young = !old_enough(*m->g, st);
        info.bytes = static_cast<int64_t>(st.st_size);
        return 0;
    };
    const auto mark_tagged = [](const char *, const char *digest, void *ctx) {
        manifests_read *m = static_cast<manifests_read *>(ctx);
        auto it = m->all->find(digest + DIGEST_PREFIX_LEN);
        if (it != m->all->end())
            it->second.tagged = true;
        return 0;
    };
    // A listing cut short could make a kept manifest look untagged.
    if (manifest_each(name, read_body, &r) != 0 || tag_each(name, mark_tagged, &r) != 0) {
        set_fault("cannot read the manifests of repository: %s", name);
        return -1;
    }
    return 0;
}

// Which manifests stay: all of them, or with delete_untagged those a tag
// names, those too young to judge, what a kept index lists and the
// referrers of what is kept.
digest_set kept_manifests(const gc_state &g, const std::unordered_map<std::string, manifest_info> &all)
{
    digest_set kept;
    for (const auto &[hex, m] : all)
        if (!g.opt->delete_untagged || m.tagged || m.young)
            kept.insert(hex);
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto &[hex, m] : all) {
            if (kept.count(hex)) {
                for (const std::string &child : m.links.manifests)
                    grew |= all.count(child.substr(DIGEST_PREFIX_LEN)) &&
                            kept.insert(child.substr(DIGEST_PREFIX_LEN)).second;
            } else if (!m.links.subject.empty() && kept.count(m.links.subject.substr(DIGEST_PREFIX_LEN))) {
                grew |= kept.insert(hex).second;
            }
        }
    }
    return kept;
}

// Gives up a hold by renaming it to its released mark (the hold's time
// travels with it, the mark's ctime says when), inside the holds directory
// open as dir_fd.
int release_hold(gc_state &g, const char *name, int dir_fd, const std::string &hex)
{
    const std::string digest = digest_of(hex);
    const std::string what = std::string(name) + "@" + digest;
    report(g, KIND_HOLD, what, 0);
    g.res->holds++;
    g.released.insert(what);
    if (g.opt->dry_run)
        return 0;
    char mark[REG_PATH_BUF];
    hold_released_name(hex.c_str(), mark, sizeof mark);
    if (renameat(dir_fd, hex.c_str(), dir_fd, mark) != 0 && errno != ENOENT) {
        set_fault("cannot give up hold: %s@%s", name, digest.c_str());
        return -1;
    }
    forget_holder(name, digest.c_str());
    return 0;
}

// What one listing of a repository's holds directory found: each hold
// with whether it is older than the grace period, each released mark with
// its ctime.
struct holds_seen {
    const gc_state *g;
    std::unordered_map<std::string, bool> held;
    std::vector<std::pair<std::string, time_t>> marks;
};

// Path of dir below the root, for what gc prints.
std::string below_root(const char *path)
{
    size_t n = strlen(s_root);
    return strncmp(path, s_root, n) == 0 && path[n] == PATH_SEP ? std::string(path + n + 1) : std::string(path);
}

// Removes the empty directories below dir, deepest first, that nothing was
// added to or removed from for the grace period; dir itself stays. True
// when dir is empty afterwards.
bool sweep_empty_below(gc_state &g, const char *dir, bool *failed)
{
    std::vector<std::string> subdirs;
    bool empty = true;
    {
        dir_ptr d(opendir(dir));
        if (!d)
            return false;
        for (const dirent *e; (e = readdir(d.get())) != nullptr;) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            struct stat st;
            if (e->d_type == DT_DIR ||
                (e->d_type == DT_UNKNOWN && fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(st.st_mode)))
                subdirs.emplace_back(e->d_name);
            else
                empty = false;
        }
    }
    for (const std::string &sub : subdirs) {
        char path[REG_PATH_BUF];
        path_join(path, sizeof path, dir, sub.c_str());
        struct stat st;
        // An entry removed below counts as a change of the directory, so its
        // age is read before anything inside it goes.
        bool old = lstat(path, &st) == 0 && old_enough(g, st);
        if (!sweep_empty_below(g, path, failed) || !old || *failed) {
            empty = false;
            continue;
        }
        // Counted, not listed: a busy repository leaves hundreds.
        g.res->dirs++;
        if (g.opt->dry_run)
            continue;
        if (rmdir(path) != 0 && errno != ENOENT) {
            if (errno == ENOTEMPTY || errno == EEXIST) {
                empty = false;
                continue;
            }
            set_fault("cannot remove directory: %s", path);
            *failed = true;
            return false;
        }
    }
    return empty;
}

// The empty directories deleted tags, manifests, referrers and index
// records leave inside a repository's manifest tree, under the repository's
// lock so that no deletion is halfway. A manifest store makes its
// directories before it takes that lock: mkdirs and the store's staging
// (stage_file_remaking_dir) make a directory again that vanished under
// them, and once a file is staged in it the directory is no longer empty.
int sweep_empty_manifest_dirs(gc_state &g, const char *name)
{
    char manifests[REG_PATH_BUF];
    manifests_dir(name, manifests, sizeof manifests);
    dir_ptr d(opendir(manifests));
    if (!d)
        return 0;
    std::vector<std::string> layout_dirs;
    for (const dirent *e; (e = readdir(d.get())) != nullptr;)
        if (manifests_layout_entry(e->d_name))
            layout_dirs.emplace_back(e->d_name);
    d.reset();
    bool failed = false;
    for (const std::string &sub : layout_dirs) {
        char path[REG_PATH_BUF];
        path_join(path, sizeof path, manifests, sub.c_str());
        (void)sweep_empty_below(g, path, &failed);
        if (failed)
            return -1;
    }
    return 0;
}

// One repository, under its lock and its holds' lock.
int gc_repo(gc_state &g, const char *name)
{
    std::unique_ptr<repo_lock> repo;
    std::unique_ptr<repo_lock> holds;
    for (;;) {
        repo = std::make_unique<repo_lock>();
        int r = repo_lock_take(name, repo.get());
        if (r < 0) {
            set_fault("cannot lock repository: %s", name);
            return -1;
        }
        holds = std::make_unique<repo_lock>();
        if (holds_lock_take(name, holds.get()) < 0) {
            set_fault("cannot lock the holds of repository: %s", name);
            return -1;
        }
        // A first manifest may have made the repository's directory since:
        // take its lock first, in the order stores take them.
        char dir[REG_PATH_BUF];
        manifests_dir(name, dir, sizeof dir);
        if (r == 0 || !dir_exists(dir))
            break;
        holds.reset();
        repo.reset();
    }

    std::unordered_map<std::string, manifest_info> all;
    if (read_manifests(g, name, &all) != 0)
        return -1;
    const digest_set kept = kept_manifests(g, all);
    digest_set named;
    for (const auto &[hex, m] : all) {
        if (!kept.count(hex)) {
            report(g, KIND_MANIFEST, std::string(name) + "@" + digest_of(hex), m.bytes);
            g.res->manifests++;
            g.res->manifest_bytes += m.bytes;
            if (!g.opt->dry_run && manifest_remove_files(name, hex.c_str(), 1) != 0)
                return -1;
            continue;
        }
        for (const std::string &blob : m.links.blobs)
            named.insert(blob);
    }
    for (const std::string &blob : named)
        g.referenced.insert(blob);
    // Index records whose index is gone (a removal cut short), and the
    // directories stores written before left empty.
    if (!g.opt->dry_run)
        index_children_tidy(name, nullptr);

    // One listing of the holds directory under its lock, where no hold is
    // made or removed by anyone else: what it lists is what is held.
    holds_seen seen{&g, {}, {}};
    const auto look = [](int dir_fd, const char *entry, const char *hex, int released, void *ctx) {
        holds_seen *h = static_cast<holds_seen *>(ctx);
        struct stat st;
        if (fstatat(dir_fd, entry, &st, 0) != 0)
            return 0;
        if (released)
            h->marks.push_back({hex, st.st_ctime});
        else
            h->held.emplace(hex, old_enough(*h->g, st));
        return 0;
    };
    if (hold_entry_each(name, look, &seen) != 0) {
        set_fault("cannot read the holds of repository: %s", name);
        return -1;
    }
    char holds_dir[REG_PATH_BUF];
    repo_holds_dir(name, holds_dir, sizeof holds_dir);
    fd_guard dir_fd(open(holds_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.fd < 0 && (seen.held.size() > 0 || seen.marks.size() > 0)) {
        set_fault("cannot open %s", holds_dir);
        return -1;
    }
    // A released mark has done its work once the blob is held again, or
    // when no push can still be between its blob check and its manifest:
    // after the grace period, and never sooner than the default one, so
    // that a collector run with a short grace in a loop does not take the
    // marks of its own previous runs. Marks first: a hold given up below
    // leaves a new mark under the same name.
    const int64_t mark_life = g.opt->grace_seconds > REG_GC_GRACE_DEFAULT ? g.opt->grace_seconds : REG_GC_GRACE_DEFAULT;
    for (const auto &[hex, ctime] : seen.marks) {
        if (g.opt->dry_run || (!seen.held.count(hex) && g.now - ctime < mark_life))
            continue;
        char mark[REG_PATH_BUF];
        hold_released_name(hex.c_str(), mark, sizeof mark);
        (void)unlinkat(dir_fd.fd, mark, 0);
    }
    for (const auto &[hex, old] : seen.held) {
        if (!old || named.count(digest_of(hex)))
            continue;
        if (release_hold(g, name, dir_fd.fd, hex) != 0)
            return -1;
    }
    // One sync for every hold given up and mark removed.
    if (!g.opt->dry_run && dir_fd.fd >= 0 && fsync(dir_fd.fd) != 0) {
        set_fault("cannot sync %s", holds_dir);
        return -1;
    }
    return sweep_empty_manifest_dirs(g, name);
}

// Whether some repository holds the blob now (a dry run counts the holds
// it would have given up as gone).
bool held_anywhere(const gc_state &g, const std::string &digest)
{
    for (const std::string &name : g.repos) {
        char hold[REG_PATH_BUF];
        repo_hold_path(name.c_str(), digest.c_str(), hold, sizeof hold);
        if (file_exists(hold) && !(g.opt->dry_run && g.released.count(name + "@" + digest)))
            return true;
    }
    return false;
}

struct locked_blob {
    std::string digest;
    int64_t bytes;
    fd_guard fd;
    locked_blob(std::string d, int64_t b, int f) : digest(std::move(d)), bytes(b), fd(f) {}
};

// Removes the bytes of a batch of blobs that nothing held when it was
// looked at; every blob is locked first, then the holds are read again.
int sweep_batch(gc_state &g, std::vector<std::unique_ptr<locked_blob>> &batch)
{
    if (!g.opt->dry_run) {
        // Every repository made meanwhile counts too: one that holds a blob
        // of the batch made its hold before the blob was locked here.
        std::vector<std::string> now;
        if (list_repos(&now, true) != 0)
            return -1;
        for (std::string &name : now)
            if (g.repo_set.insert(name).second)
                g.repos.push_back(std::move(name));
    }
    for (auto &b : batch) {
        if (held_anywhere(g, b->digest))
            continue;
        report(g, KIND_BLOB, b->digest, b->bytes);
        g.res->blobs++;
        g.res->blob_bytes += b->bytes;
        if (g.opt->dry_run)
            continue;
        // The list of its holders first, while no hold can be made.
        forget_holders(b->digest.c_str());
        char path[REG_PATH_BUF];
        blob_path_for_digest(b->digest.c_str(), path, sizeof path);
        if (unlink(path) != 0 && errno != ENOENT) {
            set_fault("cannot remove blob: %s", path);
            return -1;
        }
    }
    batch.clear();
    return 0;
}

// The blobs of one algorithm's directory; batch carries over to the next.
int sweep_algo_blobs(gc_state &g, const digest_algo *a, std::vector<std::unique_ptr<locked_blob>> &batch)
{
    char algo[REG_PATH_BUF];
    blob_algo_dir(a, algo, sizeof algo);
    dir_ptr d(opendir(algo));
    if (!d)
        return 0;
    std::vector<std::string> fanouts;
    for (const dirent *e; (e = readdir(d.get())) != nullptr;)
        if (strlen(e->d_name) == 2 && e->d_name[0] != '.')
            fanouts.emplace_back(e->d_name);
    for (const std::string &fan : fanouts) {
        char fan_dir[REG_PATH_BUF];
        path_join(fan_dir, sizeof fan_dir, algo, fan.c_str());
        dir_ptr fd_dir(opendir(fan_dir));
        if (!fd_dir)
            continue;
        // The names first, then the blobs: removals below change the
        // directory, and a listing read meanwhile may give a name twice on
        // some file systems (a blob locked twice would lose its lock with
        // either descriptor). Each blob is opened by its name relative to
        // the directory: no path is resolved again per blob.
        std::vector<std::string> names;
        for (const dirent *e; (e = readdir(fd_dir.get())) != nullptr;)
            // Only what blob_path_for_digest leads back to here.
            if (is_hex_name(e->d_name) && hex_name_algo(e->d_name) == a && strncmp(e->d_name, fan.c_str(), 2) == 0)
                names.emplace_back(e->d_name);
        for (const std::string &hex : names) {
            const std::string digest = digest_of(hex);
            if (g.referenced.count(digest))
                continue;
            // An exclusive record lock needs a descriptor open for writing.
            fd_guard fd(openat(dirfd(fd_dir.get()), hex.c_str(), (g.opt->dry_run ? O_RDONLY : O_RDWR) | O_CLOEXEC));
            struct stat st;
            if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !old_enough(g, st))
                continue;
            if (!g.opt->dry_run && (lock_fd(fd.fd, 1) != 0 || fstat(fd.fd, &st) != 0 || st.st_nlink == 0))
                continue;
            batch.push_back(std::make_unique<locked_blob>(digest, static_cast<int64_t>(st.st_size), fd.release()));
            if (batch.size() >= BLOB_BATCH && sweep_batch(g, batch) != 0)
                return -1;
        }
    }
    return 0;
}

int sweep_blobs(gc_state &g)
{
    std::vector<std::unique_ptr<locked_blob>> batch;
    for (const digest_algo &a : DIGEST_ALGOS)
        if (sweep_algo_blobs(g, &a, batch) != 0)
            return -1;
    return batch.empty() ? 0 : sweep_batch(g, batch);
}

// Uploads not written to for the grace period, each removed under its own
// lock so that no append is cut; owner records whose upload is gone.
int sweep_uploads(gc_state &g)
{
    char uploads[REG_PATH_BUF];
    uploads_dir(uploads, sizeof uploads);
    std::vector<std::string> ids;
    {
        dir_ptr d(opendir(uploads));
        for (const dirent *e; d && (e = readdir(d.get())) != nullptr;) {
            char id[REG_UUID_BUF];
            if (upload_file_id(e->d_name, id))
                ids.emplace_back(id);
        }
    }
    for (const std::string &id : ids) {
        if (!uuid_valid(id.c_str()))
            continue;
        upload_handle upload;
        if (upload_open(id.c_str(), 1, &upload) != 0)
            continue; // finished or cancelled meanwhile
        struct stat st;
        // Written to recently: mtime alone, a name change is no activity.
        if (fstat(upload.fd, &st) != 0 || g.now - st.st_mtime < g.opt->grace_seconds)
            continue;
        report(g, KIND_UPLOAD, id, static_cast<int64_t>(st.st_size));
        g.res->uploads++;
        g.res->upload_bytes += static_cast<int64_t>(st.st_size);
        if (g.opt->dry_run)
            continue;
        if (unlink(upload.path) != 0 && errno != ENOENT) {
            set_fault("cannot remove upload: %s", upload.path);
            return -1;
        }
    }
    char owners[REG_PATH_BUF];
    upload_owners_dir(owners, sizeof owners);
    dir_ptr d(opendir(owners));
    for (const dirent *e; d && (e = readdir(d.get())) != nullptr;) {
        if (!uuid_valid(e->d_name))
            continue;
        char part[REG_PATH_BUF];
        char owner[REG_PATH_BUF];
        upload_path_for_uuid(e->d_name, part, sizeof part);
        upload_owner_path(e->d_name, owner, sizeof owner);
        struct stat st;
        if (!g.opt->dry_run && !file_exists(part) && stat(owner, &st) == 0 && old_enough(g, st))
            (void)unlink(owner);
    }
    return 0;
}

// The temporary files of writers killed before their rename, anywhere in
// the store: older than the grace period, and not of a process alive on
// this machine (a short grace must not take the file a writer is about to
// rename; on a shared store another node's writer is protected by the
// grace period alone). Symbolic links are not followed. The name says
// what may be one, so only those entries are looked at: the directory
// listings answer for the blobs, holds and records, which are most of the
// store. false when a removal failed (a tree that vanished or cannot be
// read leaves its temporary files for the next run).
bool sweep_temp_below(gc_state &g, int parent_fd, const char *entry, const std::string &path)
{
    int fd = openat(parent_fd, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return true;
    dir_ptr d = dir_from_fd(fd);
    if (!d)
        return true;
    for (const dirent *e; (e = readdir(d.get())) != nullptr;) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        const entry_kind kind = entry_kind_of(d.get(), e);
        if (kind == ENTRY_DIR) {
            if (!sweep_temp_below(g, dirfd(d.get()), e->d_name, path + PATH_SEP_STR + e->d_name))
                return false;
            continue;
        }
        const long writer = temp_file_writer(e->d_name);
        struct stat st;
        if (writer <= 0 || kind == ENTRY_LINK || fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || !old_enough(g, st) ||
            kill(static_cast<pid_t>(writer), 0) == 0 || errno == EPERM)
            continue;
        const std::string file = path + PATH_SEP_STR + e->d_name;
        report(g, KIND_TEMP, below_root(file.c_str()), static_cast<int64_t>(st.st_size));
        g.res->temps++;
        g.res->temp_bytes += static_cast<int64_t>(st.st_size);
        if (!g.opt->dry_run && unlinkat(dirfd(d.get()), e->d_name, 0) != 0 && errno != ENOENT) {
            set_fault("cannot remove temporary file: %s", file.c_str());
            return false;
        }
    }
    return true;
}

int sweep_temp_files(gc_state &g)
{
    fd_guard root(open(s_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const char *area : STORE_CONTENT_DIRS) {
        char dir[REG_PATH_BUF];
        path_join(dir, sizeof dir, s_root, area);
        if (root.fd >= 0 && !sweep_temp_below(g, root.fd, area, dir))
            return -1;
    }
    return 0;
}

} // namespace

int reg_gc(const reg_gc_options *options, reg_gc_result *out)
{
    if (!options || !out) {
        set_error("NULL argument");
        return -1;
    }
    *out = {};
    if (require_ready() != 0)
        return -1;
    if (options->grace_seconds < 0) {
        set_error("grace period must not be negative");
        return -1;
    }
    // Before its upgrade a store does not know who holds what: every blob
    // would look free.
    if (reg_storage_holds_complete() != 1) {
        set_error("the store has no record of repository holds yet: run the upgrade first");
        return -1;
    }
    gc_state g{options, out, time(nullptr), {}, {}, {}, {}, {}};
    try {
        g.body.resize(REG_MANIFEST_MAX + 1);
        if (list_repos(&g.repos) != 0)
            return -1;
        g.repo_set.insert(g.repos.begin(), g.repos.end());
        for (const std::string &name : g.repos)
            if (gc_repo(g, name.c_str()) != 0)
                return -1;
        if (sweep_blobs(g) != 0 || sweep_uploads(g) != 0 || sweep_temp_files(g) != 0)
            return -1;
    } catch (const std::bad_alloc &) {
        set_error_kind(REG_ERR_NO_MEMORY, "out of memory");
        return -1;
    }
    return 0;
}
