// Which repository holds which blob, and which repository an upload belongs
// to. The bytes of a blob are stored once (blobs/<algo>/<hh>/<hex>) and
// shared; a repository sees only the blobs it holds: those it finished an
// upload of or mounted from a repository that held them. A hold is a file
// repositories/<name>/_layers/<hex> holding the digest string, written and
// removed atomically, so concurrent holders need no lock: linking twice
// leaves one hold, and of two removals one finds nothing.
//
// Each blob also lists the repositories that hold it, so that a mount that
// names no source finds one without walking every repository: an empty
// file per holder, holders/<algo>/<hh>/<hex>/<key> (layout.h), made before
// the hold and removed after it, under the repository's holds lock as the
// hold is. The list is a shortcut to a holder, never the proof of a hold:
// every reader checks the hold itself, so a record left by a step cut short
// misleads nobody, and the records are not synced (a blob's first hold
// would cost four more directory syncs): one lost in a crash only sends a
// mount without a source to an upload until the upgrade lists the hold
// again. The blob's list goes with its bytes (garbage collection, under the
// blob's exclusive lock, before the bytes: every hold is made under a lock
// of the blob file, so no record is being made meanwhile).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <yyjson.h>

#include "json_doc.h"
#include "fs.h"
#include "holds.h"
#include "ident.h"
#include "index_children.h"
#include "layout.h"
#include "state.h"
#include "upload.h"
#include "walk.h"

namespace {

// An owner record holds a repository name; the spare byte shows a longer one.
constexpr size_t OWNER_BUF = REG_LIST_NAME_BUF + 1;
constexpr const char HOLDS_MARKER_TEXT[] = "every repository records the blobs it holds in _layers\n";

// The checks every hold operation starts with, in this order.
int check_name_digest(const char *name, const char *digest)
{
    if (!name || !digest) {
        set_error("NULL argument");
        return -1;
    }
    if (check_repo_digest(name, digest) != 0)
        return -1;
    return 0;
}

bool blob_stored(const char *digest)
{
    char path[REG_PATH_BUF];
    blob_path_for_digest(digest, path, sizeof path);
    return file_exists(path) != 0;
}

// The record of a hold in the blob's list of holders, an empty file, made
// when missing, with the directories on its way. Under the repository's
// holds lock. 1 when made, 0 when it was there, -1 with the fault recorded.
int write_holder(const char *name, const char *digest)
{
    char record[REG_PATH_BUF];
    blob_holder_path(digest, name, record, sizeof record);
    for (int attempt = 0; attempt < 2; ++attempt) {
        fd_guard fd(open(record, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.fd >= 0 || errno == EEXIST)
            return fd.fd >= 0 ? 1 : 0;
        if (errno != ENOENT)
            break;
        // Every level below the root, whoever makes it first.
        char dir[REG_PATH_BUF];
        blob_holders_dir(digest, dir, sizeof dir);
        for (char *p = dir + 1;; ++p) {
            const bool end = *p == '\0';
            if (!end && *p != PATH_SEP)
                continue;
            *p = '\0';
            if (mkdir(dir, 0777) != 0 && errno != EEXIST)
                break;
            if (end)
                break;
            *p = PATH_SEP;
        }
    }
    set_fault("cannot record holder: %s", record);
    return -1;
}

} // namespace

void forget_holder(const char *name, const char *digest)
{
    // A record left behind names a repository that readers find not
    // holding the blob: its removal need not be durable.
    char record[REG_PATH_BUF];
    blob_holder_path(digest, name, record, sizeof record);
    (void)unlink(record);
}

void forget_holders(const char *digest)
{
    char dir[REG_PATH_BUF];
    blob_holders_dir(digest, dir, sizeof dir);
    // Mostly empty already: each hold given up took its record with it.
    if (rmdir(dir) == 0 || errno == ENOENT)
        return;
    dir_ptr d(opendir(dir));
    for (const dirent *e; d && (e = readdir(d.get())) != nullptr;) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        char record[REG_PATH_BUF];
        path_join(record, sizeof record, dir, e->d_name);
        (void)unlink(record);
    }
    (void)rmdir(dir);
}

int write_hold(const char *name, const char *digest)
{
    char dir[REG_PATH_BUF];
    repo_holds_dir(name, dir, sizeof dir);
    if (mkdirs(dir) != 0) {
        set_fault("cannot create holds directory: %s", dir);
        return -1;
    }
    // Under the lock garbage collection gives holds up under: it judges a
    // hold's age and renames it in one step, so a hold made young here is
    // never given up on its age from before.
    repo_lock lock;
    if (holds_lock_take(name, &lock) != 0) {
        set_fault("cannot lock the holds of repository: %s", name);
        return -1;
    }
    // The holder's record first: a hold made is never without it.
    if (write_holder(name, digest) < 0)
        return -1;
    char path[REG_PATH_BUF];
    repo_hold_path(name, digest, path, sizeof path);
    if (file_exists(path)) {
        // Held again just now: young again, so that garbage collection
        // gives the push that needs it the grace period.
        (void)utimensat(AT_FDCWD, path, nullptr, 0);
        return 0;
    }
    if (write_file(path, digest, strlen(digest)) != 0) {
        set_fault("cannot record hold: %s", path);
        return -1;
    }
    return 0;
}

// The blob's lock, shared, keeps garbage collection from removing the bytes
// while the hold is made; a blob it removed before (no name left) is not
// there to hold.
int link_hold(const char *name, const char *digest)
{
    char blob[REG_PATH_BUF];
    blob_path_for_digest(digest, blob, sizeof blob);
    fd_guard fd(open(blob, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.fd < 0 || lock_fd(fd.fd, 0) != 0 || fstat(fd.fd, &st) != 0 || st.st_nlink == 0) {
        if (fd.fd >= 0 && errno == 0)
            errno = ENOENT;
        set_missing("blob not found: %s", digest);
        return -1;
    }
    return write_hold(name, digest);
}

int manifest_links_read(const char *body, size_t len, manifest_links *out)
{
    json_doc_ptr doc(yyjson_read(body, len, 0));
    yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    if (!yyjson_is_obj(root))
        return -1;
    auto digest_of = [](yyjson_val *desc) -> const char * {
        yyjson_val *digest = yyjson_is_obj(desc) ? yyjson_obj_get(desc, "digest") : nullptr;
        const char *text = yyjson_is_str(digest) ? yyjson_get_str(digest) : nullptr;
        return text && digest_any_valid(text) ? text : nullptr;
    };
    auto take_blob = [&](yyjson_val *desc) {
        const char *d = digest_of(desc);
        if (!d)
            return;
        out->blobs.emplace_back(d);
        if (yyjson_obj_get(desc, "urls"))
            out->external.emplace_back(d);
    };
    auto each_of = [&](const char *key, auto take) {
        // By the iterator: an array is a list, and reaching its i-th
        // element from the start would make a large index quadratic.
        yyjson_val *list = yyjson_obj_get(root, key);
        yyjson_arr_iter it = yyjson_arr_iter_with(list);
        while (yyjson_val *desc = yyjson_arr_iter_next(&it))
            take(desc);
    };
    take_blob(yyjson_obj_get(root, "config"));
    each_of("layers", take_blob);
    each_of("blobs", take_blob);
    each_of("manifests", [&](yyjson_val *desc) {
        if (const char *d = digest_of(desc))
            out->manifests.emplace_back(d);
    });
    const char *subject = digest_of(yyjson_obj_get(root, "subject"));
    out->subject = subject ? subject : "";
    return 0;
}

int reg_storage_holds_complete(void)
{
    if (require_ready() != 0)
        return -1;
    char path[REG_PATH_BUF];
    holds_marker_path(path, sizeof path);
    return file_exists(path) ? 1 : 0;
}

int mark_holds_complete(void)
{
    char path[REG_PATH_BUF];
    holds_marker_path(path, sizeof path);
    if (write_file(path, HOLDS_MARKER_TEXT, sizeof HOLDS_MARKER_TEXT - 1) != 0) {
        set_fault("cannot write %s", path);
        return -1;
    }
    return 0;
}

int blob_held(const char *name, const char *digest)
{
    char path[REG_PATH_BUF];
    blob_path_for_digest(digest, path, sizeof path);
    int found = file_probe(path);
    if (found == 1) {
        repo_hold_path(name, digest, path, sizeof path);
        found = file_probe(path);
        if (found == 0) {
            // Without the marker every stored blob counts as held.
            holds_marker_path(path, sizeof path);
            found = file_probe(path);
            if (found >= 0)
                return found == 1 ? 0 : 1;
        }
    }
    if (found < 0) {
        set_fault("cannot look up blob %s for %s", digest, name);
        return -1;
    }
    return found;
}

int reg_repo_blob_held(const char *name, const char *digest)
{
    if (check_name_digest(name, digest) != 0)
        return -1;
    return blob_held(name, digest);
}

int manifest_links_present(const char *name, const manifest_links &links)
{
    for (const std::string &digest : links.blobs) {
        bool external = false;
        for (const std::string &e : links.external)
            external = external || e == digest;
        if (external)
            continue;
        int held = blob_held(name, digest.c_str());
        if (held < 0)
            return -1;
        if (held == 0) {
            set_error_kind(REG_ERR_BLOB_UNKNOWN, "blob unknown to repository: %s", digest.c_str());
            return -1;
        }
    }
    for (const std::string &digest : links.manifests) {
        char path[REG_PATH_BUF];
        manifest_body_path(name, digest.c_str() + DIGEST_PREFIX_LEN, path, sizeof path);
        int found = file_probe(path);
        if (found < 0) {
            set_fault("cannot look up manifest %s in %s", digest.c_str(), name);
            return -1;
        }
        if (found == 0) {
            set_error_kind(REG_ERR_MANIFEST_UNKNOWN, "manifest unknown to repository: %s", digest.c_str());
            return -1;
        }
    }
    return 0;
}

int reg_repo_blob_link(const char *name, const char *digest)
{
    if (check_name_digest(name, digest) != 0)
        return -1;
    // A hold makes the repository's directory: not under a reserved name.
    if (!repo_name_creatable(name)) {
        set_error("invalid repository name");
        return -1;
    }
    return link_hold(name, digest);
}

int reg_repo_blob_unlink(const char *name, const char *digest)
{
    if (check_name_digest(name, digest) != 0)
        return -1;
    // Under the lock a manifest store checks its blobs under: a manifest
    // stored is one whose blobs were held when it was published.
    repo_lock lock;
    int locked = holds_lock_take(name, &lock);
    if (locked < 0) {
        set_fault("cannot lock the holds of repository: %s", name);
        return -1;
    }
    char path[REG_PATH_BUF];
    repo_hold_path(name, digest, path, sizeof path);
    if (locked == 1 || unlink(path) != 0) {
        if (locked == 1)
            errno = ENOENT;
        set_missing("blob not held by %s: %s", name, digest);
        return -1;
    }
    if (sync_parent_dir(path) != 0) {
        set_fault("cannot sync holds directory of %s", name);
        return -1;
    }
    forget_holder(name, digest);
    return 0;
}

int reg_blob_holder_each(const char *digest, int (*visit)(const char *name, void *ctx), void *ctx)
{
    if (!digest || !visit) {
        set_error("NULL argument");
        return -1;
    }
    if (require_ready() != 0)
        return -1;
    if (!digest_any_valid(digest)) {
        set_error("invalid digest");
        return -1;
    }
    char dir[REG_PATH_BUF];
    blob_holders_dir(digest, dir, sizeof dir);
    std::vector<std::string> names;
    try {
        dir_ptr d(opendir(dir));
        if (!d && errno != ENOENT && errno != ENOTDIR) {
            set_fault("cannot read the holders of blob %s", digest);
            return -1;
        }
        errno = 0;
        for (const dirent *e; d && (e = readdir(d.get())) != nullptr; errno = 0) {
            char name[REG_PATH_BUF];
            if (blob_holder_name(e->d_name, name, sizeof name) && repo_name_valid(name))
                names.emplace_back(name);
        }
        if (d && errno != 0) {
            set_fault("cannot read the holders of blob %s", digest);
            return -1;
        }
    } catch (const std::bad_alloc &) {
        set_error_kind(REG_ERR_NO_MEMORY, "out of memory");
        return -1;
    }
    for (const std::string &name : names) {
        // The list may name a repository that gave its hold up since.
        const int held = blob_held(name.c_str(), digest);
        if (held < 0)
            return -1;
        if (held == 1 && visit(name.c_str(), ctx) != 0)
            return 1;
    }
    return 0;
}

namespace {

struct holders_rebuild {
    const char *name;
    int64_t written;
};

int rebuild_holder(const char *hex, void *ctx)
{
    holders_rebuild *b = static_cast<holders_rebuild *>(ctx);
    char digest[REG_DIGEST_BUF];
    digest_of_hex_name(hex, digest);
    // Under the lock the hold is given up under, so that no record is
    // written for a hold removed meanwhile.
    repo_lock lock;
    if (holds_lock_take(b->name, &lock) != 0) {
        set_fault("cannot lock the holds of repository: %s", b->name);
        return WALK_VISIT_FAILED;
    }
    char hold[REG_PATH_BUF];
    repo_hold_path(b->name, digest, hold, sizeof hold);
    if (!file_exists(hold))
        return 0;
    const int written = write_holder(b->name, digest);
    if (written < 0)
        return WALK_VISIT_FAILED;
    b->written += written;
    return 0;
}

int rebuild_repo_holders(const char *name, void *ctx)
{
    holders_rebuild *b = static_cast<holders_rebuild *>(ctx);
    b->name = name;
    const int rc = hold_each(name, rebuild_holder, b);
    if (rc == -1)
        set_fault("cannot read the holds of repository: %s", name);
    return rc == 0 ? 0 : WALK_VISIT_FAILED;
}

} // namespace

int reg_storage_rebuild_holders(int64_t *out_written)
{
    if (out_written)
        *out_written = 0;
    if (require_ready() != 0)
        return -1;
    holders_rebuild r{nullptr, 0};
    const int rc = repo_each(REPO_WITH_MANIFESTS_OR_HOLDS, rebuild_repo_holders, nullptr, &r);
    if (rc == -1)
        set_fault("cannot walk the repositories");
    if (out_written)
        *out_written = r.written;
    return rc != 0 ? -1 : 0;
}

int reg_blob_upload_owned(const char *upload_uuid, const char *name)
{
    if (check_upload_id(upload_uuid) != 0)
        return -1;
    if (!name) {
        set_error("NULL argument");
        return -1;
    }
    char path[REG_PATH_BUF];
    upload_owner_path(upload_uuid, path, sizeof path);
    char owner[OWNER_BUF];
    if (read_file(path, owner, sizeof owner, nullptr) != 0) {
        if (errno == ENOENT)
            return 0;
        set_fault("cannot read upload owner: %s", path);
        return -1;
    }
    return strcmp(owner, name) == 0 ? 1 : 0;
}

int64_t reg_repo_open_uploads(const char *name, int64_t stop)
{
    if (!name) {
        set_error("NULL argument");
        return -1;
    }
    char owners[REG_PATH_BUF];
    upload_owners_dir(owners, sizeof owners);
    dir_ptr d(opendir(owners));
    if (!d) {
        if (errno == ENOENT)
            return 0;
        set_fault("cannot list upload owners: %s", owners);
        return -1;
    }
    int64_t count = 0;
    for (const dirent *e; (stop <= 0 || count < stop) && (e = readdir(d.get())) != nullptr;) {
        if (!uuid_valid(e->d_name))
            continue;
        // An owner record outlives its upload only after a crash, until gc
        // takes it: such a record is no open upload.
        char part[REG_PATH_BUF];
        upload_path_for_uuid(e->d_name, part, sizeof part);
        if (reg_blob_upload_owned(e->d_name, name) == 1 && file_exists(part))
            ++count;
    }
    return count;
}

// Links into the repository every stored blob its stored manifests name
// (config, layers, an artifact's blobs). *out_linked (may be null) counts
// the new holds.
static int link_manifest_blobs(const char *name, int64_t *out_linked)
{
    if (out_linked)
        *out_linked = 0;
    if (!name) {
        set_error("NULL argument");
        return -1;
    }
    if (check_repo_name(name) != 0)
        return -1;
    std::unique_ptr<char[]> body(new (std::nothrow) char[REG_MANIFEST_MAX + 1]);
    if (!body) {
        set_error_kind(REG_ERR_NO_MEMORY, "out of memory");
        return -1;
    }
    manifest_links links;
    struct bodies_read {
        const char *name;
        char *body;
        manifest_links *links;
    } r{name, body.get(), &links};
    const auto read_body = [](const char *hex, int, void *ctx) {
        bodies_read *b = static_cast<bodies_read *>(ctx);
        char path[REG_PATH_BUF];
        manifest_body_path(b->name, hex, path, sizeof path);
        uint64_t len = 0;
        // A body removed meanwhile has nothing left to hold.
        if (read_file(path, b->body, REG_MANIFEST_MAX + 1, &len) == 0)
            manifest_links_read(b->body, len, b->links);
        return 0;
    };
    if (manifest_each(name, read_body, &r) != 0) {
        set_fault("cannot read the manifests of repository: %s", name);
        return -1;
    }
    for (const std::string &digest : links.blobs) {
        char hold[REG_PATH_BUF];
        repo_hold_path(name, digest.c_str(), hold, sizeof hold);
        if (!blob_stored(digest.c_str()) || file_exists(hold))
            continue;
        if (link_hold(name, digest.c_str()) != 0)
            return -1;
        if (out_linked)
            ++*out_linked;
    }
    return 0;
}

namespace {

struct upgrade_counts {
    bool enforced = false;
    int64_t repos = 0;
    int64_t linked = 0;
};

int upgrade_repository(const char *name, void *ctx)
{
    upgrade_counts *counts = static_cast<upgrade_counts *>(ctx);
    // Holds are given only where they did not exist yet: once they are
    // enforced, a manifest naming a blob is no proof of having its bytes
    // (it may have been stored before holds were checked, or its blob
    // deleted since). Indexes stored before their lists were recorded get
    // them, so that a tag deletion keeps what they list.
    int64_t linked = 0;
    if ((!counts->enforced && link_manifest_blobs(name, &linked) != 0) || index_children_rebuild(name, nullptr) != 0)
        return WALK_VISIT_FAILED;
    counts->repos++;
    counts->linked += linked;
    return 0;
}

} // namespace

int reg_storage_upgrade_holds(int64_t *out_repos, int64_t *out_linked)
{
    if (out_repos)
        *out_repos = 0;
    if (out_linked)
        *out_linked = 0;
    if (require_ready() != 0)
        return -1;
    upgrade_counts counts;
    const int enforced = reg_storage_holds_complete();
    if (enforced < 0)
        return -1;
    counts.enforced = enforced == 1;
    int rc = repo_each(REPO_WITH_MANIFESTS, upgrade_repository, nullptr, &counts);
    if (rc == -1)
        set_fault("cannot walk the repositories");
    if (out_repos)
        *out_repos = counts.repos;
    if (out_linked)
        *out_linked = counts.linked;
    return rc != 0 ? -1 : mark_holds_complete();
}
