// The blob endpoint of the registry HTTP API v2, run as a CGI or FastCGI
// program: GET and HEAD of /v2/<name>/blobs/<digest>, with single byte
// ranges, and DELETE. A blob's bytes are stored once and shared, but a
// repository serves only the blobs it holds (finished an upload of, or
// mounted); DELETE gives up this repository's hold and leaves every other
// holder's alone. The bytes stay until garbage collection finds no holder.
//
// The body is the blob's file, sent by the request loop in fixed-size
// pieces; when the web server takes files over (X-Sendfile, with
// REGISTRY_X_SENDFILE=1 in the CGI environment, see scripts/lighttpd.conf.in)
// a GET answers with the blob's path instead and the server sends the file
// itself. Every failure is answered with the
// registry error document; the process always exits with status 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hv_cgi.h"
#include "oci_common.h"
#include "oci_headers.h"
#include "oci_mirror.h"
#include "oci_request.h"
#include "reg_storage.h"

namespace {

// A storage path: at most 4095 bytes.
constexpr size_t PATH_BUF = 4096;

// What every reply about a blob carries after the API version line.
void blob_lines(oci_reply &reply, const char *digest)
{
    oci_reply_linef(reply, "Docker-Content-Digest: %s", digest);
    oci_reply_linef(reply, "Etag: \"%s\"", digest);
    oci_reply_line(reply, "Accept-Ranges: bytes");
}

// 416: the range selects no byte. The error document carries the
// Content-Range the client needs.
[[noreturn]] void send_unsatisfiable(const char *digest, uint64_t size)
{
    oci_reply &reply = oci_error_start(416, "SIZE_INVALID", "requested range not satisfiable");
    blob_lines(reply, digest);
    oci_reply_linef(reply, "Content-Range: bytes */%llu", static_cast<unsigned long long>(size));
    oci_request_end();
}

constexpr oci_error_codes BLOB_CODES = {"NAME_INVALID", "DIGEST_INVALID", "BLOB_UNKNOWN", "blob unknown to registry",
                                        false};

// A digest the store cannot hold is the client's mistake (400) before the
// repository is asked about it; the name has passed the request layer.
void check_digest(const char *digest)
{
    if (!reg_digest_valid(digest))
        oci_send_error(400, "DIGEST_INVALID", "invalid digest");
}

// The stored bytes of a blob, open, with their path and size; -1 when they
// are not there. The reply sends from this descriptor, so a blob that gc
// removes meanwhile is still sent whole.
int open_blob(const char *digest, char *path, size_t path_size, uint64_t *size)
{
    if (reg_blob_get_filepath(digest, path, path_size) != 0)
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        *size = static_cast<uint64_t>(st.st_size);
        return fd;
    }
    if (fd >= 0)
        close(fd);
    return -1;
}

void fetch_blob(const char *name, const char *digest)
{
    check_digest(digest);
    int held = reg_repo_blob_held(name, digest);
    if (held < 0)
        oci_send_storage_error(BLOB_CODES);
    const char *range_text = cgi_env("HTTP_RANGE", "");
    oci_mirror_upstream upstream;
    if (held == 0 && oci_mirror_lookup(name, &upstream) == 1) {
        // A miss of a mirror: sent as it arrives from upstream, or (a
        // range asked for) served from the store once fetched whole.
        uint64_t size = 0;
        if (oci_mirror_blob(name, digest, range_text[0] != '\0', &size) == 1) {
            oci_reply &reply = oci_reply_start(200, "OK");
            blob_lines(reply, digest);
            oci_reply_length(reply);
            oci_reply_type(reply, "application/octet-stream");
            oci_reply_stream(reply, size, oci_mirror_blob_send);
            return;
        }
        held = reg_repo_blob_held(name, digest);
    }
    char path[PATH_BUF] = {};
    uint64_t total = 0;
    int fd = held ? open_blob(digest, path, sizeof path, &total) : -1;
    if (fd < 0)
        oci_send_error(404, "BLOB_UNKNOWN", "blob unknown to registry");

    uint64_t first = 0, last = 0;
    int range = oci_parse_range(range_text, total, &first, &last);
    if (range == OCI_RANGE_UNSATISFIABLE) {
        close(fd);
        send_unsatisfiable(digest, total);
    }
    const bool partial = range == OCI_RANGE_SATISFIABLE;
    if (!partial) {
        first = 0;
        last = total > 0 ? total - 1 : 0;
    }
    const uint64_t len = total > 0 ? last - first + 1 : 0;

    oci_reply &reply = partial ? oci_reply_start(206, "Partial Content") : oci_reply_start(200, "OK");
    blob_lines(reply, digest);
    if (partial)
        oci_reply_linef(reply, "Content-Range: bytes %llu-%llu/%llu", static_cast<unsigned long long>(first),
                        static_cast<unsigned long long>(last), static_cast<unsigned long long>(total));
    oci_reply_length(reply);
    oci_reply_type(reply, "application/octet-stream");
    oci_reply_file(reply, fd, first, len);
    // Only a reply to a request without any Range header is handed to the
    // server. lighttpd would apply a Range to an X-Sendfile reply by its own
    // rules: a 416 without Content-Range or error document, multipart
    // replies for several ranges, its own reading of odd forms. Answering
    // every Range here keeps one behaviour whether the hand-off is on or off.
    if (range_text[0] == '\0')
        oci_reply_handoff(reply, path);
}

// 202 as the protocol has it: the repository no longer serves the blob,
// while the bytes wait for garbage collection.
void delete_blob(const char *name, const char *digest)
{
    check_digest(digest);
    if (reg_repo_blob_unlink(name, digest) != 0)
        oci_send_storage_error(BLOB_CODES);
    oci_reply &reply = oci_reply_start(202, "Accepted");
    oci_reply_linef(reply, "Docker-Content-Digest: %s", digest);
    oci_reply_length(reply);
}

void handle_v2_blob(const oci_request &req)
{
    if (req.reference[0] == '\0')
        oci_send_error(404, "BLOB_UNKNOWN", "blob unknown to registry");
    if (strcmp(req.method, "GET") == 0 || strcmp(req.method, "HEAD") == 0) {
        fetch_blob(req.name, req.reference);
        return;
    }
    if (strcmp(req.method, "DELETE") == 0) {
        oci_mirror_refuse_write(req.name);
        delete_blob(req.name, req.reference);
        return;
    }
    oci_send_error(405, "UNSUPPORTED", "Method not allowed for blob endpoint");
}

} // namespace

int main(int, char **)
{
    return oci_serve({"v2_blob", "/blobs/", 400, "NAME_INVALID", "invalid repository name", handle_v2_blob});
}
