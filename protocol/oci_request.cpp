// The request loop shared by the registry programs (see oci_request.h).
#include "oci_request.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hv_cgi.h"
#include "oci_access.h"
#include "oci_headers.h"
#include "oci_log.h"
#include "oci_metrics.h"
#include "reg_storage.h"

namespace {

// The reply of the request being served: what the handler fills and the
// loop writes.
oci_reply s_reply;
oci_observer s_observer;

// Servers that send a file named in a header line of a reply in place of
// its body: the setting's value that says the server does it, the line's
// name, and how the file is named. A server that takes an absolute path
// checks it against the directories it may send from (lighttpd's
// x-sendfile-docroot); one that takes a location of its own (nginx's
// internal location aliasing the store's blobs) gets the path relative to
// the store below that location, so that no path of the server reaches a
// client should a line get through.
struct handoff_row {
    const char *value; // of REGISTRY_X_SENDFILE
    const char *header;
    const char *location; // null: the absolute path
};
constexpr handoff_row HANDOFFS[] = {
    {"1", "X-Sendfile", nullptr},                 // lighttpd
    {"accel", "X-Accel-Redirect", "/_registry/"}, // nginx
};

const handoff_row *handoff_for_server()
{
    const char *setting = cgi_setting("REGISTRY_X_SENDFILE", "");
    for (const handoff_row &row : HANDOFFS)
        if (strcmp(setting, row.value) == 0)
            return &row;
    return nullptr;
}

// The header line's value naming the file at path: the path itself, or the
// row's location followed by the path below the store. A blob's path ends
// in "/blobs/<algorithm>/<xx>/<hex>", and the store's root is all before
// the last "/blobs/". Empty when the path is no blob's.
std::string handoff_value(const handoff_row &row, const std::string &path)
{
    if (!row.location)
        return path;
    const size_t at = path.rfind("/blobs/");
    if (at == std::string::npos)
        return "";
    return row.location + path.substr(at + 1);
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
    const handoff_row *row = r.body == OCI_BODY_FILE && !r.handoff.empty() && body_out ? handoff_for_server() : nullptr;
    const std::string handoff = row ? handoff_value(*row, r.handoff) : std::string();
    const uint64_t length = r.body == OCI_BODY_TEXT ? r.text.size() : r.body != OCI_BODY_NONE ? r.length : 0;

    cgi_header_status(r.status, r.reason);
    cgi_header_extra(OCI_API_VERSION_LINE);
    const size_t cut = r.length_at < r.lines.size() ? r.length_at : r.lines.size();
    fwrite(r.lines.data(), 1, cut, stdout);
    if (r.length_at != std::string::npos)
        fprintf(stdout, "Content-Length: %llu\r\n", static_cast<unsigned long long>(length));
    fwrite(r.lines.data() + cut, 1, r.lines.size() - cut, stdout);
    if (r.failed)
        cgi_header_json();
    if (!handoff.empty())
        fprintf(stdout, "%s: %s\r\n", row->header, handoff.c_str());
    cgi_headers_end();

    uint64_t sent = 0;
    if (body_out && handoff.empty()) {
        if (r.body == OCI_BODY_TEXT)
            sent = fwrite(r.text.data(), 1, r.text.size(), stdout);
        else if (r.body == OCI_BODY_FILE)
            sent = write_file_body(r.fd, r.offset, r.length);
        else if (r.body == OCI_BODY_STREAM && r.stream)
            sent = r.stream(r.length);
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

// The path a route splits into name and reference: the path of the target
// as the client sent it (REQUEST_URI up to its first '?'), decoded, where
// the server passes the target; else PATH_INFO. The two agree but where a
// server decodes an encoded '?' of the query before it splits path from
// query (lighttpd does), which would make part of the query a reference:
// "v1?note=%3F" a tag "v1?note=". False for a path that decodes to a NUL.
bool route_path(std::string &out)
{
    const std::string_view target = cgi_env("REQUEST_URI", nullptr);
    if (target.empty()) {
        out = cgi_path_info();
        return true;
    }
    const std::string_view path = target.substr(0, target.find('?'));
    out.clear();
    for (size_t i = 0; i < path.size(); i++) {
        int high = -1, low = -1;
        if (path[i] == '%' && i + 2 < path.size() && (high = cgi_hex_digit(path[i + 1])) >= 0 &&
            (low = cgi_hex_digit(path[i + 2])) >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += path[i];
        }
    }
    return out.find('\0') == std::string::npos;
}

// The prologue every route shares, in the order every program answers it:
// storage first (a broken storage answers every request alike), then the
// path, then the user's right to the repository it names.
void serve_one(const oci_route &route, oci_request &req)
{
    req.method = cgi_method();
    if (route.operator_route) {
        route.handle(req);
        return;
    }
    // A configuration that does not parse may have lost the very line that
    // names the store: nothing is served from a guess.
    if (cgi_config_error()[0] != '\0') {
        char message[1024];
        hv_snprintf(message, sizeof message, "configuration: %s", cgi_config_error());
        oci_send_error(500, "UNKNOWN", message);
    }
    if (oci_init_storage() != 0) {
        // The library's own message names paths of the server; the client
        // is told that the storage failed, the observer what failed, the
        // log why.
        oci_reply &r = oci_error_start(500, "STORAGE_ERROR", "Failed to initialize registry storage");
        r.kind = reg_storage_last_error_kind();
        r.detail = reg_storage_last_error();
        oci_request_end();
    }
    // Another spelling of a path reaches no route: answered as the server
    // answers a path outside /v2/, naming nothing.
    std::string path;
    if (!oci_request_target_ok(cgi_env("REQUEST_URI", nullptr), cgi_path_info()) || !route_path(path))
        oci_send_error(404, "NAME_UNKNOWN", "repository name not known");
    if (route.marker && !oci_parse_repo_marker(path.c_str(), route.marker, req.name, sizeof req.name, req.reference,
                                               sizeof req.reference))
        oci_send_error(route.bad_path_status, route.bad_path_code, route.bad_path_message);
    // Rights first: whether a reserved name is stored must not show to a
    // client that may not see the repository.
    oci_access_check(req.method, req.name, route.guard);
    if (route.marker && !name_usable(req))
        oci_send_error(400, "NAME_INVALID", "invalid repository name");
    route.handle(req);
}

// A failure of the server is the operator's to read in full (the log) and
// the client's only in part: its message names no path of the server. The
// record keeps the full message; the document the client gets is made
// again from the part it may see.
void hide_paths(oci_reply &r, char request_id[OCI_REQUEST_ID_BUF])
{
    oci_log_request_id(request_id);
    char client[1024];
    oci_log_client_message(r.message.c_str(), request_id, client, sizeof client);
    if (r.message == client)
        return;
    std::string full = std::move(r.message);
    oci_reply_error(r, r.status, r.code, client);
    r.message = std::move(full);
}

// What the request says its body holds, for the byte counts: the body
// file's size, else CONTENT_LENGTH (0 when neither says).
uint64_t declared_body_bytes()
{
    const char *path = cgi_env("POST_BODY_FILE", nullptr);
    struct stat st;
    if (path[0] != '\0' && stat(path, &st) == 0 && S_ISREG(st.st_mode))
        return static_cast<uint64_t>(st.st_size);
    uint64_t length = 0;
    const char *text = cgi_env("CONTENT_LENGTH", nullptr);
    return text[0] != '\0' && oci_parse_content_length(text, &length) ? length : 0;
}

// Most body a refused request's program reads and drops before answering.
constexpr uint64_t DRAIN_MAX = 8u << 20;

// Reads and drops what is left of a small request body on standard input.
// A program that answers without reading the body leaves the server
// writing into a pipe nobody reads: Apache then resets the connection,
// and the client may lose the reply it was sent. A large body is left
// alone; the server's limits are the bound there.
void drain_body()
{
    if (cgi_env("POST_BODY_FILE", nullptr)[0] != '\0')
        return;
    uint64_t length = 0;
    const char *text = cgi_env("CONTENT_LENGTH", nullptr);
    if (text[0] == '\0' || !oci_parse_content_length(text, &length) || length > DRAIN_MAX)
        return;
    static char buf[BODY_PIECE];
    while (length > 0) {
        const size_t want = length < sizeof buf ? static_cast<size_t>(length) : sizeof buf;
        const size_t n = fread(buf, 1, want, stdin);
        if (n == 0)
            break;
        length -= n;
    }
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
        char request_id[OCI_REQUEST_ID_BUF] = "";
        if (s_reply.failed && s_reply.status >= 500)
            hide_paths(s_reply, request_id);
        drain_body();
        const uint64_t sent =
            s_reply.status != 0 ? write_reply(s_reply, req.method && strcmp(req.method, "HEAD") == 0) : 0;
        if (!s_reply.detail.empty())
            s_reply.message += ": " + s_reply.detail;
        oci_exchange seen = {route.program,
                             req.method ? req.method : cgi_method(),
                             cgi_path_info(),
                             req.name,
                             s_reply.status,
                             sent,
                             now_us() - start,
                             s_reply.kind,
                             s_reply.failed ? s_reply.code : nullptr,
                             s_reply.failed ? s_reply.message.c_str() : nullptr,
                             request_id,
                             declared_body_bytes()};
        if (s_reply.status >= 500)
            oci_log_exchange(seen);
        oci_metrics_count(seen);
        if (s_observer)
            s_observer(seen);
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

namespace {

// Whether the client sent the body in chunks and nothing else: the server
// then takes the chunks apart and hands the program the bytes up to the end
// of its input. A coding besides (a compressed body) would reach the
// program as it was sent, not as the bytes meant.
bool chunked_framing(std::string_view codings)
{
    while (!codings.empty() && (codings.front() == ' ' || codings.front() == '\t'))
        codings.remove_prefix(1);
    while (!codings.empty() && (codings.back() == ' ' || codings.back() == '\t'))
        codings.remove_suffix(1);
    return codings.size() == 7 && strncasecmp(codings.data(), "chunked", 7) == 0;
}

// An unnamed file for a body of unknown length: in TMPDIR (else /tmp), gone
// once closed, also when the process dies.
FILE *spool_file()
{
    const char *dir = getenv("TMPDIR");
    if (!dir || dir[0] != '/')
        dir = "/tmp";
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        char name[4096];
        hv_snprintf(name, sizeof name, "%s/registry-body.XXXXXX", dir);
        fd = mkostemp(name, O_CLOEXEC);
        if (fd >= 0)
            unlink(name);
    }
    FILE *f = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
    if (!f && fd >= 0)
        close(fd);
    return f;
}

// Copies standard input to its end, but no more than limit + 1 bytes, into
// a spool file, rewound for reading; the bytes copied go to *copied. Ends
// the request when no spool file can be had, input fails, or the spool
// cannot take the bytes.
FILE *spool_input(uint64_t limit, uint64_t *copied)
{
    FILE *spool = spool_file();
    if (!spool)
        oci_send_error(500, "STORAGE_ERROR", "cannot store the request body");
    static char buf[BODY_PIECE];
    uint64_t total = 0;
    const uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
    while (total < most) {
        const size_t want = most - total < sizeof buf ? static_cast<size_t>(most - total) : sizeof buf;
        const size_t n = fread(buf, 1, want, stdin);
        if (n > 0 && fwrite(buf, 1, n, spool) != n) {
            const bool full = errno == ENOSPC || errno == EDQUOT;
            fclose(spool);
            oci_send_error(full ? 507 : 500, "STORAGE_ERROR", "cannot store the request body");
        }
        total += n;
        if (n < want) {
            if (ferror(stdin)) {
                fclose(spool);
                oci_send_error(400, "SIZE_INVALID", "read error on request body");
            }
            break;
        }
    }
    if (fflush(spool) != 0 || fseeko(spool, 0, SEEK_SET) != 0) {
        fclose(spool);
        oci_send_error(500, "STORAGE_ERROR", "cannot store the request body");
    }
    *copied = total;
    return spool;
}

} // namespace

oci_body::oci_body(uint64_t limit)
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
    if (text[0] != '\0') {
        if (!oci_parse_content_length(text, &length_))
            oci_send_error(400, "SIZE_INVALID", "invalid Content-Length");
        return;
    }
    // No length: a body sent in chunks runs to the end of the input (a CGI
    // program's standard input, a FastCGI request's stream), which is read
    // here, so that the length is known before anything is stored. Any
    // other framing cannot be read without a length.
    const char *codings = cgi_env("HTTP_TRANSFER_ENCODING", nullptr);
    if (codings[0] == '\0')
        return;
    if (!chunked_framing(codings))
        oci_send_error(411, "SIZE_INVALID", "Length Required");
    file_ = spool_input(limit, &length_);
}

oci_body::~oci_body()
{
    if (file_)
        fclose(file_);
}
