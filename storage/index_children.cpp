// What the stored indexes of a repository list. Deleting the last tag of a
// manifest removes it, unless an index of the same repository lists it: a
// platform manifest pushed by digest and tagged on the side must not vanish
// from under the index that serves it.
//
// Each index leaves one record, whatever it lists:
//
//   _manifests/indexes/<index hex>     the index's digest string (like a link)
//
// and "is this manifest listed here?" is answered by reading the bodies of
// the indexes recorded there. A repository stores few indexes next to its
// platform manifests, and the question is asked only when the last tag of a
// manifest goes, so reading them then costs less than keeping a file per
// listed manifest on every index store (thousands for a large index).
//
// The record is written with the index (manifest_put.cpp), before its body,
// and removed with its files (manifest_remove_files), after its body. A
// record counts only while the body of its index is stored, so one left
// behind by a store or removal that was cut short keeps nothing. Records
// live inside _manifests, where no tag list, catalog, statistic or
// referrers listing looks.
//
// Stores written before kept one record per listed manifest instead,
// index-children/<algo>/<listed hex>/<index hex>. Those are read too, and
// removed with their index, until the upgrade (index_children_rebuild)
// writes the per-index records and removes them.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "fs.h"
#include "holds.h"
#include "ident.h"
#include "index_children.h"
#include "layout.h"
#include "state.h"
#include "walk.h"

namespace {

// A stored manifest's body, whole; false when it is gone or larger than
// any store writes (what such a file lists is not known).
bool read_body(const char *name, const char *hex, std::string *out)
{
    char path[REG_PATH_BUF];
    manifest_body_path(name, hex, path, sizeof path);
    int64_t size = file_size(path);
    if (size < 0 || size > static_cast<int64_t>(REG_MANIFEST_MAX))
        return false;
    out->resize(static_cast<size_t>(size) + 1);
    uint64_t len = 0;
    if (read_file(path, out->data(), out->size(), &len) != 0)
        return false;
    out->resize(static_cast<size_t>(len));
    return true;
}

bool body_stored(const char *name, const char *hex)
{
    char path[REG_PATH_BUF];
    manifest_body_path(name, hex, path, sizeof path);
    return file_exists(path) != 0;
}

// Whether an index body lists the manifest of these digits. A body that
// does not contain them lists it only by a digest spelt with JSON escapes,
// which no client writes but which the parser would read all the same.
bool body_lists(const std::string &body, const char *hex)
{
    const std::string_view text(body);
    if (text.find(hex) == std::string_view::npos && text.find('\\') == std::string_view::npos)
        return false;
    manifest_links links;
    if (manifest_links_read(body.data(), body.size(), &links) != 0)
        return false;
    for (const std::string &digest : links.manifests)
        if (digest.compare(DIGEST_PREFIX_LEN, std::string::npos, hex) == 0)
            return true;
    return false;
}

// The digest-named entries of a directory; an absent directory has none.
// 0, or -1 with errno when it cannot be read.
int hex_names(const char *dir, std::vector<std::string> *out)
{
    out->clear();
    dir_ptr d(opendir(dir));
    if (!d)
        return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
    errno = 0;
    while (const dirent *e = readdir(d.get())) {
        // Temporary files of a record being written are no records.
        if (is_hex_name(e->d_name))
            out->emplace_back(e->d_name);
        errno = 0;
    }
    return errno == 0 ? 0 : -1;
}

// The records of the older kind of the indexes that list one manifest:
// 1 when one of a stored index is there.
int legacy_lists(const char *name, const char *hex)
{
    char dir[REG_PATH_BUF];
    index_child_dir(name, hex, dir, sizeof dir);
    std::vector<std::string> indexes;
    if (hex_names(dir, &indexes) != 0)
        return -1;
    for (const std::string &index : indexes)
        if (body_stored(name, index.c_str()))
            return 1;
    return 0;
}

// Walks the records of the older kind: removes each whose index is not
// stored (every one with all), then each directory left empty. The
// removals need no sync: such a record keeps nothing, and the one an
// upgrade removes was replaced by a per-index record first. *removed
// counts files and directories.
void legacy_remove(const char *name, bool all, int64_t *removed)
{
    char base[REG_PATH_BUF];
    index_children_dir(name, base, sizeof base);
    dir_ptr algos(opendir(base));
    if (!algos)
        return;
    std::vector<std::string> algo_names;
    for (const dirent *e; (e = readdir(algos.get())) != nullptr;)
        if (e->d_name[0] != '.')
            algo_names.emplace_back(e->d_name);
    for (const std::string &algo : algo_names) {
        char algo_dir[REG_PATH_BUF];
        path_join(algo_dir, sizeof algo_dir, base, algo.c_str());
        std::vector<std::string> children;
        (void)hex_names(algo_dir, &children);
        for (const std::string &child : children) {
            char child_dir[REG_PATH_BUF];
            path_join(child_dir, sizeof child_dir, algo_dir, child.c_str());
            dir_ptr d(opendir(child_dir));
            for (const dirent *e; d && (e = readdir(d.get())) != nullptr;) {
                if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || strcmp(e->d_name, "..") == 0))
                    continue;
                // Temporary files of records being written go with them.
                if (!all && is_hex_name(e->d_name) && body_stored(name, e->d_name))
                    continue;
                char record[REG_PATH_BUF];
                path_join(record, sizeof record, child_dir, e->d_name);
                if (unlink(record) == 0)
                    ++*removed;
            }
            if (rmdir(child_dir) == 0)
                ++*removed;
        }
        if (rmdir(algo_dir) == 0)
            ++*removed;
    }
    if (rmdir(base) == 0)
        ++*removed;
}

} // namespace

bool index_record_needed(const manifest_links &links)
{
    return !links.manifests.empty();
}

int index_children_load(const char *name, const char *index_hex, std::vector<std::string> *out_hex)
{
    out_hex->clear();
    char base[REG_PATH_BUF];
    index_children_dir(name, base, sizeof base);
    if (!dir_exists(base))
        return 0;
    try {
        std::string body;
        manifest_links links;
        // A body that is gone or no JSON object lists nothing.
        if (!read_body(name, index_hex, &body) || manifest_links_read(body.data(), body.size(), &links) != 0)
            return 0;
        for (const std::string &digest : links.manifests)
            out_hex->push_back(digest.substr(DIGEST_PREFIX_LEN));
        // An index may list one manifest for several platforms.
        std::sort(out_hex->begin(), out_hex->end());
        out_hex->erase(std::unique(out_hex->begin(), out_hex->end()), out_hex->end());
    } catch (const std::bad_alloc &) {
        out_hex->clear();
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

int index_lists_manifest(const char *name, const char *hex)
{
    char dir[REG_PATH_BUF];
    index_records_dir(name, dir, sizeof dir);
    try {
        std::vector<std::string> indexes;
        if (hex_names(dir, &indexes) != 0)
            return -1;
        std::string body;
        for (const std::string &index : indexes) {
            // A record whose index is gone lists nothing; one whose body
            // exists but cannot be read counts as listing it.
            if (!read_body(name, index.c_str(), &body)) {
                if (body_stored(name, index.c_str()))
                    return -1;
                continue;
            }
            if (body_lists(body, hex))
                return 1;
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    return legacy_lists(name, hex);
}

int index_children_forget(const char *name, const char *index_hex, const std::vector<std::string> &children)
{
    int rc = 0;
    char record[REG_PATH_BUF];
    index_record_path(name, index_hex, record, sizeof record);
    if (file_exists(record)) {
        if (remove_file(record) != 0 || sync_parent_dir(record) != 0) {
            set_fault("cannot remove index record: %s", record);
            rc = -1;
        }
    }
    for (const std::string &child : children) {
        char old[REG_PATH_BUF];
        index_child_record_path(name, child.c_str(), index_hex, old, sizeof old);
        if (remove_file(old) != 0 && rc == 0) {
            set_fault("cannot remove index record: %s", old);
            rc = -1;
        }
        // The directory goes with its last record; another index's
        // record keeps it.
        char dir[REG_PATH_BUF];
        index_child_dir(name, child.c_str(), dir, sizeof dir);
        (void)rmdir(dir);
    }
    return rc;
}

int index_children_rebuild(const char *name, int64_t *out_written)
{
    if (out_written)
        *out_written = 0;
    if (!name) {
        set_error("NULL argument");
        return -1;
    }
    if (check_repo_name(name) != 0)
        return -1;
    // Under the lock of stores and deletions: no tag of a listed manifest
    // can be deleted before its index's record is there, and no index
    // removed between reading its body and writing its record.
    repo_lock lock;
    int locked = repo_lock_take(name, &lock);
    if (locked == 1)
        return 0; // no manifests, nothing listed
    if (locked != 0) {
        set_fault("cannot lock repository: %s", name);
        return -1;
    }
    struct rebuild {
        const char *name;
        int64_t written;
        std::string body;
    } r{name, 0, {}};
    const auto rebuild_one = [](const char *index_hex, int, void *ctx) {
        rebuild *b = static_cast<rebuild *>(ctx);
        char record[REG_PATH_BUF];
        index_record_path(b->name, index_hex, record, sizeof record);
        if (file_exists(record))
            return 0;
        manifest_links links;
        // Removed meanwhile, or no JSON object: it lists nothing.
        if (!read_body(b->name, index_hex, &b->body) ||
            manifest_links_read(b->body.data(), b->body.size(), &links) != 0 || !index_record_needed(links))
            return 0;
        char dir[REG_PATH_BUF];
        index_records_dir(b->name, dir, sizeof dir);
        char link[REG_DIGEST_BUF];
        digest_of_hex_name(index_hex, link);
        // mkdirs syncs each directory it makes into its parent, and
        // write_file the record and the directory that names it.
        if (mkdirs(dir) != 0 || write_file(record, link, strlen(link)) != 0) {
            set_fault("write index record failed: %s", record);
            return WALK_VISIT_FAILED;
        }
        ++b->written;
        return 0;
    };
    int rc = -1;
    try {
        rc = manifest_each(name, rebuild_one, &r);
    } catch (const std::bad_alloc &) {
        set_error_kind(REG_ERR_NO_MEMORY, "out of memory");
        return -1;
    }
    if (rc == -1) {
        char dir[REG_PATH_BUF];
        manifests_dir(name, dir, sizeof dir);
        set_fault("cannot read %s", dir);
    }
    if (rc != 0)
        return -1;
    // Every stored index has its record now, on disk: the older ones say
    // nothing more.
    int64_t removed = 0;
    legacy_remove(name, true, &removed);
    if (out_written)
        *out_written = r.written;
    return 0;
}

void index_children_tidy(const char *name, int64_t *out_removed)
{
    int64_t removed = 0;
    char dir[REG_PATH_BUF];
    index_records_dir(name, dir, sizeof dir);
    std::vector<std::string> indexes;
    if (hex_names(dir, &indexes) == 0) {
        for (const std::string &index : indexes) {
            char record[REG_PATH_BUF];
            path_join(record, sizeof record, dir, index.c_str());
            if (!body_stored(name, index.c_str()) && unlink(record) == 0)
                ++removed;
        }
    }
    legacy_remove(name, false, &removed);
    if (out_removed)
        *out_removed = removed;
}
