// The blob upload endpoint of the registry HTTP API v2, run as a CGI
// program, for /v2/<name>/blobs/uploads/[<uuid>]:
//   POST                     start an upload (202), or with ?digest= store a
//                            blob in one request (201), or with
//                            ?mount=&from= link a blob that repository
//                            "from" holds, ?mount= alone one that any
//                            repository the client may pull holds (201; 202
//                            and a new upload when no such repository holds
//                            it)
//   PATCH <uuid>             append a chunk (202); with Content-Range the
//                            chunk must start where the upload ends (416)
//   PUT <uuid>?digest=       append an optional last chunk and commit (201)
//   GET <uuid>               the upload's progress (204)
//   DELETE <uuid>            cancel (204)
// Request bodies are copied from standard input (or POST_BODY_FILE) in
// fixed-size pieces, so a layer of any size needs constant memory, and a
// body shorter than its declared length is never taken as a chunk. An
// upload belongs to the repository that started it: through any other name
// it is unknown (404) and stays untouched. A finished blob is linked into
// the repository, which then serves it. Every
// failure is answered with the registry error document; the process always
// exits with status 0.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hv_cgi.h"
#include "oci_access.h"
#include "oci_common.h"
#include "oci_headers.h"
#include "oci_mirror.h"
#include "oci_request.h"
#include "reg_storage.h"

namespace {

// The lines that tell a client where an upload stands: its URL and, in the
// registry API's progress header, the inclusive range of bytes held ("0-0"
// for an upload that holds none yet).
void upload_lines(oci_reply &reply, const char *name, const char *uuid, int64_t upload_size)
{
    unsigned long long last = upload_size > 0 ? static_cast<unsigned long long>(upload_size - 1) : 0;
    oci_reply_linef(reply, "Location: /v2/%s/blobs/uploads/%s", name, uuid);
    oci_reply_linef(reply, "Range: 0-%llu", last);
    oci_reply_linef(reply, "Docker-Upload-UUID: %s", uuid);
}

void send_upload_progress(int status, const char *reason, const char *name, const char *uuid, int64_t upload_size)
{
    oci_reply &reply = oci_reply_start(status, reason);
    upload_lines(reply, name, uuid, upload_size);
    oci_reply_length(reply);
}

void send_blob_created(const char *name, const char *digest)
{
    oci_reply &reply = oci_reply_start(201, "Created");
    oci_reply_linef(reply, "Location: /v2/%s/blobs/%s", name, digest);
    oci_reply_linef(reply, "Docker-Content-Digest: %s", digest);
    oci_reply_length(reply);
}

// The codes of this endpoint's failures (the table of oci_error_for_kind
// picks the status).
constexpr oci_error_codes UPLOAD_CODES = {"BLOB_UPLOAD_INVALID", "DIGEST_INVALID", "BLOB_UPLOAD_UNKNOWN",
                                          "blob upload unknown to registry", true};

// Answers the library's last failure about an open upload: a refusal that
// the client can recover from (a range elsewhere than the upload's end, a
// body cut short) carries the upload's URL and size, so it can resume.
[[noreturn]] void send_append_failure(const char *name, const char *uuid, int64_t upload_size)
{
    oci_reply &reply = oci_storage_error_start(UPLOAD_CODES);
    if (upload_size >= 0 && (reply.status == 416 || reply.status == 400))
        upload_lines(reply, name, uuid, upload_size);
    oci_request_end();
}

// A Content-Range that names no usable chunk: 416 with the upload's
// progress, so the client can resume (404 when there is no upload).
[[noreturn]] void refuse_range(const char *name, const char *uuid, const char *message)
{
    int64_t size = reg_blob_upload_size(uuid);
    if (size < 0)
        oci_send_storage_error(UPLOAD_CODES);
    upload_lines(oci_error_start(416, "BLOB_UPLOAD_INVALID", message), name, uuid, size);
    oci_request_end();
}

// Where a chunk must start: the first byte its Content-Range names, or -1
// (wherever the upload ends) when the request has none. The range must
// name exactly the body's bytes; whether it starts at the upload's end is
// for the append to check under the upload's lock.
int64_t chunk_start(const char *name, const char *uuid, uint64_t body_len)
{
    const char *text = cgi_env("HTTP_CONTENT_RANGE", "");
    if (text[0] == '\0')
        return -1;
    uint64_t start = 0, end = 0;
    if (!oci_parse_content_range(text, &start, &end) || start > static_cast<uint64_t>(INT64_MAX))
        refuse_range(name, uuid, "invalid Content-Range");
    if (end - start + 1 != body_len)
        refuse_range(name, uuid, "Content-Range does not match the body length");
    return static_cast<int64_t>(start);
}

// A limit of the configuration: a plain decimal number, 0 or unset for
// none. A value that is no number is the operator's mistake, answered as
// the server's failure rather than guessed at.
uint64_t limit_setting(const char *setting)
{
    const char *text = cgi_setting(setting, "");
    uint64_t value = 0;
    if (text[0] != '\0' && !oci_parse_content_length(text, &value)) {
        char message[160];
        hv_snprintf(message, sizeof message, "%s is not a plain number: %.60s", setting, text);
        oci_send_error(500, "UNKNOWN", message);
    }
    return value;
}

// An upload may not grow past REGISTRY_MAX_UPLOAD_SIZE: a request that
// would take it there is refused before a byte is written, so the upload
// stays as it was (and its lines say where it stands).
void check_upload_size(const char *name, const char *uuid, int64_t held, uint64_t adding)
{
    const uint64_t limit = limit_setting("REGISTRY_MAX_UPLOAD_SIZE");
    const uint64_t have = held > 0 ? static_cast<uint64_t>(held) : 0;
    if (limit == 0 || (adding <= limit && have <= limit - adding))
        return;
    char message[128];
    hv_snprintf(message, sizeof message, "blob larger than the registry's limit of %llu bytes",
                static_cast<unsigned long long>(limit));
    oci_reply &reply = oci_error_start(413, "SIZE_INVALID", message);
    if (uuid)
        upload_lines(reply, name, uuid, held);
    oci_request_end();
}

// Appends the whole body or nothing and returns the upload's new size. A
// body shorter than declared (a client that lied or hung up) is a 400 and
// leaves the upload as it was.
int64_t append_body(const char *name, const char *uuid, const oci_body &body)
{
    const int64_t at = chunk_start(name, uuid, body.length());
    if (body.length() > 0) {
        const int64_t held = reg_blob_upload_size(uuid);
        if (held < 0)
            oci_send_storage_error(UPLOAD_CODES);
        check_upload_size(name, uuid, held, body.length());
    }
    int64_t size = -1;
    if (reg_blob_append_file(uuid, body.stream(), body.length(), at, nullptr, &size) != 0)
        send_append_failure(name, uuid, size);
    return size;
}

// Copies a query parameter out of the gateway's rotating slots.
void query_copy(const char *key, char *out, size_t size)
{
    hv_strlcpy(out, cgi_query(key), size);
}

// A mounted blob becomes the repository's. A failure leaves it unheld: the
// client is told and uploads instead.
void hold_blob(const char *name, const char *digest)
{
    if (reg_repo_blob_link(name, digest) != 0)
        oci_send_storage_error(UPLOAD_CODES);
}

// Every request about an open upload starts here: through another
// repository's name the upload does not exist.
void require_owner(const char *name, const char *uuid)
{
    int owned = reg_blob_upload_owned(uuid, name);
    if (owned < 0)
        oci_send_storage_error(UPLOAD_CODES);
    if (owned == 0)
        oci_send_error(404, "BLOB_UPLOAD_UNKNOWN", "blob upload unknown to registry");
}

// A repository may hold at most REGISTRY_MAX_OPEN_UPLOADS open uploads; the
// next start is told to come back (429) once some are finished or
// cancelled, or gc has taken the abandoned ones.
void check_open_uploads(const char *name)
{
    const uint64_t limit = limit_setting("REGISTRY_MAX_OPEN_UPLOADS");
    if (limit == 0)
        return;
    const int64_t open = reg_repo_open_uploads(name, static_cast<int64_t>(limit > INT64_MAX ? INT64_MAX : limit));
    if (open < 0)
        oci_send_storage_error(UPLOAD_CODES);
    if (static_cast<uint64_t>(open) < limit)
        return;
    oci_reply &reply = oci_error_start(429, "TOOMANYREQUESTS", "too many open uploads in this repository");
    oci_reply_line(reply, "Retry-After: 60");
    oci_request_end();
}

void start_upload(const char *name)
{
    check_open_uploads(name);
    char uuid[REG_UUID_BUF] = {};
    if (reg_blob_start_repo_upload(name, uuid) != 0)
        oci_send_storage_error(UPLOAD_CODES);
    send_upload_progress(202, "Accepted", name, uuid, 0);
}

// POST ?digest=: the whole blob in one request, through a private upload
// that never outlives the request.
void monolithic_upload(const char *name, const char *digest)
{
    if (!reg_digest_valid(digest))
        oci_send_error(400, "DIGEST_INVALID", "invalid digest");
    oci_body body;
    check_upload_size(name, nullptr, 0, body.length());
    check_open_uploads(name);
    char uuid[REG_UUID_BUF] = {};
    if (reg_blob_start_repo_upload(name, uuid) != 0)
        oci_send_storage_error(UPLOAD_CODES);

    char stored[REG_DIGEST_BUF] = {};
    if (reg_blob_append_file(uuid, body.stream(), body.length(), -1, nullptr, nullptr) != 0 ||
        reg_blob_finish_repo_upload(name, uuid, digest, stored) != 0) {
        // The answer is settled first: the cancel must not replace it.
        oci_storage_error_start(UPLOAD_CODES);
        reg_blob_cancel_upload(uuid);
        oci_request_end();
    }
    send_blob_created(name, stored);
}

// Whether the client may mount from a repository: one it may pull, by a
// name it could have given itself.
bool mount_source_allowed(const char *from)
{
    return oci_valid_repo_name(from) && oci_repo_name_shape(from) != OCI_NAME_ALIAS &&
           oci_access_allowed(from, OCI_ACTION_PULL);
}

// The first repository holding the blob that the client may mount from.
struct mount_source {
    const char *name; // the repository mounted into, no source of its own
    bool found;
};

int find_mount_source(const char *holder, void *ctx)
{
    mount_source *m = static_cast<mount_source *>(ctx);
    m->found = strcmp(holder, m->name) != 0 && mount_source_allowed(holder);
    return m->found ? 1 : 0;
}

// A mount links a blob that "from" holds, or without "from" one that a
// repository the client may pull holds. Whether the bytes are stored
// somewhere else must not show: a "from" that holds nothing, that names no
// valid repository, or that the client may not pull is no mount, nor is a
// blob only such repositories hold, and the client uploads instead, as the
// protocol allows.
bool mount_blob(const char *name, const char *mount, const char *from)
{
    if (mount[0] == '\0')
        return false;
    bool held = reg_repo_blob_held(name, mount) == 1;
    if (!held && from[0] != '\0' && mount_source_allowed(from))
        held = reg_repo_blob_held(from, mount) == 1;
    if (!held && from[0] == '\0') {
        mount_source source{name, false};
        held = reg_blob_holder_each(mount, find_mount_source, &source) == 1 && source.found;
    }
    if (!held)
        return false;
    hold_blob(name, mount);
    send_blob_created(name, mount);
    return true;
}

void post_upload(const char *name)
{
    char mount[OCI_REF_BUF], from[OCI_NAME_BUF], digest[OCI_REF_BUF];
    query_copy("mount", mount, sizeof mount);
    query_copy("from", from, sizeof from);
    query_copy("digest", digest, sizeof digest);
    if (mount_blob(name, mount, from))
        return;
    if (digest[0] != '\0')
        monolithic_upload(name, digest);
    else
        start_upload(name);
}

void patch_upload(const char *name, const char *uuid)
{
    oci_body body;
    int64_t now = append_body(name, uuid, body);
    send_upload_progress(202, "Accepted", name, uuid, now);
}

void put_upload(const char *name, const char *uuid)
{
    char digest[OCI_REF_BUF];
    query_copy("digest", digest, sizeof digest);
    if (digest[0] == '\0')
        oci_send_error(400, "DIGEST_INVALID", "digest missing");
    if (!reg_digest_valid(digest))
        oci_send_error(400, "DIGEST_INVALID", "invalid digest");

    oci_body body;
    if (body.length() > 0)
        append_body(name, uuid, body);
    char stored[REG_DIGEST_BUF] = {};
    // A mismatch spends the upload (the library removes it); the client has
    // to upload again.
    if (reg_blob_finish_repo_upload(name, uuid, digest, stored) != 0)
        oci_send_storage_error(UPLOAD_CODES);
    send_blob_created(name, stored);
}

void upload_status(const char *name, const char *uuid)
{
    int64_t size = reg_blob_upload_size(uuid);
    if (size < 0)
        oci_send_storage_error(UPLOAD_CODES);
    send_upload_progress(204, "No Content", name, uuid, size);
}

void cancel_upload(const char *uuid)
{
    // Cancelling nothing is no failure for the library, but it is for the
    // client that named an upload.
    if (reg_blob_upload_size(uuid) < 0 || reg_blob_cancel_upload(uuid) != 0)
        oci_send_storage_error(UPLOAD_CODES);
    oci_reply_length(oci_reply_start(204, "No Content"));
}

void handle_v2_upload(const oci_request &req)
{
    const char *method = req.method;
    const char *repo = req.name;
    const char *ref = req.reference;
    oci_mirror_refuse_write(repo);
    const bool post = strcmp(method, "POST") == 0;
    const bool patch = strcmp(method, "PATCH") == 0;
    const bool put = strcmp(method, "PUT") == 0;
    const bool get = strcmp(method, "GET") == 0;
    const bool del = strcmp(method, "DELETE") == 0;
    if (post && ref[0] == '\0') {
        post_upload(repo);
        return;
    }
    if (post || !(patch || put || get || del))
        oci_send_error(405, "UNSUPPORTED", "Method not allowed for blob upload endpoint");

    if (ref[0] == '\0')
        oci_send_error(404, "BLOB_UPLOAD_UNKNOWN", "blob upload unknown to registry");
    require_owner(repo, ref);
    if (patch)
        patch_upload(repo, ref);
    else if (put)
        put_upload(repo, ref);
    else if (get)
        upload_status(repo, ref);
    else
        cancel_upload(ref);
}

} // namespace

int main(int, char **)
{
    return oci_serve(
        {"v2_upload", "/blobs/uploads/", 400, "NAME_INVALID", "invalid repository name", handle_v2_upload});
}
