// Private to the storage library: the digest algorithms content is
// addressed by, and the tests of every identifier a caller hands in
// (digests, tags, repository names, upload IDs).
#ifndef STORAGE_IDENT_H
#define STORAGE_IDENT_H

#include <cstddef>
#include <cstdint>

#include "reg_storage.h"

// The algorithms content is addressed by. A digest string is the name, ':'
// and the digits; both names have six characters, so the digits always
// start at DIGEST_PREFIX_LEN and their count alone tells the algorithm of a
// file named by them. The name is also the directory that keeps the
// algorithm's blobs, revision links and records beside the other's.
struct digest_algo {
    const char *name;
    size_t hex_len;
};
enum { DIGEST_SHA256, DIGEST_SHA512 };
// One table for the whole library (ident.cpp), so that algorithms compare
// by address.
extern const digest_algo DIGEST_ALGOS[2];
constexpr size_t DIGEST_PREFIX_LEN = 7;
constexpr size_t DIGEST_HEX_MAX = 128;
constexpr size_t DIGEST_HEX_BUF = DIGEST_HEX_MAX + 1;
static_assert(REG_DIGEST_BUF == DIGEST_PREFIX_LEN + DIGEST_HEX_MAX + 1);
// Room to read a link file (tag, revision, hold, record, back-pointer): one
// digest string, and spare room that shows whether anything follows it.
constexpr size_t LINK_READ_BUF = REG_DIGEST_BUF + 64;
// The algorithm of a well-formed digest string of either algorithm, null
// for anything else.
const digest_algo *digest_algo_of(const char *digest);
// The algorithm whose digits a file name is: 64 or 128 lowercase
// hexadecimal digits and nothing else; null otherwise.
const digest_algo *hex_name_algo(const char *hex);
// The algorithm whose name and ':' begin s, whatever follows; null when
// none does.
const digest_algo *digest_prefix_algo(const char *s);
// A reference of the form <algorithm>:<encoded> (any reference with a ':',
// which no tag may hold) asks for a manifest by digest and must then be a
// valid digest string of an algorithm the store names content by; any
// other reference is a tag.
int reference_is_digest(const char *reference);
// A well-formed digest string of either algorithm: what every operation on
// blobs and manifests accepts.
int digest_any_valid(const char *s);
// The digest string (REG_DIGEST_BUF bytes) of bytes in memory, or of a
// whole open file (0, or -1 when it cannot be read), by algo.
void content_digest(const digest_algo *algo, const void *data, uint64_t len, char *out);
int content_digest_fd(const digest_algo *algo, int fd, char *out);
// What content_digest_fd hashes a file with by SHA-256: sha256_fd. Tests
// point it elsewhere to fail the hashing of an upload or to act while a
// finish hashes; a call that went around it would leave them passing
// without testing anything, so the seam is the call itself.
extern int (*content_sha256_fd)(int fd, uint8_t *out);
// The digest string (REG_DIGEST_BUF bytes) whose digits a file name is; the
// name must pass is_hex_name.
void digest_of_hex_name(const char *hex, char *out);

// 1 when s is the digits of a digest of either algorithm: the name of a
// manifest body, a blob or a hold.
int is_hex_name(const char *s);

void bin_to_hex(const uint8_t *bytes, uint64_t count, char *out);

// The 36 characters of an upload ID from sixteen bytes, each byte's two
// digits low half first or high half first, and a terminator.
void uuid_format(const uint8_t bytes[16], bool low_half_first, char *out);
// A fresh version-4 UUID from the kernel's randomness: 0, or -1 with errno.
int uuid_make_random(char *out);
int uuid_valid(const char *s);
int repo_name_valid(const char *s);
// A name under which a repository may be created: valid, and no component
// begins with '_' or '.'. Such components are the layout's own (x/_manifests
// would write inside x's manifests) or hidden; a repository stored under
// one before the rule stays readable and deletable by repo_name_valid.
int repo_name_creatable(const char *s);
// What every operation on a repository checks after its arguments: that
// the storage is ready and the name valid ("invalid repository name").
// 0, or -1 with the message recorded.
int check_repo_name(const char *name);
// The same, then the digest's form ("invalid digest reference").
int check_repo_digest(const char *name, const char *digest);

// 1 when a tag stays one component inside its repository's tags directory
// and is safe in header lines and JSON: not empty, not "." or "..", no '/',
// no '\\', no control byte and no byte outside printable ASCII.
int tag_confined(const char *tag);
// 1 when a tag follows the protocol's grammar, [a-zA-Z0-9_][a-zA-Z0-9._-]
// {0,127}: the rule for a tag stored from now on. Tags stored under the
// looser rule before stay readable and deletable by tag_confined.
int tag_valid(const char *tag);

#endif
