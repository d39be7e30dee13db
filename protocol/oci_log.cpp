// The registry's log lines (see oci_log.h).
#include "oci_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "hv_cgi.h"

namespace {

constexpr size_t LINE_MAX_BYTES = 8192;

struct kind_name {
    reg_error_kind kind;
    const char *name;
};
constexpr kind_name KIND_NAMES[] = {
    {REG_ERR_NONE, "none"},
    {REG_ERR_INVALID, "invalid"},
    {REG_ERR_NOT_FOUND, "not_found"},
    {REG_ERR_DIGEST, "digest"},
    {REG_ERR_RANGE, "range"},
    {REG_ERR_TOO_LARGE, "too_large"},
    {REG_ERR_SHORT_BODY, "short_body"},
    {REG_ERR_BLOB_UNKNOWN, "blob_unknown"},
    {REG_ERR_MANIFEST_UNKNOWN, "manifest_unknown"},
    {REG_ERR_NOT_READY, "not_ready"},
    {REG_ERR_NO_SPACE, "no_space"},
    {REG_ERR_PERMISSION, "permission"},
    {REG_ERR_NO_MEMORY, "no_memory"},
    {REG_ERR_IO, "io"},
};

// Where a path begins in text: a '/' at the start or after a blank, a
// colon, a quote or an opening bracket, followed by something. Null when
// the text names none.
const char *first_path(const char *text)
{
    for (const char *p = text; *p; ++p) {
        if (*p != '/' || p[1] == '\0' || p[1] == ' ')
            continue;
        if (p == text || strchr(" \t:\"'(=", p[-1]))
            return p;
    }
    return nullptr;
}

// Appends a value with blanks, quotes, backslashes and control characters
// escaped, so that one line stays one line and its fields stay apart.
size_t put_quoted(char *out, size_t at, size_t size, const char *text)
{
    auto put = [&](char c) {
        if (at + 1 < size)
            out[at++] = c;
    };
    put('"');
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : ""); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            put('\\');
            put(static_cast<char>(*p));
        } else if (*p < 0x20 || *p == 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", *p);
            for (const char *h = hex; *h; ++h)
                put(*h);
        } else {
            put(static_cast<char>(*p));
        }
    }
    put('"');
    out[at < size ? at : size - 1] = '\0';
    return at;
}

} // namespace

void oci_log(const char *who, const char *format, ...)
{
    char line[LINE_MAX_BYTES];
    char when[32];
    hv_utc_now(when, sizeof when);
    size_t n = static_cast<size_t>(hv_snprintf(line, sizeof line, "%s %s: ", when, who));
    va_list ap;
    va_start(ap, format);
    int more = vsnprintf(line + n, sizeof line - n - 1, format, ap);
    va_end(ap);
    if (more > 0)
        n += static_cast<size_t>(more) < sizeof line - n - 1 ? static_cast<size_t>(more) : sizeof line - n - 2;
    line[n++] = '\n';
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(STDERR_FILENO, line + done, n - done);
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
}

const char *oci_log_kind_name(reg_error_kind kind)
{
    for (const kind_name &k : KIND_NAMES)
        if (k.kind == kind)
            return k.name;
    return "unknown";
}

void oci_log_request_id(char out[OCI_REQUEST_ID_BUF])
{
    static uint64_t s_count;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // splitmix64 over time, process and count: distinct across the
    // processes of a host and the requests of one.
    uint64_t x = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    x ^= static_cast<uint64_t>(getpid()) << 40;
    x += ++s_count * 0x9e3779b97f4a7c15u;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    x ^= x >> 31;
    snprintf(out, OCI_REQUEST_ID_BUF, "%016llx", static_cast<unsigned long long>(x));
}

void oci_log_exchange(const oci_exchange &e)
{
    char path[1200];
    char message[4096];
    put_quoted(path, 0, sizeof path, e.path);
    put_quoted(message, 0, sizeof message, e.message);
    oci_log(e.program, "%s %s repository=%s status=%d kind=%s code=%s request=%s message=%s", e.method, path,
            e.name && e.name[0] ? e.name : "-", e.status, oci_log_kind_name(e.kind), e.code ? e.code : "-",
            e.request_id && e.request_id[0] ? e.request_id : "-", message);
}

size_t oci_log_client_message(const char *message, const char *request_id, char *out, size_t size)
{
    const char *text = message ? message : "";
    const char *path = first_path(text);
    if (!path) {
        hv_strlcpy(out, text, size);
        return strlen(out);
    }
    // The words before the path, without the separator that led to it.
    size_t keep = static_cast<size_t>(path - text);
    while (keep > 0 && strchr(" \t:\"'(=", text[keep - 1]))
        --keep;
    if (keep == 0)
        return static_cast<size_t>(hv_snprintf(out, size, "server failure (request %s)", request_id));
    return static_cast<size_t>(hv_snprintf(out, size, "%.*s (request %s)", static_cast<int>(keep), text, request_id));
}
