// The on-disk tree below the storage root (see layout.h): every path of it
// is built here, from the root outwards one component at a time, and every
// entry name that carries a meaning beyond a digest is told apart here.
#include "layout.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "fs.h"
#include "ident.h"
#include "state.h"

namespace {

constexpr const char STORE_CONFIG_NAME[] = "config.json";
constexpr const char HOLDS_MARKER_NAME[] = "repository-holds";
constexpr const char TAGS_MARKER_NAME[] = "tags-published";
constexpr const char TAG_STAGING_PREFIX[] = ".tag-";
constexpr const char UPLOAD_OWNERS_DIR_NAME[] = "owners";
constexpr const char UPLOAD_SUFFIX[] = ".part";
constexpr const char LOCK_FILE_NAME[] = ".lock";
constexpr const char REFERRERS_DIR_NAME[] = "referrers";
constexpr const char INDEX_RECORDS_DIR_NAME[] = "indexes";
constexpr const char INDEX_CHILDREN_DIR_NAME[] = "index-children";
constexpr const char CT_SUFFIX[] = ".ct";
constexpr const char SUBJECT_SUFFIX[] = ".subject";
constexpr const char HOLD_RELEASED_SUFFIX[] = ".released";
constexpr const char *MANIFESTS_SUBDIRS[] = {TAGS_DIR_NAME, REVISIONS_DIR_NAME, REFERRERS_DIR_NAME,
                                             INDEX_RECORDS_DIR_NAME, INDEX_CHILDREN_DIR_NAME};
// An upload ID must fill the UUID buffer exactly, all but its terminator; upload_file_id rejects
// any shorter stem.
constexpr size_t UPLOAD_ID_LEN = REG_UUID_BUF - 1;

// base followed by suffix, cut like the paths: a suffix that no longer
// fits is cut or dropped.
void append_suffix(char *out, size_t size, const char *suffix)
{
    // Any byte count of size or more means the path was already cut to the buffer, and the suffix
    // is dropped whole. Otherwise snprintf cuts it: with size 10 and 8 bytes used, only "." of
    // ".ct" fits.
    size_t used = strnlen(out, size);
    if (used + 1 >= size)
        return;
    snprintf(out + used, size - used, "%s", suffix);
}

// <dir>/<algo of hex>/<hex>
void algo_hex_dir(const char *dir, const char *hex, char *out, size_t size)
{
    char algo[REG_PATH_BUF];
    // The algorithm directory's name comes from hex_name_algo on the digits alone, so hex must be
    // a name that function accepts.
    path_join(algo, sizeof algo, dir, hex_name_algo(hex)->name);
    path_join(out, size, algo, hex);
}

// 1 with the text before suffix in out (size bytes) when entry ends with it.
int strip_suffix(const char *entry, const char *suffix, char *out, size_t size)
{
    size_t len = strlen(entry);
    size_t suffix_len = strlen(suffix);
    // An entry that is only the suffix has an empty stem and is rejected, as is a stem with no
    // room for its terminator, so out is never cut. For "abc.part" with ".part", len 8 and suffix
    // 5 leave a 3-byte stem, which needs size 4 or more.
    if (len <= suffix_len || len - suffix_len >= size || strcmp(entry + len - suffix_len, suffix) != 0)
        return 0;
    memcpy(out, entry, len - suffix_len);
    out[len - suffix_len] = '\0';
    return 1;
}

} // namespace

int manifests_layout_entry(const char *entry)
{
    // Only exact matches count, so an entry such as "tags2" is not a layout directory.
    for (const char *name : MANIFESTS_SUBDIRS)
        if (strcmp(entry, name) == 0)
            return 1;
    return 0;
}

void manifest_ct_name(const char *hex, char *out, size_t size)
{
    snprintf(out, size, "%s%s", hex, CT_SUFFIX);
}

int upload_file_id(const char *entry, char *out_id)
{
    // out_id needs REG_UUID_BUF bytes. It can be written even when 0 is returned, because a stem
    // that fits but is too short is copied before the length check fails.
    return strip_suffix(entry, UPLOAD_SUFFIX, out_id, REG_UUID_BUF) && strlen(out_id) == UPLOAD_ID_LEN ? 1 : 0;
}

int hold_released_hex(const char *entry, char *out_hex)
{
    // The stem must also pass is_hex_name; as above, out_hex may be written even when the result
    // is 0.
    return strip_suffix(entry, HOLD_RELEASED_SUFFIX, out_hex, DIGEST_HEX_BUF) && is_hex_name(out_hex) ? 1 : 0;
}

int tag_staging_entry(const char *entry)
{
    // sizeof minus one leaves out the terminator, so only the prefix's five bytes are compared and
    // anything may follow them.
    return strncmp(entry, TAG_STAGING_PREFIX, sizeof TAG_STAGING_PREFIX - 1) == 0 ? 1 : 0;
}

void tag_staging_dir(const char *name, const char *kind, char *out, size_t size)
{
    // The clock and a count tell apart the names of one process, the
    // process ID those of processes running at once; a name left by a
    // writer that died is never met again.
    static unsigned s_staged;
    // %09ld pads the nanoseconds to nine digits, so they and the seconds read as one number. For
    // pid 123, count 1, second 5 and nanosecond 42 the entry is ".tag-new.123.1.5000000042", cut
    // at NAME_MAX bytes by the buffer.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    char entry[NAME_MAX + 1];
    snprintf(entry, sizeof entry, "%s%s.%ld.%u.%lld%09ld", TAG_STAGING_PREFIX, kind, static_cast<long>(getpid()),
             ++s_staged, static_cast<long long>(now.tv_sec), now.tv_nsec);
    char tags[REG_PATH_BUF];
    manifest_tags_dir(name, tags, sizeof tags);
    path_join(out, size, tags, entry);
}

void hold_released_name(const char *hex, char *out, size_t size)
{
    snprintf(out, size, "%s%s", hex, HOLD_RELEASED_SUFFIX);
}

void store_config_path(char *out, size_t size)
{
    // The root's files lie directly under s_root, which must be set before any builder runs.
    path_join(out, size, s_root, STORE_CONFIG_NAME);
}

void holds_marker_path(char *out, size_t size)
{
    path_join(out, size, s_root, HOLDS_MARKER_NAME);
}

void tags_marker_path(char *out, size_t size)
{
    path_join(out, size, s_root, TAGS_MARKER_NAME);
}

void blob_algo_dir(const digest_algo *algo, char *out, size_t size)
{
    char blobs[REG_PATH_BUF];
    path_join(blobs, sizeof blobs, s_root, BLOBS_DIR_NAME);
    path_join(out, size, blobs, algo->name);
}

void blob_fanout_dir(const char *digest, char *out, size_t size)
{
    // The fan-out name is the first two digits.
    const char pair[3] = {digest[DIGEST_PREFIX_LEN], digest[DIGEST_PREFIX_LEN + 1], '\0'};
    char algo[REG_PATH_BUF];
    blob_algo_dir(digest_algo_of(digest), algo, sizeof algo);
    path_join(out, size, algo, pair);
}

void blob_path_for_digest(const char *digest, char *out, size_t size)
{
    char fan[REG_PATH_BUF];
    blob_fanout_dir(digest, fan, sizeof fan);
    // The file is named by all the digits without the prefix, so the two fan-out digits appear
    // again in the name.
    path_join(out, size, fan, digest + DIGEST_PREFIX_LEN);
}

namespace {

// A repository's name as one file name and back: the separators become
// characters that no name has.
constexpr char HOLDER_KEY_SLASH = '+';
// A name goes back unchanged only when it contains neither '+' nor '='; every other character maps
// to itself.
constexpr char HOLDER_KEY_BACKSLASH = '=';

char holder_key_char(char c, bool to_key)
{
    if (to_key)
        return c == '/' ? HOLDER_KEY_SLASH : c == '\\' ? HOLDER_KEY_BACKSLASH : c;
    return c == HOLDER_KEY_SLASH ? '/' : c == HOLDER_KEY_BACKSLASH ? '\\' : c;
}

} // namespace

void blob_holders_dir(const char *digest, char *out, size_t size)
{
    const char pair[3] = {digest[DIGEST_PREFIX_LEN], digest[DIGEST_PREFIX_LEN + 1], '\0'};
    char top[REG_PATH_BUF];
    char algo[REG_PATH_BUF];
    char fan[REG_PATH_BUF];
    path_join(top, sizeof top, s_root, BLOB_HOLDERS_DIR_NAME);
    path_join(algo, sizeof algo, top, digest_algo_of(digest)->name);
    path_join(fan, sizeof fan, algo, pair);
    path_join(out, size, fan, digest + DIGEST_PREFIX_LEN);
}

void blob_holder_path(const char *digest, const char *name, char *out, size_t size)
{
    char key[REG_PATH_BUF];
    size_t i = 0;
    // The key is cut at REG_PATH_BUF - 1 bytes and always terminated before it is joined.
    for (; name[i] != '\0' && i + 1 < sizeof key; ++i)
        key[i] = holder_key_char(name[i], true);
    key[i] = '\0';
    char dir[REG_PATH_BUF];
    blob_holders_dir(digest, dir, sizeof dir);
    path_join(out, size, dir, key);
}

int blob_holder_name(const char *entry, char *out, size_t size)
{
    const size_t len = strlen(entry);
    // A leading '.' marks a temporary file, not a record, and an empty entry is never a record.
    // The len >= size check leaves room for the copy's terminator.
    if (len == 0 || entry[0] == '.' || len >= size)
        return 0;
    // The loop runs to len inclusive, so the terminator is copied too.
    for (size_t i = 0; i <= len; ++i)
        out[i] = holder_key_char(entry[i], false);
    return 1;
}

void uploads_dir(char *out, size_t size)
{
    path_join(out, size, s_root, UPLOADS_DIR_NAME);
}

void upload_path_for_uuid(const char *uuid, char *out, size_t size)
{
    // uuid plus ".part" is cut at 127 bytes before it is joined.
    char file[128];
    char uploads[REG_PATH_BUF];
    snprintf(file, sizeof file, "%s%s", uuid, UPLOAD_SUFFIX);
    uploads_dir(uploads, sizeof uploads);
    path_join(out, size, uploads, file);
}

void upload_owners_dir(char *out, size_t size)
{
    char uploads[REG_PATH_BUF];
    uploads_dir(uploads, sizeof uploads);
    path_join(out, size, uploads, UPLOAD_OWNERS_DIR_NAME);
}

void upload_owner_path(const char *uuid, char *out, size_t size)
{
    char owners[REG_PATH_BUF];
    upload_owners_dir(owners, sizeof owners);
    path_join(out, size, owners, uuid);
}

void repos_dir(char *out, size_t size)
{
    path_join(out, size, s_root, REPOS_DIR_NAME);
}

// <root>/repositories/<name>/<dir_name>
static void repo_subdir(const char *name, const char *dir_name, char *out, size_t size)
{
    char repos[REG_PATH_BUF];
    char repo[REG_PATH_BUF];
    repos_dir(repos, sizeof repos);
    // name is joined as it stands, so a name with '/' gives nested directories below repositories.
    path_join(repo, sizeof repo, repos, name);
    path_join(out, size, repo, dir_name);
}

void manifests_dir(const char *name, char *out, size_t size)
{
    repo_subdir(name, MANIFESTS_DIR_NAME, out, size);
}

void lock_path_in(const char *dir, char *out, size_t size)
{
    path_join(out, size, dir, LOCK_FILE_NAME);
}

void repo_holds_dir(const char *name, char *out, size_t size)
{
    repo_subdir(name, REPO_HOLDS_DIR_NAME, out, size);
}

void repo_hold_path(const char *name, const char *digest, char *out, size_t size)
{
    char dir[REG_PATH_BUF];
    repo_holds_dir(name, dir, sizeof dir);
    // The hold is named by the digits without the algorithm prefix, as the blob file is, and it
    // holds the digest string.
    path_join(out, size, dir, digest + DIGEST_PREFIX_LEN);
}

void repo_hold_released_path(const char *name, const char *digest, char *out, size_t size)
{
    repo_hold_path(name, digest, out, size);
    // The released mark lies beside its hold in _layers, which hold_released_hex recognises when
    // _layers is listed.
    append_suffix(out, size, HOLD_RELEASED_SUFFIX);
}

void manifest_body_path(const char *name, const char *hex, char *out, size_t size)
{
    char dir[REG_PATH_BUF];
    manifests_dir(name, dir, sizeof dir);
    path_join(out, size, dir, hex);
}

void manifest_ct_path(const char *name, const char *hex, char *out, size_t size)
{
    // With size 0 nothing is written, not even a terminator, and append_suffix is never reached.
    if (size == 0)
        return;
    manifest_body_path(name, hex, out, size);
    append_suffix(out, size, CT_SUFFIX);
}

void manifest_rev_dir(const char *name, const char *hex, char *out, size_t size)
{
    char dir[REG_PATH_BUF];
    char revisions[REG_PATH_BUF];
    manifests_dir(name, dir, sizeof dir);
    path_join(revisions, sizeof revisions, dir, REVISIONS_DIR_NAME);
    // The path takes the form _manifests/revisions/<algo>/<hex>, and the link file sits inside it.
    algo_hex_dir(revisions, hex, out, size);
}

void manifest_rev_path(const char *name, const char *hex, char *out, size_t size)
{
    char dir[REG_PATH_BUF];
    manifest_rev_dir(name, hex, dir, sizeof dir);
    path_join(out, size, dir, LINK_FILE_NAME);
}

void manifest_tags_dir(const char *name, char *out, size_t size)
{
    char dir[REG_PATH_BUF];
    manifests_dir(name, dir, sizeof dir);
    path_join(out, size, dir, TAGS_DIR_NAME);
}

void manifest_tag_path(const char *name, const char *tag, char *out, size_t size)
{
    char tags[REG_PATH_BUF];
    char tag_dir[REG_PATH_BUF];
    char current[REG_PATH_BUF];
    manifest_tags_dir(name, tags, sizeof tags);
    // tag is joined as given, and its link sits one level further down, under current. A staging
    // directory can therefore lie beside the tags without being mistaken for one.
    path_join(tag_dir, sizeof tag_dir, tags, tag);
    path_join(current, sizeof current, tag_dir, TAG_CURRENT_DIR_NAME);
    path_join(out, size, current, LINK_FILE_NAME);
}

void referrer_back_pointer_path(const char *name, const char *hex, char *out, size_t size)
{
    if (size == 0)
        return;
    // The back-pointer takes the body's path plus ".subject", so removing a manifest finds it from
    // the digits alone.
    manifest_body_path(name, hex, out, size);
    append_suffix(out, size, SUBJECT_SUFFIX);
}

namespace {

// <repository>/_manifests/<sub>: one of the layout's own directories there.
void manifests_subdir(const char *name, const char *sub, char *out, size_t size)
{
    char manifests[REG_PATH_BUF];
    manifests_dir(name, manifests, sizeof manifests);
    path_join(out, size, manifests, sub);
}

} // namespace

void referrer_subject_dir(const char *name, const char *subject_hex, char *out, size_t size)
{
    char referrers[REG_PATH_BUF];
    manifests_subdir(name, REFERRERS_DIR_NAME, referrers, sizeof referrers);
    // referrers/<algo>/<subject hex>: one directory per subject, with one descriptor entry per
    // referrer inside it.
    algo_hex_dir(referrers, subject_hex, out, size);
}

void index_records_dir(const char *name, char *out, size_t size)
{
    manifests_subdir(name, INDEX_RECORDS_DIR_NAME, out, size);
}

void index_record_path(const char *name, const char *index_hex, char *out, size_t size)
{
    char dir[REG_PATH_BUF];
    index_records_dir(name, dir, sizeof dir);
    // An index's record is named by its digits alone, flat under indexes.
    path_join(out, size, dir, index_hex);
}

void index_children_dir(const char *name, char *out, size_t size)
{
    manifests_subdir(name, INDEX_CHILDREN_DIR_NAME, out, size);
}

void index_child_dir(const char *name, const char *child_hex, char *out, size_t size)
{
    char base[REG_PATH_BUF];
    index_children_dir(name, base, sizeof base);
    // For older stores, one directory per listed manifest, with an entry inside it per index that
    // lists that manifest.
    algo_hex_dir(base, child_hex, out, size);
}

void index_child_record_path(const char *name, const char *child_hex, const char *index_hex, char *out, size_t size)
{
    char dir[REG_PATH_BUF];
    index_child_dir(name, child_hex, dir, sizeof dir);
    // Nesting the entry under the listed manifest's directory lets the older lookups find every
    // index that lists one manifest with a single listing.
    path_join(out, size, dir, index_hex);
}
