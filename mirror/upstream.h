// The HTTP client of the pull-through cache: requests to an upstream
// registry through libcurl, with its credentials (HTTP basic, or bearer
// tokens fetched from the realm a 401 challenge names, per scope, and kept
// in the store until they expire), its CA bundle and bounded timeouts.
#ifndef MIRROR_UPSTREAM_H
#define MIRROR_UPSTREAM_H

#include <cstddef>
#include <cstdint>
#include <string>

struct upstream_site {
    std::string url;  // "https://host[:port]"
    std::string user; // credentials for the host ("" for none)
    std::string password;
    std::string ca_file; // "" for the system's bundle
    long timeout = 10;   // seconds to connect, and that a transfer may stall
};

// What an answer carried.
struct upstream_answer {
    long status = 0; // 0 when no answer came
    std::string content_type;
    std::string digest;           // Docker-Content-Digest
    int64_t length = -1;          // Content-Length, -1 when absent
    std::string link;             // Link
    std::string body;             // without a sink: the body, up to the limit
    std::string error;            // why no (whole) answer came
    bool transfer_failed = false; // the body was cut, reset or stalled
};

// Receives body bytes of a 200 answer; returns false to abort the transfer.
struct upstream_sink {
    virtual bool headers(const upstream_answer &answer) = 0;
    virtual bool bytes(const char *data, size_t len) = 0;
    virtual ~upstream_sink() = default;
};

// Reads the credentials file (lines "host[:port] user:password", '#'
// comments) for the site's host; 0, or -1 with why in *error.
int upstream_site_make(const char *url, const char *credentials_file, const char *ca_file, long timeout,
                       upstream_site *out, std::string *error);
// One request (GET or HEAD) of path ("/v2/..."), with scope the token scope
// it needs ("repository:library/alpine:pull"). A 401 with a challenge is
// answered once: basic credentials, or a token from the realm. The body of
// a 200 goes to sink when there is one, else into answer->body up to limit
// bytes (a longer body fails the transfer). 0 when an answer came (any
// status), -1 when none did (answer->error says why).
int upstream_request(const upstream_site &site, const char *method, const std::string &path, const char *accept,
                     const std::string &scope, uint64_t limit, upstream_sink *sink, upstream_answer *answer);

#endif
