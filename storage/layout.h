// Private to the storage library: the on-disk tree below the storage root,
// the one place that names its parts. Every path is built here, and every
// name found in a listing is told apart here:
//
//   config.json                    the storage description (never read back)
//   repository-holds               marks a store whose holds are complete
//   tags-published                 marks a store whose tag directories hold
//                                  their links from the moment they appear
//   blobs/<algo>/<hh>/<hex>        blob files, fanned out by two digits
//   holders/<algo>/<hh>/<hex>/<key>  the repositories that hold a blob
//   uploads/<id>.part              uploads in progress
//   uploads/owners/<id>            the repository an upload belongs to
//   repositories/<name>/_layers/<hex>            the blobs it holds
//   repositories/<name>/_manifests/<hex>         manifest bodies
//       <hex>.ct, <hex>.subject                  media type, subject
//       revisions/<algo>/<hex>/link              revision links
//       tags/<tag>/current/link                  tag links
//       tags/.tag-<...>                          a tag being published or
//                                                removed (tag_staging_entry)
//       referrers/<algo>/<subject hex>/<hex>     referrer descriptors
//       indexes/<index hex>                      the manifests that list others
//       index-children/<algo>/<listed hex>/<index hex>  the same, per listed
//                                                manifest (older stores)
//
// The builders write into the caller's buffer of the caller's size, cut
// and terminated like path_join, and check no argument: callers validate
// digests, upload IDs and repository names first. Every intermediate path
// is cut at the path buffer's size like the final one.
#ifndef STORAGE_LAYOUT_H
#define STORAGE_LAYOUT_H

#include <cstddef>

struct digest_algo;

// Component names, for code that walks the tree one open directory at a
// time (verification) instead of by whole paths.
constexpr const char BLOBS_DIR_NAME[] = "blobs";
constexpr const char UPLOADS_DIR_NAME[] = "uploads";
constexpr const char REPOS_DIR_NAME[] = "repositories";
constexpr const char MANIFESTS_DIR_NAME[] = "_manifests";
constexpr const char TAGS_DIR_NAME[] = "tags";
constexpr const char TAG_CURRENT_DIR_NAME[] = "current";
constexpr const char REVISIONS_DIR_NAME[] = "revisions";
// The file of a tag's current directory and of a revision directory.
constexpr const char LINK_FILE_NAME[] = "link";
// The areas of the store that hold its content: nothing else (a quarantine)
// may be put inside them.
constexpr const char BLOB_HOLDERS_DIR_NAME[] = "holders";
constexpr const char *const STORE_CONTENT_DIRS[] = {BLOBS_DIR_NAME, REPOS_DIR_NAME, UPLOADS_DIR_NAME,
                                                    BLOB_HOLDERS_DIR_NAME};
// A repository's holds: one file per blob it holds, named by the digest's
// digits and holding the digest string (like a link file).
constexpr const char REPO_HOLDS_DIR_NAME[] = "_layers";

// 1 when an entry of a repository's _manifests directory is one of the
// layout's own directories (tags, revisions, referrers, index records).
int manifests_layout_entry(const char *entry);
// The name of a manifest's media-type file in its _manifests directory.
void manifest_ct_name(const char *hex, char *out, size_t size);
// 1 with the upload ID (37 bytes) when an entry of the uploads directory
// is an upload file ("<id>.part", the ID not yet checked); 0 otherwise.
int upload_file_id(const char *entry, char *out_id);
// 1 with the digits (DIGEST_HEX_BUF bytes) when an entry of a holds
// directory is the mark of a hold given up; 0 otherwise.
int hold_released_hex(const char *entry, char *out_hex);
// The name of that mark inside the holds directory, for hex's hold.
void hold_released_name(const char *hex, char *out, size_t size);
// 1 when an entry of a tags directory is a tag directory on its way in or
// out: made under such a name and renamed to the tag once its link is in
// place, or renamed to one before it is taken apart. Never a tag (a tag
// cannot begin with '.'), whatever it holds.
int tag_staging_entry(const char *entry);
// A staging name for a tag directory of the repository, unique to this
// process and call (kind: "new" or "old").
void tag_staging_dir(const char *name, const char *kind, char *out, size_t size);

// The root's own files.
void store_config_path(char *out, size_t size);
// Present in a store whose holds are complete: made with the store, or by
// the upgrade of a store written before repositories held blobs. Without
// it every stored blob counts as held, so no pull that worked before an
// upgrade fails before the upgrade has run.
void holds_marker_path(char *out, size_t size);
// Present in a store whose every tag directory is published whole (see
// tag_staging_entry) and removed whole: made with the store, or by the
// upgrade once it has taken out the tag directories that lack their link.
// With it the tag list takes a tag directory for a tag without looking at
// its link.
void tags_marker_path(char *out, size_t size);

// Blobs and uploads.
// <root>/blobs/<algorithm>: where the fan-out directories of one algorithm lie.
void blob_algo_dir(const digest_algo *algo, char *out, size_t size);
void blob_fanout_dir(const char *digest, char *out, size_t size);
void blob_path_for_digest(const char *digest, char *out, size_t size);
void uploads_dir(char *out, size_t size);
void upload_path_for_uuid(const char *uuid, char *out, size_t size);
// The owner record of an upload: the name of the repository that started
// it, in a directory of its own so that no count of uploads takes it for one.
void upload_owners_dir(char *out, size_t size);
void upload_owner_path(const char *uuid, char *out, size_t size);

// Repositories.
void repos_dir(char *out, size_t size);
void manifests_dir(const char *name, char *out, size_t size);
// The lock file of a directory that one lock guards (a repository's
// _manifests or _layers).
void lock_path_in(const char *dir, char *out, size_t size);
void repo_holds_dir(const char *name, char *out, size_t size);
void repo_hold_path(const char *name, const char *digest, char *out, size_t size);
// The mark of a hold that garbage collection gave up: the hold's name with
// a suffix, kept for the grace period so that a manifest naming the blob is
// refused until the client has pushed it again.
void repo_hold_released_path(const char *name, const char *digest, char *out, size_t size);

// The records of the repositories that hold a blob: a directory per blob,
// fanned out like the blobs, with a file per holder named by its key (the
// repository's name with '/' as '+' and '\\' as '=', characters no name
// has; a temporary file's name starts with '.').
void blob_holders_dir(const char *digest, char *out, size_t size);
void blob_holder_path(const char *digest, const char *name, char *out, size_t size);
// 1 with the repository's name (size bytes) when an entry of a blob's
// holders directory is a record; 0 otherwise.
int blob_holder_name(const char *entry, char *out, size_t size);

// Manifests of a repository; hex is the 64 or 128 digits of a digest.
void manifest_body_path(const char *name, const char *hex, char *out, size_t size);
void manifest_ct_path(const char *name, const char *hex, char *out, size_t size);
void manifest_rev_dir(const char *name, const char *hex, char *out, size_t size);
void manifest_rev_path(const char *name, const char *hex, char *out, size_t size);
void manifest_tags_dir(const char *name, char *out, size_t size);
void manifest_tag_path(const char *name, const char *tag, char *out, size_t size);
// A referrer's back-pointer beside its body (the subject's digest string)
// and the directory of the listing entries of one subject.
void referrer_back_pointer_path(const char *name, const char *hex, char *out, size_t size);
void referrer_subject_dir(const char *name, const char *subject_hex, char *out, size_t size);
// The records of a repository's indexes, and the one of an index.
void index_records_dir(const char *name, char *out, size_t size);
void index_record_path(const char *name, const char *index_hex, char *out, size_t size);
// The records older stores keep instead, one per listed manifest and
// index: all of them, those of the indexes that list one manifest, and one.
void index_children_dir(const char *name, char *out, size_t size);
void index_child_dir(const char *name, const char *child_hex, char *out, size_t size);
void index_child_record_path(const char *name, const char *child_hex, const char *index_hex, char *out, size_t size);

#endif
