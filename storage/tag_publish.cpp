// Tag directories published whole (tag_publish.h) and the upgrade that
// brings the tags of an older store to that rule.
#include "tag_publish.h"

#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fs.h"
#include "layout.h"
#include "reg_storage.h"
#include "state.h"
#include "walk.h"

namespace {

constexpr const char TAGS_MARKER_TEXT[] = "every tag directory is made with its link and removed whole\n";

// Directories first from the bottom; a symbolic link is removed, never
// followed.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    (void)remove(path);
    return 0;
}

} // namespace

int tags_published(void)
{
    char path[REG_PATH_BUF];
    tags_marker_path(path, sizeof path);
    return file_probe(path);
}

int mark_tags_published(void)
{
    char path[REG_PATH_BUF];
    tags_marker_path(path, sizeof path);
    if (write_file(path, TAGS_MARKER_TEXT, sizeof TAGS_MARKER_TEXT - 1) != 0) {
        set_fault("cannot write %s", path);
        return -1;
    }
    return 0;
}

void tag_staging_remove(const char *staging)
{
    (void)nftw(staging, remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

int tag_publish(const char *name, const char *tag, const char *staging)
{
    char tags[REG_PATH_BUF];
    manifest_tags_dir(name, tags, sizeof tags);
    char tag_dir[REG_PATH_BUF];
    path_join(tag_dir, sizeof tag_dir, tags, tag);
    // An empty directory in the way (left by a deletion of an older
    // version) is replaced like a missing one.
    if (rename(staging, tag_dir) == 0)
        return sync_dir(tags);
    if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR)
        return -1;
    // The tag is there: its link is replaced whole, so that the directory
    // never lacks one.
    char current[REG_PATH_BUF];
    char from[REG_PATH_BUF];
    path_join(current, sizeof current, staging, TAG_CURRENT_DIR_NAME);
    path_join(from, sizeof from, current, LINK_FILE_NAME);
    char to[REG_PATH_BUF];
    manifest_tag_path(name, tag, to, sizeof to);
    path_join(current, sizeof current, tag_dir, TAG_CURRENT_DIR_NAME);
    // A tag directory of an older version may lack its current directory.
    if (mkdirs(current) != 0 || rename(from, to) != 0 || sync_dir(current) != 0)
        return -1;
    tag_staging_remove(staging);
    return 0;
}

int tag_unpublish(const char *name, const char *tag)
{
    char tags[REG_PATH_BUF];
    manifest_tags_dir(name, tags, sizeof tags);
    char tag_dir[REG_PATH_BUF];
    path_join(tag_dir, sizeof tag_dir, tags, tag);
    char staging[REG_PATH_BUF];
    tag_staging_dir(name, "old", staging, sizeof staging);
    if (rename(tag_dir, staging) != 0)
        return errno == ENOENT ? 0 : -1;
    if (sync_dir(tags) != 0)
        return -1;
    tag_staging_remove(staging);
    return 0;
}

namespace {

struct publish_counts {
    int64_t repos = 0;
    int64_t removed = 0;
};

// One repository under its lock: what the tag list of an older store
// passed over (a tag directory without its link, as a lookup reads it) is
// taken out, and so are staging directories that a writer left behind.
int publish_repository(const char *name, void *ctx)
{
    publish_counts *counts = static_cast<publish_counts *>(ctx);
    repo_lock lock;
    if (repo_lock_take(name, &lock) != 0)
        return 0; // gone meanwhile
    tag_dir td;
    int opened = tag_dir_open(name, &td);
    if (opened < 0) {
        set_fault("cannot read the tags of repository: %s", name);
        return WALK_VISIT_FAILED;
    }
    counts->repos++;
    if (opened == 1)
        return 0;
    std::vector<std::string> staged;
    std::vector<std::string> bare;
    for (;;) {
        errno = 0;
        const dirent *e = readdir(td.dir.get());
        if (!e)
            break;
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (tag_staging_entry(e->d_name))
            staged.emplace_back(e->d_name);
        else if (entry_kind_of(td.dir.get(), e) == ENTRY_DIR && !tag_dir_link_present(&td, e->d_name))
            bare.emplace_back(e->d_name);
    }
    if (errno != 0) {
        set_fault("cannot read the tags of repository: %s", name);
        return WALK_VISIT_FAILED;
    }
    char tags[REG_PATH_BUF];
    manifest_tags_dir(name, tags, sizeof tags);
    for (const std::string &entry : staged) {
        char path[REG_PATH_BUF];
        path_join(path, sizeof path, tags, entry.c_str());
        tag_staging_remove(path);
        counts->removed++;
    }
    for (const std::string &tag : bare) {
        if (tag_unpublish(name, tag.c_str()) != 0) {
            set_fault("cannot remove tag directory %s of repository %s", tag.c_str(), name);
            return WALK_VISIT_FAILED;
        }
        counts->removed++;
    }
    return 0;
}

} // namespace

int reg_storage_publish_tags(int64_t *out_repos, int64_t *out_removed)
{
    if (out_repos)
        *out_repos = 0;
    if (out_removed)
        *out_removed = 0;
    if (require_ready() != 0)
        return -1;
    publish_counts counts;
    int rc = 0;
    try {
        rc = repo_each(REPO_WITH_MANIFESTS, publish_repository, nullptr, &counts);
    } catch (const std::bad_alloc &) {
        set_error_kind(REG_ERR_NO_MEMORY, "out of memory");
        return -1;
    }
    if (rc == -1)
        set_fault("cannot walk the repositories");
    if (out_repos)
        *out_repos = counts.repos;
    if (out_removed)
        *out_removed = counts.removed;
    return rc != 0 ? -1 : mark_tags_published();
}
