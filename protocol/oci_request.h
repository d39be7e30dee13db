// The request layer every registry program is built on: it takes requests
// one after another (one under CGI, many under FastCGI), opens the storage,
// splits the path into repository name and reference, hands the request to
// the program's handler, writes the reply the handler filled, shows the
// request and its reply to an observer, and makes sure that nothing of one
// request reaches the next.
//
// A handler answers by filling the reply of the request it serves: it begins
// one with oci_reply_start and adds to it with the functions of oci_reply.h,
// or it ends the request with an error reply from wherever it is
// (oci_send_error throws oci_request_done, which the loop catches). Nothing
// but the loop writes to the client.
#ifndef PROTOCOL_OCI_REQUEST_H
#define PROTOCOL_OCI_REQUEST_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "oci_access.h"
#include "oci_common.h"
#include "oci_reply.h"

// What the layer hands a handler.
struct oci_request {
    const char *method;
    // The repository name ("" for routes without one) and what follows the
    // route's marker. The reference buffer holds one byte more than any
    // reference may have, so that an over-long one shows instead of being
    // cut to another, shorter name.
    char name[OCI_NAME_BUF];
    char reference[OCI_REF_BUF + 1];
};

// A program's route: its name (what observers see), the marker that splits
// its path ("/manifests/"; null for the routes without a repository, whose
// handler reads the path itself), the reply to a path that does not split
// into a valid name, the handler, and the check its requests get. An
// operator's route (health, metrics) skips the prologue of the registry's
// routes: its handler opens nothing and checks what it needs itself.
struct oci_route {
    const char *program;
    const char *marker;
    int bad_path_status;
    const char *bad_path_code;
    const char *bad_path_message;
    void (*handle)(const oci_request &req);
    oci_guard guard = OCI_GUARD_REGISTRY;
    bool operator_route = false;
};

// Serves every request this process is given and returns the exit status,
// always 0. A handler that runs out of memory ends the process after its
// reply, so that the FastCGI server starts a fresh one.
int oci_serve(const oci_route &route);

// Begins the reply of the request being served, replacing whatever it held,
// and returns it for the handler to fill.
oci_reply &oci_reply_start(int status, const char *reason);

// Thrown once a request's reply is complete, to end the request from
// wherever it was made; the request loop catches it.
struct oci_request_done {};
[[noreturn]] void oci_request_end(void);
// Makes the reply of the request being served the registry error document
// (oci_reply_error) and ends the request.
[[noreturn]] void oci_send_error(int status, const char *code, const char *message);
// Answers the storage library's last failure by oci_error_for_kind, with its
// message unless the codes name a fixed one, and ends the request. Every
// storage failure a program answers is answered this way.
[[noreturn]] void oci_send_storage_error(const oci_error_codes &codes);
// The two above without the end, for an error reply that carries header
// lines of its own or must be settled before a cleanup (whose own failure
// then cannot replace it): the reply is returned to add lines to, and
// oci_request_end ends the request.
oci_reply &oci_error_start(int status, const char *code, const char *message);
oci_reply &oci_storage_error_start(const oci_error_codes &codes);
// A JSON reply (oci_reply_json) without reason phrase; the request goes on,
// and the loop writes it once the handler returns. Specified interface that
// no program uses: the listings begin a reply with its reason phrase and add
// their Link line (oci_reply_start, oci_reply_json).
void oci_send_json(int status, const char *json);

// What one request came to, shown to the observer once its reply is
// written. The strings are valid during the call only.
struct oci_exchange {
    const char *program;
    const char *method;
    const char *path; // PATH_INFO
    const char *name; // the repository, "" when the route has none or the path did not split
    int status;
    uint64_t body_bytes;         // bytes of body written (a HEAD reply writes none)
    uint64_t duration_us;        // from the request's arrival to the end of its reply
    reg_error_kind kind;         // the storage failure the reply answers, REG_ERR_NONE when none
    const char *code;            // the error code; null for a reply that is no error
    const char *message;         // the full error message (the operator's); null likewise
    const char *request_id = ""; // a 5xx reply's ID, which its client message names when it hides a path
    uint64_t received = 0;       // bytes of request body declared (the body file's size or CONTENT_LENGTH)
};
using oci_observer = void (*)(const oci_exchange &exchange);
// Sets the function shown every request and its reply (null: none). It runs
// in the request loop after the reply is written; it must not write to
// standard output.
void oci_set_observer(oci_observer observer);

// The request body: POST_BODY_FILE when the server stored the body in a
// file, else standard input, and its length. One length rule for every
// program: the file's size, else CONTENT_LENGTH as a plain decimal number
// of up to 64 bits (absent: 0). A length that is not a plain number is
// answered 400 SIZE_INVALID. Without either, a body the client sent in
// chunks (Transfer-Encoding "chunked" alone, which the server has taken
// apart) is read to the end of the input into a temporary file, but
// no more than limit + 1 bytes, so that the length a caller compares with
// its limit is known and a body over it is never read whole; any other
// framing without a length is answered 411 SIZE_INVALID. The body file is
// closed when the object goes.
class oci_body {
public:
    explicit oci_body(uint64_t limit = UINT64_MAX);
    ~oci_body();
    oci_body(const oci_body &) = delete;
    oci_body &operator=(const oci_body &) = delete;
    FILE *stream() const { return file_ ? file_ : stdin; }
    uint64_t length() const { return length_; }

private:
    FILE *file_ = nullptr;
    uint64_t length_ = 0;
};

#endif
