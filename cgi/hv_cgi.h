// CGI gateway shared by every registry program: the request being served
// (its variables, method, path, query parameters, body), the registry's
// settings, the reply (status and header lines, fatal replies, JSON
// escaping to a stream) and the bounded string routines that fill
// fixed-size buffers.
//
// Strings handed out are read-only, never null and never freed by the
// caller; the one exception is the request body of cgi_read_post. Nothing
// here reports errors: a missing value is an empty string or the fallback.
//
// Reply order: cgi_header_status, other header lines, cgi_headers_end, the
// body, then fflush(stdout).
//
// One process may serve many requests: started by a FastCGI server (lighttpd's
// mod_fastcgi, spawn-fcgi) it takes them one after another through
// cgi_accept, and for the time of each request the environment, stdin and
// stdout are that request's, so everything above reads and writes the
// request at hand. Started as a plain CGI program it serves exactly one.
#ifndef CGI_HV_CGI_H
#define CGI_HV_CGI_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>

// Largest decoded query parameter, terminator excluded.
constexpr size_t CGI_QUERY_MAX = 511;

// ---- Requests: what the registry's request loop and handlers use ----

// cgi_accept waits for the next request and makes it the current one: 1, or
// 0 when there is none (a CGI process after its one request, a FastCGI
// process whose server closed the connection, or that was told to stop).
// cgi_finish ends the current request, flushing its reply. Under FastCGI a
// SIGTERM is taken only between requests: the reply at hand is written
// whole, and the connections still queued on the socket are left to the
// next process. With the setting REGISTRY_FASTCGI_PROCESSES above one, the
// first call turns the process into that many workers on the socket, kept
// by the process it was, which never serves and returns 0 once stopped.
int cgi_accept(void);
void cgi_finish(void);

// A request's variables (REQUEST_METHOD, CONTENT_TYPE, HTTP_RANGE,
// POST_BODY_FILE, ...) come from the request alone: cgi_env returns the
// variable when it is set and non-empty, else the fallback (else "").
// Settings of the registry (REGISTRY_STORAGE_ROOT and the like) are read
// with cgi_setting, which under FastCGI falls back to the process's own
// environment, where a server's bin-environment or spawn-fcgi puts them.
const char *cgi_env(const char *name, const char *fallback);
// A setting comes from the request's variables, then (FastCGI) the
// process's environment, then the configuration file, then the fallback.
// In the file a setting's key is its name lower-cased without "REGISTRY_"
// (REGISTRY_STORAGE_ROOT is storage_root).
const char *cgi_setting(const char *name, const char *fallback);
const char *cgi_method(void);    // REQUEST_METHOD, "GET" when unset or empty
const char *cgi_path_info(void); // PATH_INFO, "/" when unset or empty
// Decoded value of a query parameter; a value stays valid until eight
// further calls with a non-empty name.
const char *cgi_query(const char *name);
// The index-th (from 0) decoded value of a parameter the query string
// repeats (?tag=a&tag=b), in the slots cgi_query uses; null when the query
// string holds fewer.
const char *cgi_query_nth(const char *name, size_t index);
// The decoding of both, over any form text (a query string, or an
// application/x-www-form-urlencoded body, NUL-terminated): the index-th
// value of parameter name, '+' as a blank and %XX as its byte, into out of
// size bytes (non-zero). 1 when found, 0 when the form holds fewer, -1 when
// found but cut to fit out.
int cgi_form_value(const char *form, const char *name, size_t index, char *out, size_t size);
// The value of a hexadecimal digit of a %XX escape, -1 for any other
// character.
int cgi_hex_digit(char c);

// ---- Files read again only when they change ----
// The configuration here, and above it the access rules and the token keys:
// a resident process follows an operator's edit at the next request, at
// the cost of one stat per request while the file stays as it is.

// What tells one version of a file from another. An in-place edit changes
// the size or the times; a replacement by rename, the inode.
struct hv_file_identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;
};

// The file's name as a setting gives it, with its NUL.
constexpr size_t HV_WATCH_PATH_BUF = 4096;

// The version of a file last read. Zeroed: nothing read yet.
struct hv_watched_file {
    char path[HV_WATCH_PATH_BUF];
    hv_file_identity identity;
    bool read;
};

enum hv_watch_status {
    HV_WATCH_UNCHANGED,  // the version read before: the caller keeps what it made of it
    HV_WATCH_READ,       // a new version, whose bytes are in the buffer
    HV_WATCH_UNREADABLE, // missing, not a regular file, or a read failed (errno says why)
    HV_WATCH_TOO_LARGE,  // more bytes than the buffer holds
};

// Brings w up to date with the file at path (absolute, shorter than
// HV_WATCH_PATH_BUF: the caller checks). On HV_WATCH_READ, *len bytes of
// buf are the file's. The identity is taken before the bytes are read, so
// that a write racing the read changes it and the next call reads the file
// again; after a failure, the next call tries again.
hv_watch_status hv_watch_file(hv_watched_file *w, const char *path, char *buf, size_t size, size_t *len);

// text without the blanks at either end (the characters of blanks): a view
// into text, at its end when text is all blanks.
std::string_view hv_trim(std::string_view text, std::string_view blanks);

// ---- The configuration file ----
// Its path is the setting REGISTRY_CONFIG (environment only), else
// CGI_CONFIG_DEFAULT. Lines are "key = value"; a line whose first non-blank
// character is '#' and a blank line say nothing; blanks around key and
// value are dropped. A later line of the same key wins. The default file
// missing means no file; a file REGISTRY_CONFIG names that cannot be read,
// or a line that is not "key = value", is an error: cgi_config_error says
// which (and it is written once to standard error), and the lines that
// parsed still apply.
constexpr const char *CGI_CONFIG_DEFAULT = "/etc/halvane-registry/registry.conf";
// Reads the file again when its path, inode, size or modification time
// changed since it was read, so that a resident process follows edits.
// cgi_accept calls it before every request, under FastCGI at most once a
// second of a coarse clock: an edit is seen within about a second.
void cgi_config_refresh(void);
// "" when the configuration is usable, else one line: the file, the line
// number and what is wrong.
const char *cgi_config_error(void);
// The path the configuration is read from ("" before the first read).
const char *cgi_config_path(void);

// ---- Reply output, all to stdout ----
// The registry's programs write through their request loop alone
// (oci_serve and its reply record, protocol/oci_reply.h), which uses these.

// The status line, followed by the line every reply carries:
// "X-Content-Type-Options: nosniff" (CGI_NOSNIFF_LINE).
constexpr const char *CGI_NOSNIFF_LINE = "X-Content-Type-Options: nosniff";
void cgi_header_status(int status, const char *reason); // reason may be null
void cgi_header_json(void);
void cgi_header_extra(const char *line); // given without its CR LF
void cgi_headers_end(void);
// Writes text JSON-escaped, without surrounding quotes; null writes nothing.
void json_escape_f(FILE *out, const char *text);

// ---- Bounded strings: every result is terminated in a buffer of non-zero
// size and nothing is written past size ----
void hv_strlcpy(char *dst, const char *src, size_t size);
// The time now in UTC, ISO 8601 to the second ("2026-01-02T03:04:05Z"):
// the stamp of every log line; 21 bytes hold it.
void hv_utc_now(char *buf, size_t size);
// Returns the number of characters stored (size - 1 when cut).
int hv_snprintf(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

// ---- The gateway's specified interface that no program uses ----
// Kept whole, with its tests, for callers written to it. The programs read
// a body through oci_body (protocol/oci_request.h: 64-bit lengths, a body
// file of any size, a refusal of malformed lengths) and reply through the
// reply record rather than with these writers and fatal replies.
int cgi_is_post(void); // method begins with "PO"
int cgi_is_head(void); // method begins with "HEAD"
// The body length the request declares, found the way cgi_read_post finds
// it: the size of POST_BODY_FILE when that file opens (its full size, even
// beyond 32 bits), else CONTENT_LENGTH clamped to 32 bits; 0 when neither.
// Reads no body, so a caller can refuse an oversized body before anything
// is allocated.
int64_t cgi_declared_body_length(void);
// The request body as a NUL-terminated heap copy that the caller frees, its
// byte count stored through out_len (when non-null); null with the count 0
// when there is no body or it cannot be had.
char *cgi_read_post(size_t *out_len);
void hv_stdout_bin(void);
void cgi_header_html(void);
void cgi_header_text(void);
void cgi_header_ct(const char *type);
// Fatal replies: write a plain-text or JSON error reply and end the process.
[[noreturn]] void cgi_die_text(int status, const char *message);
[[noreturn]] void cgi_die_json(int status, const char *message);
void hv_path_join(char *out, size_t size, const char *first, const char *second);

#endif
