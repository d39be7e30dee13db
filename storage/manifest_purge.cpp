// Deletion of a manifest by its digest as the registry API means it: the
// manifest goes, together with every tag of the repository that names it.
// reg_manifest_delete keeps its narrower rule (by digest it only drops the
// revision link while a tag still names the manifest); a client that
// deletes by digest and is told 202 expects the manifest to be gone.
#include <cstring>

#include "fs.h"
#include "ident.h"
#include "layout.h"
#include "manifest.h"
#include "state.h"
#include "tag_publish.h"
#include "walk.h"

namespace {

// Removes every tag of the repository that names the digest, durably.
// 0, or -1 with the message when an existing link cannot be removed.
int untag_all(const char *name, const char *digest)
{
    struct untag {
        const char *name;
        const char *digest;
    } u{name, digest};
    const auto untag_one = [](const char *tag, const char *named, void *ctx) {
        const untag *x = static_cast<const untag *>(ctx);
        if (strcmp(named, x->digest) != 0)
            return 0;
        if (tag_unpublish(x->name, tag) != 0) {
            set_fault("delete tag failed");
            return WALK_VISIT_FAILED;
        }
        return 0;
    };
    // A tags directory that cannot be read leaves tags naming a manifest
    // that is gone, which answer "not found" like any such tag.
    return tag_each(name, untag_one, &u) == WALK_VISIT_FAILED ? -1 : 0;
}

} // namespace

int reg_manifest_delete_digest(const char *name, const char *digest)
{
    if (!name || !digest) {
        set_error("NULL argument");
        return -1;
    }
    if (check_repo_digest(name, digest) != 0)
        return -1;
    const char *hex = digest + DIGEST_PREFIX_LEN;
    repo_lock lock;
    int locked = repo_lock_take(name, &lock);
    if (locked < 0) {
        set_fault("cannot lock repository: %s", name);
        return -1;
    }
    char body_path[REG_PATH_BUF];
    manifest_body_path(name, hex, body_path, sizeof body_path);
    if (locked == 1 || !file_exists(body_path)) {
        set_error_kind(REG_ERR_NOT_FOUND, "manifest body not found: %s@%s", name, digest);
        return -1;
    }
    // The body goes first, so that a failure further on never leaves a
    // manifest served that was reported deleted; tags left naming it then
    // answer "not found" like any tag of a removed manifest.
    if (manifest_remove_files(name, hex, 1) != 0)
        return -1;
    return untag_all(name, digest);
}
