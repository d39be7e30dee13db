// The reply of a registry program as a record: a handler fills it (status,
// header lines, a body) and only the request loop (oci_serve, see
// oci_request.h) writes it, so that one place knows how every request was
// answered and every reply is written the same way. The functions here fill
// a record the caller names; beginning the reply of the request being
// served, and the error replies that end a request, are in oci_request.h.
#ifndef PROTOCOL_OCI_REPLY_H
#define PROTOCOL_OCI_REPLY_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "reg_storage.h"

// Every reply starts with the status line, "X-Content-Type-Options:
// nosniff" (hv_cgi) and this line; the writer adds them.
constexpr const char *OCI_API_VERSION_LINE = "Docker-Distribution-API-Version: registry/2.0";
// The longest header line a handler formats; a longer one is cut.
constexpr size_t OCI_LINE_MAX = 8192;

enum oci_body_kind {
    OCI_BODY_NONE,
    OCI_BODY_TEXT, // the bytes of text
    OCI_BODY_FILE, // length bytes of fd from offset on
    // length bytes that a writer sends as they arrive (a blob a mirror is
    // still fetching); it may stop short, which cuts the reply.
    OCI_BODY_STREAM,
};

// A reply. Header lines are kept in the order they are added and follow
// the API version line; the Content-Length line, when the handler asks for
// one, goes where it asked and always states the body's length, also for
// HEAD, whose reply is written without the body. A file body may be handed
// to the web server instead (handoff): the writer then names the file in the
// header line the server is configured for and writes no body itself.
struct oci_reply {
    int status = 0;               // 0 until a reply is begun
    const char *reason = nullptr; // a static text, or null for none
    std::string lines;            // each ended by CR LF
    size_t length_at = std::string::npos;
    oci_body_kind body = OCI_BODY_NONE;
    std::string text;
    int fd = -1; // owned by the reply: closed when it is written or reset
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string handoff; // the file's path; empty when the server may not send it
    // The writer of a stream body: writes up to length bytes to standard
    // output and returns how many it wrote. Null: nothing to write (HEAD).
    uint64_t (*stream)(uint64_t length) = nullptr;
    // Why the request failed, for whoever observes replies (error replies).
    bool failed = false;
    reg_error_kind kind = REG_ERR_NONE; // the storage failure answered, if any
    const char *code = nullptr;         // a static text
    std::string message;
    // What the operator's log line adds to the message (the storage
    // library's reason behind a fixed message); never sent.
    std::string detail;

    oci_reply() = default;
    ~oci_reply();
    oci_reply(const oci_reply &) = delete;
    oci_reply &operator=(const oci_reply &) = delete;
};

// Empties r (closing its file) and gives it a status and reason.
void oci_reply_reset(oci_reply &r, int status, const char *reason);
// Adds one header line, given without its CR LF.
void oci_reply_line(oci_reply &r, const char *line);
// The same, formatted; cut at OCI_LINE_MAX bytes.
void oci_reply_linef(oci_reply &r, const char *format, ...) __attribute__((format(printf, 2, 3)));
void oci_reply_type(oci_reply &r, const char *media_type); // "Content-Type: <media_type>"
// Puts the Content-Length line here; its value is the body's length.
void oci_reply_length(oci_reply &r);
// Body from memory, copied.
void oci_reply_text(oci_reply &r, const char *data, size_t len);
// A JSON body: the Content-Type line of JSON, the Content-Length line, and
// json with a line feed ("{}" when json is null or empty).
void oci_reply_json(oci_reply &r, const char *json);
// Body of len bytes of the open file fd from offset on; r takes fd over.
void oci_reply_file(oci_reply &r, int fd, uint64_t offset, uint64_t len);
// A body of len bytes that write sends when the reply is written.
void oci_reply_stream(oci_reply &r, uint64_t len, uint64_t (*write)(uint64_t length));
// The file body is the whole file at path, which the web server may send
// itself when it is configured to (REGISTRY_X_SENDFILE).
void oci_reply_handoff(oci_reply &r, const char *path);
// Makes r the registry error document: status without reason phrase, the
// header lines in r (those added before and after this call), the JSON
// content type, and {"errors":[{"code":...,"message":...}]} with a line
// feed. A null code is "UNKNOWN", a null message "Unknown error"; the code
// is written unescaped, so pass fixed codes only.
void oci_reply_error(oci_reply &r, int status, const char *code, const char *message);

// The protocol's codes for what a request is about, so that the caller's
// mistakes are named in its terms (a manifest, an upload, a blob).
struct oci_error_codes {
    const char *invalid;         // input refused (400; 413 too large; 416 range)
    const char *digest;          // content not matching its digest (400)
    const char *unknown;         // the thing named is not there (404)
    const char *unknown_message; // the 404's message; null: the library's
    bool invalid_is_unknown;     // a lookup: a name that cannot exist is not there
};
// Status and code for the storage library's failure of the given kind: the
// one table every storage failure is answered by. Mistakes of the client
// keep their 4xx; faults of the server answer 5xx (507 when the disk is
// full), so that clients retry instead of giving up.
struct oci_error_reply {
    int status;
    const char *code;
    const char *message; // null: the library's own message
};
oci_error_reply oci_error_for_kind(reg_error_kind kind, const oci_error_codes &codes);

#endif
