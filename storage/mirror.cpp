// What the pull-through cache keeps in the store besides what a push would:
// manifests stored before what they name is fetched, and the small files
// that coordinate the fetching processes (a lease and a progress record per
// blob being fetched, the time a tag was last confirmed upstream, tokens),
// below <root>/mirror, apart from blobs, repositories and uploads so that gc,
// verify and the listings never meet them.
#include <cstdio>
#include <cstring>

#include <yyjson.h>

#include "fs.h"
#include "ident.h"
#include "layout.h"
#include "manifest.h"
#include "reg_storage.h"
#include "state.h"
#include "upload.h"

namespace {

// An index is what lists manifests; upstream's content type is its own
// word, the body's shape is what the store checks it by.
bool body_is_index(const void *body, uint64_t len)
{
    yyjson_doc *doc = yyjson_read(static_cast<const char *>(body), static_cast<size_t>(len), 0);
    if (!doc)
        return false;
    const bool index = yyjson_is_arr(yyjson_obj_get(yyjson_doc_get_root(doc), "manifests"));
    yyjson_doc_free(doc);
    return index;
}

} // namespace

int reg_mirror_manifest_put(const char *name, const char *reference, const void *body, uint64_t body_len,
                            const char *content_type, char *out_digest)
{
    if (!body) {
        set_error("NULL argument");
        return -1;
    }
    const manifest_kind kind = body_is_index(body, body_len) ? MANIFEST_INDEX : MANIFEST_IMAGE;
    return manifest_store(kind, name, reference, nullptr, 0, body, body_len, content_type, out_digest,
                          MANIFEST_LINKS_LATER);
}

int reg_mirror_path(const char *kind, const char *key, char *out, size_t size)
{
    if (!kind || !key || !out || size == 0) {
        set_error("NULL argument");
        return -1;
    }
    if (require_ready() != 0)
        return -1;
    // Keys are names, tags and URLs: hashed, every one is a plain file name.
    char digest[REG_DIGEST_BUF];
    content_digest(&DIGEST_ALGOS[DIGEST_SHA256], key, strlen(key), digest);
    char dir[REG_PATH_BUF];
    if (snprintf(dir, sizeof dir, "%s/mirror/%s", s_root, kind) >= static_cast<int>(sizeof dir) ||
        snprintf(out, size, "%s/%s", dir, digest + DIGEST_PREFIX_LEN) >= static_cast<int>(size)) {
        set_error("path buffer too small");
        return -1;
    }
    if (mkdirs(dir) != 0) {
        set_fault("cannot make %s", dir);
        return -1;
    }
    return 0;
}

int reg_mirror_upload_path(const char *upload_uuid, char *out, size_t size)
{
    if (check_upload_id(upload_uuid) != 0)
        return -1;
    char path[REG_PATH_BUF];
    upload_path_for_uuid(upload_uuid, path, sizeof path);
    if (strlen(path) >= size) {
        set_error("path buffer too small");
        return -1;
    }
    snprintf(out, size, "%s", path);
    return 0;
}
