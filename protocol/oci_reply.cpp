// Filling the reply record of a registry program (see oci_reply.h): header
// lines, bodies, the registry error document and the table that turns the
// storage library's failure kinds into error replies.
#include "oci_reply.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "hv_cgi.h"

namespace {

// One row per kind. A null code is the endpoint's own (oci_error_codes).
struct kind_row {
    reg_error_kind kind;
    int status;
    const char *code;
};
// Looked up row by row in oci_error_for_kind; a kind with no row, such as REG_ERR_NONE, falls
// through to 500 STORAGE_ERROR there.
constexpr kind_row KIND_TABLE[] = {
    {REG_ERR_INVALID, 400, nullptr},
    {REG_ERR_NOT_FOUND, 404, nullptr},
    {REG_ERR_DIGEST, 400, nullptr},
    {REG_ERR_RANGE, 416, nullptr},
    {REG_ERR_TOO_LARGE, 413, nullptr},
    {REG_ERR_SHORT_BODY, 400, "SIZE_INVALID"},
    {REG_ERR_BLOB_UNKNOWN, 400, "MANIFEST_BLOB_UNKNOWN"},
    {REG_ERR_MANIFEST_UNKNOWN, 400, "MANIFEST_UNKNOWN"},
    {REG_ERR_NOT_READY, 500, "STORAGE_ERROR"},
    {REG_ERR_NO_SPACE, 507, "STORAGE_ERROR"},
    {REG_ERR_PERMISSION, 500, "STORAGE_ERROR"},
    {REG_ERR_NO_MEMORY, 500, "STORAGE_ERROR"},
    {REG_ERR_IO, 500, "STORAGE_ERROR"},
};

// Setting fd to -1 after closing lets reset, the body setters and the destructor all call this
// without closing a descriptor twice.
void close_file(oci_reply &r)
{
    if (r.fd >= 0)
        close(r.fd);
    r.fd = -1;
}

} // namespace

oci_reply::~oci_reply()
{
    close_file(*this);
}

// Every field goes back to its empty value so that nothing of the previous request's reply, an
// owned file above all, survives into the next one.
void oci_reply_reset(oci_reply &r, int status, const char *reason)
{
    close_file(r);
    r.status = status;
    r.reason = reason;
    r.lines.clear();
    r.length_at = std::string::npos;
    r.body = OCI_BODY_NONE;
    r.text.clear();
    r.offset = 0;
    r.length = 0;
    r.handoff.clear();
    r.stream = nullptr;
    r.failed = false;
    r.kind = REG_ERR_NONE;
    r.code = nullptr;
    r.message.clear();
    r.detail.clear();
}

void oci_reply_line(oci_reply &r, const char *line)
{
    r.lines += line;
    r.lines += "\r\n";
}

void oci_reply_linef(oci_reply &r, const char *format, ...)
{
    char line[OCI_LINE_MAX];
    va_list ap;
    va_start(ap, format);
    // A line longer than the buffer is cut to OCI_LINE_MAX - 1 bytes; on a format failure the line
    // added is empty.
    int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0)
        line[0] = '\0';
    oci_reply_line(r, line);
}

void oci_reply_type(oci_reply &r, const char *media_type)
{
    oci_reply_linef(r, "Content-Type: %s", media_type);
}

void oci_reply_length(oci_reply &r)
{
    // Records the byte offset in lines where the writer inserts Content-Length; lines added later
    // follow it. With lines holding "A: 1\r\n", length_at becomes 6.
    r.length_at = r.lines.size();
}

void oci_reply_text(oci_reply &r, const char *data, size_t len)
{
    close_file(r);
    r.body = OCI_BODY_TEXT;
    r.text.assign(data, len);
}

void oci_reply_stream(oci_reply &r, uint64_t len, uint64_t (*write)(uint64_t length))
{
    close_file(r);
    r.body = OCI_BODY_STREAM;
    r.length = len;
    r.stream = write;
}

void oci_reply_json(oci_reply &r, const char *json)
{
    oci_reply_line(r, "Content-Type: application/json; charset=utf-8");
    oci_reply_length(r);
    r.body = OCI_BODY_TEXT;
    // A null or empty json gives the body "{}\n", three bytes.
    r.text = json && json[0] != '\0' ? json : "{}";
    r.text += '\n';
}

void oci_reply_file(oci_reply &r, int fd, uint64_t offset, uint64_t len)
{
    close_file(r);
    r.body = OCI_BODY_FILE;
    r.fd = fd;
    r.offset = offset;
    r.length = len;
}

void oci_reply_handoff(oci_reply &r, const char *path)
{
    r.handoff = path;
}

void oci_reply_error(oci_reply &r, int status, const char *code, const char *message)
{
    close_file(r);
    r.status = status;
    // No reason phrase and no Content-Length line for an error document, while header lines
    // already added are kept; the JSON content type is written later because failed is set.
    r.reason = nullptr;
    r.length_at = std::string::npos;
    r.handoff.clear();
    r.failed = true;
    r.code = code ? code : "UNKNOWN";
    r.message = message ? message : "Unknown error";
    // The message is escaped by the gateway's one JSON escaper, which writes
    // to a stream.
    char *doc = nullptr;
    size_t len = 0;
    // When the memory stream cannot be opened, doc stays null and the body becomes empty text.
    FILE *out = open_memstream(&doc, &len);
    if (out) {
        fputs("{\"errors\":[{\"code\":\"", out);
        fputs(r.code, out);
        fputs("\",\"message\":\"", out);
        json_escape_f(out, r.message.c_str());
        fputs("\"}]}\n", out);
        fclose(out);
    }
    r.body = OCI_BODY_TEXT;
    r.text.assign(doc ? doc : "", doc ? len : 0);
    free(doc);
}

oci_error_reply oci_error_for_kind(reg_error_kind kind, const oci_error_codes &codes)
{
    // With invalid_is_unknown set, REG_ERR_INVALID is answered like REG_ERR_NOT_FOUND: 404 with
    // codes.unknown and codes.unknown_message.
    if (codes.invalid_is_unknown && kind == REG_ERR_INVALID)
        kind = REG_ERR_NOT_FOUND;
    for (const kind_row &row : KIND_TABLE) {
        if (row.kind != kind)
            continue;
        switch (kind) {
        case REG_ERR_NOT_FOUND:
            return {row.status, codes.unknown, codes.unknown_message};
        case REG_ERR_DIGEST:
            return {row.status, codes.digest, nullptr};
        default:
            // Rows with their own code keep it, for example REG_ERR_NO_SPACE gives 507
            // STORAGE_ERROR. Otherwise the endpoint's invalid code is used, so REG_ERR_TOO_LARGE
            // gives 413 with codes.invalid.
            return {row.status, row.code ? row.code : codes.invalid, nullptr};
        }
    }
    // No kind recorded: nothing says the client is to blame.
    return {500, "STORAGE_ERROR", nullptr};
}
