// The request loop shared by the registry programs (see oci_request.h).
#include "oci_request.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hv_cgi.h"
#include "oci_access.h"
#include "oci_headers.h"
#include "reg_storage.h"

namespace {

// The reply of the request being served: what the handler fills and the
// loop writes.
oci_reply s_reply;
oci_observer s_observer;

// Servers that send a file named in a header line of a reply in place of
// its body: the setting that says the server does it, and the line's name.
struct handoff_row {
    const char *setting;
    const char *value;
    const char *header;
};
constexpr handoff_row HANDOFFS[] = {
    {"REGISTRY_X_SENDFILE", "1", "X-Sendfile"}, // lighttpd
};

// The header line's name under which this server takes files over; null
// when it takes none.
const char *handoff_header()
{
    for (const handoff_row &row : HANDOFFS)
        if (strcmp(cgi_setting(row.setting, ""), row.value) == 0)
            return row.header;
    return nullptr;
}

// A file body goes out in pieces of this size, so a blob of any size needs
// constant memory.
constexpr size_t BODY_PIECE = 65536;

// Copies len bytes of fd from offset on to standard output; the bytes
// written. Stops short when the file ends early or a read or write fails:
// the status is out by then, and a reply short of its Content-Length is all
// a client can still be told.
uint64_t write_file_body(int fd, uint64_t offset, uint64_t len)
{
    // Read-ahead advice pays for a blob, not for what one piece holds (a
    // manifest): it would cost each such request a system call.
    if (len > BODY_PIECE)
        (void)posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(len), POSIX_FADV_SEQUENTIAL);
    static char buf[BODY_PIECE];
    uint64_t sent = 0;
    while (sent < len) {
        size_t want = len - sent < sizeof buf ? static_cast<size_t>(len - sent) : sizeof buf;
        ssize_t n = pread(fd, buf, want, static_cast<off_t>(offset + sent));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size_t put = fwrite(buf, 1, static_cast<size_t>(n), stdout);
        sent += put;
        if (put != static_cast<size_t>(n))
            break;
    }
    return sent;
}

// Writes the reply: the status line, the API version line, the handler's
// header lines with the Content-Length line where it asked for it (and the
// JSON content type of an error document after them), then the body. A HEAD request gets the header lines alone, except
// for an error document, which a server drops from a HEAD reply by itself. Returns the bytes of body written.
uint64_t write_reply(oci_reply &r, bool head)
{
    const bool body_out = !head || r.failed;
    const char *handoff = r.body == OCI_BODY_FILE && !r.handoff.empty() && body_out ? handoff_header() : nullptr;
    const uint64_t length = r.body == OCI_BODY_TEXT ? r.text.size() : r.body == OCI_BODY_FILE ? r.length : 0;

    cgi_header_status(r.status, r.reason);
    cgi_header_extra(OCI_API_VERSION_LINE);
    const size_t cut = r.length_at < r.lines.size() ? r.length_at : r.lines.size();
    fwrite(r.lines.data(), 1, cut, stdout);
    if (r.length_at != std::string::npos)
        fprintf(stdout, "Content-Length: %llu\r\n", static_cast<unsigned long long>(length));
    fwrite(r.lines.data() + cut, 1, r.lines.size() - cut, stdout);
    if (r.failed)
        cgi_header_json();
    if (handoff)
        fprintf(stdout, "%s: %s\r\n", handoff, r.handoff.c_str());
    cgi_headers_end();

    uint64_t sent = 0;
    if (body_out && !handoff) {
        if (r.body == OCI_BODY_TEXT)
            sent = fwrite(r.text.data(), 1, r.text.size(), stdout);
        else if (r.body == OCI_BODY_FILE)
            sent = write_file_body(r.fd, r.offset, r.length);
    }
    fflush(stdout);
    return sent;
}

uint64_t now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// A name with a reserved component creates nothing, but a repository stored
// under it before the rule stays readable and deletable. A name that is
// another name's path (a "." component) is refused outright, so that no
// rule on a repository can be got round by spelling its name differently.
bool name_usable(const oci_request &req)
{
    switch (oci_repo_name_shape(req.name)) {
    case OCI_NAME_PLAIN:
        return true;
    case OCI_NAME_ALIAS:
        return false;
    case OCI_NAME_RESERVED:
        break;
    }
    const bool keeps =
        strcmp(req.method, "GET") == 0 || strcmp(req.method, "HEAD") == 0 || strcmp(req.method, "DELETE") == 0;
    return keeps && reg_repo_exists(req.name) == 1;
}

// The prologue every route shares, in the order every program answers it:
// storage first (a broken storage answers every request alike), then the
// path, then the user's right to the repository it names.
void serve_one(const oci_route &route, oci_request &req)
{
    req.method = cgi_method();
    if (oci_init_storage() != 0) {
        // The library's own message names paths of the server; the client
        // is told that the storage failed, the observer what failed.
        oci_error_start(500, "STORAGE_ERROR", "Failed to initialize registry storage").kind =
            reg_storage_last_error_kind();
        oci_request_end();
    }
    // Another spelling of a path reaches no route: answered as the server
    // answers a path outside /v2/, naming nothing.
    if (!oci_request_target_ok(cgi_env("REQUEST_URI", nullptr), cgi_path_info()))
        oci_send_error(404, "NAME_UNKNOWN", "repository name not known");
    if (route.marker && !oci_parse_repo_marker(cgi_path_info(), route.marker, req.name, sizeof req.name, req.reference,
                                               sizeof req.reference))
        oci_send_error(route.bad_path_status, route.bad_path_code, route.bad_path_message);
    // Rights first: whether a reserved name is stored must not show to a
    // client that may not see the repository.
    oci_access_check(req.method, req.name, route.guard);
    if (route.marker && !name_usable(req))
        oci_send_error(400, "NAME_INVALID", "invalid repository name");
    route.handle(req);
}

} // namespace

int oci_serve(const oci_route &route)
{
    // A client that hangs up must not turn into a death by signal: the
    // write fails quietly and the process goes on (or exits with 0).
    signal(SIGPIPE, SIG_IGN);
    while (cgi_accept()) {
        const uint64_t start = now_us();
        oci_reply_reset(s_reply, 0, nullptr);
        oci_request req{};
        bool out_of_memory = false;
        try {
            serve_one(route, req);
        } catch (const oci_request_done &) {
        } catch (const std::bad_alloc &) {
            out_of_memory = true;
        }
        // Whatever the handler had begun is no answer once memory ran out
        // under it, and a handler that returned without a reply is at fault
        // too: either is the server's failure. The small error document
        // still fits where the handler's request did not; should it not,
        // the reply is left empty and the server reports the failure.
        try {
            if (out_of_memory) {
                oci_error_start(500, "STORAGE_ERROR", "out of memory").kind = REG_ERR_NO_MEMORY;
            } else if (s_reply.status == 0) {
                oci_error_start(500, "UNKNOWN", "no reply");
            }
        } catch (const std::bad_alloc &) {
            oci_reply_reset(s_reply, 0, nullptr);
        }
        out_of_memory = out_of_memory || reg_storage_last_error_kind() == REG_ERR_NO_MEMORY;
        const uint64_t sent =
            s_reply.status != 0 ? write_reply(s_reply, req.method && strcmp(req.method, "HEAD") == 0) : 0;
        if (s_observer) {
            oci_exchange seen = {route.program,
                                 req.method ? req.method : cgi_method(),
                                 cgi_path_info(),
                                 req.name,
                                 s_reply.status,
                                 sent,
                                 now_us() - start,
                                 s_reply.kind,
                                 s_reply.failed ? s_reply.code : nullptr,
                                 s_reply.failed ? s_reply.message.c_str() : nullptr};
            s_observer(seen);
        }
        oci_reply_reset(s_reply, 0, nullptr);
        cgi_finish();
        // Nothing of this request may reach the next: the library's error
        // record and result text are the request's own.
        reg_storage_end_request();
        if (out_of_memory)
            break;
    }
    return 0;
}

oci_reply &oci_reply_start(int status, const char *reason)
{
    oci_reply_reset(s_reply, status, reason);
    return s_reply;
}

void oci_request_end(void)
{
    throw oci_request_done{};
}

oci_reply &oci_error_start(int status, const char *code, const char *message)
{
    oci_reply_reset(s_reply, 0, nullptr);
    oci_reply_error(s_reply, status, code, message);
    return s_reply;
}

oci_reply &oci_storage_error_start(const oci_error_codes &codes)
{
    const reg_error_kind kind = reg_storage_last_error_kind();
    const oci_error_reply answer = oci_error_for_kind(kind, codes);
    oci_reply &r =
        oci_error_start(answer.status, answer.code, answer.message ? answer.message : reg_storage_last_error());
    r.kind = kind;
    return r;
}

void oci_send_error(int status, const char *code, const char *message)
{
    oci_error_start(status, code, message);
    oci_request_end();
}

void oci_send_storage_error(const oci_error_codes &codes)
{
    oci_storage_error_start(codes);
    oci_request_end();
}

void oci_send_json(int status, const char *json)
{
    oci_reply_json(oci_reply_start(status, nullptr), json);
}

void oci_set_observer(oci_observer observer)
{
    s_observer = observer;
}

oci_body::oci_body()
{
    const char *path = cgi_env("POST_BODY_FILE", nullptr);
    if (path[0] != '\0') {
        file_ = fopen(path, "rb");
        struct stat st;
        if (file_ && fstat(fileno(file_), &st) == 0 && S_ISREG(st.st_mode)) {
            length_ = static_cast<uint64_t>(st.st_size);
            return;
        }
        if (file_)
            fclose(file_);
        file_ = nullptr;
    }
    const char *text = cgi_env("CONTENT_LENGTH", nullptr);
    if (text[0] != '\0' && !oci_parse_content_length(text, &length_))
        oci_send_error(400, "SIZE_INVALID", "invalid Content-Length");
}

oci_body::~oci_body()
{
    if (file_)
        fclose(file_);
}
