// The pull-through cache as the registry's programs see it: which
// repositories are mirrored from which upstream registry (the setting
// REGISTRY_MIRROR), and the fetching program (mirror_fetch, linked with the
// HTTP client, where the programs stay self-contained) that brings a
// manifest, a blob or a tag list from upstream into the store. A program
// runs it and waits for manifests and tag lists; a blob's fetch runs apart
// while any number of requests send its bytes as they arrive, so that one
// fetch serves every concurrent pull of the blob.
//
// The setting is a blank-separated list of entries, each "URL" (every
// repository) or "PREFIX=URL" (the repositories PREFIX and PREFIX/...),
// the longest matching prefix winning. URL is "https://host[:port][/path]"
// ("http://" only where named so); its path is the upstream's name prefix:
// "hub=https://registry-1.docker.io/library" mirrors hub/alpine from
// library/alpine.
#ifndef PROTOCOL_OCI_MIRROR_H
#define PROTOCOL_OCI_MIRROR_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "oci_common.h"
#include "oci_reply.h"

// An upstream's address without its path: scheme, host, port.
constexpr size_t OCI_MIRROR_URL_BUF = 512;

struct oci_mirror_upstream {
    char prefix[OCI_NAME_BUF];      // the local prefix matched ("" for every name)
    char url[OCI_MIRROR_URL_BUF];   // "https://host[:port]", no path
    char remote_name[OCI_NAME_BUF]; // the repository's name upstream
};

// 1 with *out filled when setting mirrors name, 0 when it does not, -1 when
// an entry is malformed (out's url then names it) or the upstream name
// would be longer than a name may be.
int oci_mirror_find(const char *setting, const char *name, oci_mirror_upstream *out);
// The same for the programs' setting REGISTRY_MIRROR; a malformed one ends
// the request with 500.
int oci_mirror_lookup(const char *name, oci_mirror_upstream *out);
// Ends the request with 405 UNSUPPORTED when the repository is mirrored:
// what a client writes there would be replaced by upstream's answer.
void oci_mirror_refuse_write(const char *name);

// How the fetching program exits; the programs answer by it.
enum oci_mirror_outcome {
    OCI_MIRROR_DONE = 0,         // the store holds it now (or confirmed fresh)
    OCI_MIRROR_ABSENT = 10,      // upstream does not have it (404)
    OCI_MIRROR_UNREACHABLE = 11, // no answer, a timeout, 5xx, a cut or reset body
    OCI_MIRROR_WRONG = 12,       // upstream's bytes do not match their digest
    OCI_MIRROR_STORE = 13,       // the store refused or failed
    OCI_MIRROR_CONFIG = 14,      // the mirror's settings do not work
    OCI_MIRROR_DENIED = 15,      // upstream refused the mirror's credentials
};

// Runs the fetching program ("manifest" NAME REFERENCE, or "tags" NAME
// QUERY) and waits for it: its outcome, what it printed in *out.
int oci_mirror_run(const char *mode, const char *name, const char *arg, std::string *out);
// Ends the request with the error reply of a failed outcome; unknown is the
// route's 404 (code and message).
[[noreturn]] void oci_mirror_send_failure(int outcome, const char *unknown_code, const char *unknown_message,
                                          const std::string &detail);

// 1 while the answer upstream gave for a tag is trusted (the setting
// REGISTRY_MIRROR_TAG_TTL, seconds, default 300), 0 once it must be asked
// again.
int oci_mirror_tag_trusted(const char *name, const char *tag);

// Brings the store up to date for a GET or HEAD of a mirrored manifest, so
// that the caller then serves it from the store: by digest, fetched once
// when missing; by tag, asked upstream again once its trust time has
// passed, and served from the cache while upstream is unreachable or
// failing. Ends the request with an error reply when there is nothing to
// serve.
void oci_mirror_manifest(const char *name, const char *reference);

// A blob the repository does not hold yet: starts (or joins) its fetch and
// waits until its length is known. 0 when the repository holds the blob by
// then (the caller serves it from the store as any other, ranges too); 1
// with its length in *size, when the caller answers with a stream body of
// oci_mirror_blob_send. With whole_first (a Range request) it waits for the
// whole blob instead and returns 0. A failed fetch ends the request with
// its error reply.
int oci_mirror_blob(const char *name, const char *digest, bool whole_first, uint64_t *size);
// The stream body of a blob being fetched: sends its bytes as they arrive,
// the last ones only once the whole blob has checked out against its digest
// and is stored, and stops short (cutting the reply) when the fetch fails.
uint64_t oci_mirror_blob_send(uint64_t length);

#endif
