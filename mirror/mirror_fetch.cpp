// mirror_fetch: brings one thing from a mirrored repository's upstream
// registry into the store, for the registry's programs (protocol/oci_mirror.h),
// which run it where they would need the HTTP client themselves: they stay
// self-contained, and only a fetch pays for loading libcurl.
//
//   mirror_fetch manifest NAME REFERENCE  by digest: fetched and stored when
//                                         missing; by tag: asked again
//                                         upstream (HEAD, then GET when it
//                                         changed) and stored, the tag's
//                                         trust time started anew
//   mirror_fetch blob NAME DIGEST         fetched into an upload that becomes
//                                         the blob when its digest checks out
//   mirror_fetch tags NAME QUERY          prints the next page's last tag on a
//                                         line, then upstream's tag list under
//                                         the local name
//
// Settings come from the environment (REGISTRY_STORAGE_ROOT and the
// REGISTRY_MIRROR ones); the exit status is an oci_mirror_outcome, and a
// failure's reason goes to standard error.
//
// A blob's fetch holds the blob's lease (a write lock on its lease file) from
// start to end, so that one fetcher works on a blob at a time; another one
// started meanwhile waits for the lock and finds the blob stored, or takes
// over from a fetcher that died. Its record ("<pid> <upload ID> <length>")
// tells the programs which upload to send from; the lock is the kernel's, so
// a killed fetcher leaves nothing that blocks the next.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <yyjson.h>

#include "hv_cgi.h"
#include "oci_mirror.h"
#include "reg_storage.h"
#include "upstream.h"

namespace {

constexpr const char *MANIFEST_ACCEPT =
    "application/vnd.oci.image.manifest.v1+json, application/vnd.oci.image.index.v1+json, "
    "application/vnd.docker.distribution.manifest.v2+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json";
// Upstream bytes are taken into the upload in pieces of this size: few
// appends (each locks the upload) and bounded memory.
constexpr size_t APPEND_PIECE = 1 << 20;
constexpr uint64_t TAG_LIST_MAX = REG_RESULT_SIZE;

struct fetch_context {
    const char *name;
    oci_mirror_upstream up;
    upstream_site site;
    std::string scope;
};

[[noreturn]] void fail(int outcome, const std::string &why)
{
    fprintf(stderr, "mirror_fetch: %s\n", why.c_str());
    exit(outcome);
}

// The outcome of an answer other than 200.
int answer_outcome(int rc, const upstream_answer &a)
{
    if (rc != 0 || a.status == 0)
        return OCI_MIRROR_UNREACHABLE;
    if (a.status == 404)
        return OCI_MIRROR_ABSENT;
    if (a.status == 401 || a.status == 403)
        return OCI_MIRROR_DENIED;
    return OCI_MIRROR_UNREACHABLE;
}

std::string answer_reason(const upstream_answer &a)
{
    return a.error.empty() ? "upstream answered " + std::to_string(a.status) : a.error;
}

// Writes a small file whole in one rename, so that readers see the old
// text or the new one.
void file_replace(const char *path, const std::string &text)
{
    const std::string temp = std::string(path) + ".tmp" + std::to_string(getpid());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written || rename(temp.c_str(), path) != 0)
        unlink(temp.c_str());
}

void context_make(const char *name, fetch_context *out)
{
    out->name = name;
    const int found = oci_mirror_find(cgi_setting("REGISTRY_MIRROR", ""), name, &out->up);
    if (found != 1)
        fail(OCI_MIRROR_CONFIG,
             found < 0 ? std::string("malformed mirror entry: ") + out->up.url : std::string("not mirrored: ") + name);
    std::string error;
    const long timeout = atol(cgi_setting("REGISTRY_MIRROR_TIMEOUT", "10"));
    if (upstream_site_make(out->up.url, cgi_setting("REGISTRY_MIRROR_CREDENTIALS", ""),
                           cgi_setting("REGISTRY_MIRROR_CA_FILE", ""), timeout, &out->site, &error) != 0)
        fail(OCI_MIRROR_CONFIG, error);
    out->scope = std::string("repository:") + out->up.remote_name + ":pull";
}

// ---- manifests ----

void tag_confirmed(const char *name, const char *tag)
{
    char path[4096];
    const std::string key = std::string(name) + ":" + tag;
    if (reg_mirror_path("tag", key.c_str(), path, sizeof path) != 0)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        futimens(fd, nullptr);
        close(fd);
    }
}

void store_manifest(const fetch_context &ctx, const char *reference, const upstream_answer &a)
{
    char digest[REG_DIGEST_BUF];
    // A tag's body is checked against the digest upstream names for it,
    // stored under that digest first; a digest reference is checked by
    // the store itself.
    const bool by_digest = reg_reference_is_digest(reference);
    const char *type = a.content_type.c_str();
    if (!by_digest && reg_digest_valid(a.digest.c_str()) &&
        reg_mirror_manifest_put(ctx.name, a.digest.c_str(), a.body.data(), a.body.size(), type, digest) != 0)
        fail(reg_storage_last_error_kind() == REG_ERR_DIGEST ? OCI_MIRROR_WRONG : OCI_MIRROR_STORE,
             reg_storage_last_error());
    if (reg_mirror_manifest_put(ctx.name, reference, a.body.data(), a.body.size(), type, digest) != 0)
        fail(reg_storage_last_error_kind() == REG_ERR_DIGEST ? OCI_MIRROR_WRONG : OCI_MIRROR_STORE,
             reg_storage_last_error());
}

int fetch_manifest(const fetch_context &ctx, const char *reference)
{
    const std::string path = std::string("/v2/") + ctx.up.remote_name + "/manifests/" + reference;
    const bool by_digest = reg_reference_is_digest(reference);
    if (!by_digest) {
        // What the cache has for the tag; upstream's HEAD says whether it
        // is still the tag's, at the cost of header lines alone.
        char type[REG_CONTENT_TYPE_BUF], digest[REG_DIGEST_BUF] = {};
        uint64_t size = 0;
        const int fd = reg_manifest_open(ctx.name, reference, type, digest, &size);
        if (fd >= 0) {
            close(fd);
            upstream_answer head;
            const int rc = upstream_request(ctx.site, "HEAD", path, MANIFEST_ACCEPT, ctx.scope, 0, nullptr, &head);
            if (rc == 0 && head.status == 200 && head.digest == digest) {
                tag_confirmed(ctx.name, reference);
                return OCI_MIRROR_DONE;
            }
            if (rc != 0 || head.status != 200)
                fail(answer_outcome(rc, head), answer_reason(head));
        }
    }
    upstream_answer a;
    const int rc = upstream_request(ctx.site, "GET", path, MANIFEST_ACCEPT, ctx.scope, REG_MANIFEST_MAX, nullptr, &a);
    if (rc != 0 || a.status != 200)
        fail(answer_outcome(rc, a), answer_reason(a));
    if (a.transfer_failed)
        fail(OCI_MIRROR_UNREACHABLE, answer_reason(a));
    store_manifest(ctx, reference, a);
    if (!by_digest)
        tag_confirmed(ctx.name, reference);
    return OCI_MIRROR_DONE;
}

// ---- blobs ----

struct blob_sink : upstream_sink {
    const char *record;
    char uuid[REG_UUID_BUF] = {};
    std::string pending;
    bool failed = false;

    bool headers(const upstream_answer &answer) override
    {
        file_replace(record, std::to_string(getpid()) + " " + uuid + " " + std::to_string(answer.length) + "\n");
        return true;
    }
    bool flush()
    {
        if (!pending.empty() && reg_blob_append_chunk(uuid, pending.data(), pending.size()) != 0) {
            failed = true;
            return false;
        }
        pending.clear();
        return true;
    }
    bool bytes(const char *data, size_t len) override
    {
        pending.append(data, len);
        return pending.size() < APPEND_PIECE || flush();
    }
};

[[noreturn]] void blob_failed(const char *record, const char *uuid, int outcome, const std::string &why)
{
    if (uuid && uuid[0] != '\0')
        reg_blob_cancel_upload(uuid);
    file_replace(record, "fail " + std::to_string(outcome) + "\n");
    fail(outcome, why);
}

int fetch_blob(const fetch_context &ctx, const char *digest)
{
    if (!reg_digest_valid(digest))
        fail(OCI_MIRROR_ABSENT, "invalid digest");
    char lease[4096], record[4096];
    if (reg_mirror_path("lease", digest, lease, sizeof lease) != 0 ||
        reg_mirror_path("fetch", digest, record, sizeof record) != 0)
        fail(OCI_MIRROR_STORE, reg_storage_last_error());
    const int lease_fd = open(lease, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (lease_fd < 0 || fcntl(lease_fd, F_SETLKW, &lk) != 0)
        fail(OCI_MIRROR_STORE, std::string("cannot take the lease ") + lease);
    // The descriptor stays open to the end: closing any descriptor of the
    // file would give up the lock.
    if (reg_repo_blob_held(ctx.name, digest) == 1)
        return OCI_MIRROR_DONE;
    const std::string path = std::string("/v2/") + ctx.up.remote_name + "/blobs/" + digest;
    if (reg_blob_exists(digest) == 1) {
        // The bytes are here for another repository: upstream only has to
        // confirm that this one has the blob.
        upstream_answer head;
        const int rc = upstream_request(ctx.site, "HEAD", path, nullptr, ctx.scope, 0, nullptr, &head);
        if (rc != 0 || head.status != 200)
            fail(answer_outcome(rc, head), answer_reason(head));
        if (reg_repo_blob_link(ctx.name, digest) != 0)
            fail(OCI_MIRROR_STORE, reg_storage_last_error());
        return OCI_MIRROR_DONE;
    }
    // What a fetcher killed before us left: its upload is nobody's now.
    char stale[256] = {};
    FILE *f = fopen(record, "re");
    if (f) {
        long pid = 0;
        char uuid[64] = {};
        if (fgets(stale, sizeof stale, f) && sscanf(stale, "%ld %63s", &pid, uuid) == 2 && pid > 0 &&
            strlen(uuid) < REG_UUID_BUF)
            reg_blob_cancel_upload(uuid);
        fclose(f);
        unlink(record);
    }
    blob_sink sink;
    sink.record = record;
    if (reg_blob_start_repo_upload(ctx.name, sink.uuid) != 0)
        blob_failed(record, nullptr, OCI_MIRROR_STORE, reg_storage_last_error());
    upstream_answer a;
    const int rc = upstream_request(ctx.site, "GET", path, nullptr, ctx.scope, 0, &sink, &a);
    if (rc != 0 || a.status != 200)
        blob_failed(record, sink.uuid, answer_outcome(rc, a), answer_reason(a));
    if (sink.failed || !sink.flush())
        blob_failed(record, sink.uuid, OCI_MIRROR_STORE, reg_storage_last_error());
    if (a.transfer_failed)
        blob_failed(record, sink.uuid, OCI_MIRROR_UNREACHABLE, answer_reason(a));
    char stored[REG_DIGEST_BUF];
    if (reg_blob_finish_repo_upload(ctx.name, sink.uuid, digest, stored) != 0) {
        const bool wrong = reg_storage_last_error_kind() == REG_ERR_DIGEST;
        blob_failed(record, sink.uuid, wrong ? OCI_MIRROR_WRONG : OCI_MIRROR_STORE, reg_storage_last_error());
    }
    unlink(record);
    return OCI_MIRROR_DONE;
}

// ---- tag lists ----

// The "last" parameter of a Link to the next page, decoded; "" when none.
std::string next_last(const std::string &link)
{
    const size_t at = link.find("last=");
    if (at == std::string::npos)
        return "";
    std::string out;
    for (size_t i = at + 5; i < link.size() && link[i] != '&' && link[i] != '>'; ++i) {
        if (link[i] == '%' && i + 2 < link.size() && cgi_hex_digit(link[i + 1]) >= 0 &&
            cgi_hex_digit(link[i + 2]) >= 0) {
            out += static_cast<char>(cgi_hex_digit(link[i + 1]) * 16 + cgi_hex_digit(link[i + 2]));
            i += 2;
        } else {
            out += link[i];
        }
    }
    return out;
}

int fetch_tags(const fetch_context &ctx, const char *query)
{
    std::string path = std::string("/v2/") + ctx.up.remote_name + "/tags/list";
    if (query[0] != '\0')
        path += std::string("?") + query;
    upstream_answer a;
    const int rc = upstream_request(ctx.site, "GET", path, "application/json", ctx.scope, TAG_LIST_MAX, nullptr, &a);
    if (rc != 0 || a.status != 200 || a.transfer_failed)
        fail(answer_outcome(rc, a), answer_reason(a));
    yyjson_doc *doc = yyjson_read(a.body.data(), a.body.size(), 0);
    yyjson_val *tags = doc ? yyjson_obj_get(yyjson_doc_get_root(doc), "tags") : nullptr;
    if (!doc || !(yyjson_is_arr(tags) || yyjson_is_null(tags))) {
        yyjson_doc_free(doc);
        fail(OCI_MIRROR_UNREACHABLE, "upstream's tag list is no tag list");
    }
    yyjson_mut_doc *out = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(out);
    yyjson_mut_doc_set_root(out, root);
    yyjson_mut_obj_add_str(out, root, "name", ctx.name);
    yyjson_mut_val *list = yyjson_mut_arr(out);
    size_t i, max;
    yyjson_val *tag;
    yyjson_arr_foreach(tags, i, max, tag)
    {
        if (yyjson_is_str(tag))
            yyjson_mut_arr_add_str(out, list, yyjson_get_str(tag));
    }
    yyjson_mut_obj_add_val(out, root, "tags", list);
    char *json = yyjson_mut_write(out, 0, nullptr);
    printf("%s\n%s", next_last(a.link).c_str(), json ? json : "{}");
    free(json);
    yyjson_mut_doc_free(out);
    yyjson_doc_free(doc);
    return OCI_MIRROR_DONE;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
        fail(OCI_MIRROR_CONFIG, "usage: mirror_fetch manifest|blob|tags NAME ARGUMENT");
    if (oci_init_storage() != 0)
        fail(OCI_MIRROR_STORE, reg_storage_last_error());
    const std::string mode = argv[1];
    fetch_context ctx;
    context_make(argv[2], &ctx);
    if (mode == "manifest")
        return fetch_manifest(ctx, argv[3]);
    if (mode == "blob")
        return fetch_blob(ctx, argv[3]);
    if (mode == "tags")
        return fetch_tags(ctx, argv[3]);
    fail(OCI_MIRROR_CONFIG, "unknown mode " + mode);
}
