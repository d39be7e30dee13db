// Private to the storage library: the enumerations of what the store holds,
// each defined once. Every listing, count and sweep goes through them, so
// that the catalog, the tag list, deletion, garbage collection,
// verification, the upgrade and the statistics agree on what a repository,
// a tag, a manifest body and a hold are.
//
// A walk calls visit once per thing found, in the order the directories
// list them, streaming: nothing is collected and no count is capped. A
// visit returns 0 to go on; any other value stops the walk, which returns
// it. A walk returns 0 when it has visited everything (a directory that is
// not there holds nothing), or -1 with errno when a directory that is
// there cannot be read. Symbolic links are never followed into: the walks
// stay inside the store.
#ifndef STORAGE_WALK_H
#define STORAGE_WALK_H

#include <dirent.h>

#include <cstddef>

#include "fs.h"

// What a directory entry is, without following it; file systems that leave
// the type open are asked. ENTRY_OTHER also for an entry gone meanwhile.
enum entry_kind { ENTRY_OTHER, ENTRY_DIR, ENTRY_FILE, ENTRY_LINK };
entry_kind entry_kind_of(DIR *d, const struct dirent *e);

using walk_name_fn = int (*)(const char *name, void *ctx);
// What a visit that failed (its message recorded) returns, so that its
// caller tells it from a walk's own -1 (errno set, nothing recorded).
constexpr int WALK_VISIT_FAILED = 2;

// Which directories count as repositories.
enum repo_walk_kind {
    // A directory below repositories/, at any depth, that holds a
    // _manifests directory (or a symbolic link to one, as a lookup by name
    // finds it): what the catalog lists.
    REPO_WITH_MANIFESTS,
    // Also one that holds only a _layers directory (blobs pushed, no
    // manifest yet): what must be seen before any blob is given up.
    REPO_WITH_MANIFESTS_OR_HOLDS,
};

// Repositories by their full name (the path below repositories/), each a
// name the storage accepts. Names with a reserved component ("x/_manifests",
// "_a/b") are walked like any other: they were stored before the name rule
// and are still served, so they must be listed, verified and collected
// alike. Inside a repository's _manifests directory the layout's own
// directories (tags, revisions, referrers, index records) are never taken
// for repositories. prune (may be null) is asked about every directory
// before it is looked at: non-zero passes over it and everything below it.
int repo_each(repo_walk_kind kind, walk_name_fn visit, walk_name_fn prune, void *ctx);

// Repositories as REPO_WITH_MANIFESTS counts them whose full names sort
// after `after` (null or empty: every one), visited in byte order of the
// full name, '/' included ("a-b" and "a.b" before "a/x", "a/x" before
// "a0"). Only the directories along after's path are read for what they
// skip, and below them only what is visited: a walk stopped after n names
// costs about n repositories and one directory listing per component of
// after, wherever after lies. Each directory being descended is held as its
// list of subdirectory names; may throw std::bad_alloc.
int repo_each_after(const char *after, walk_name_fn visit, void *ctx);

// The tags of a repository: each entry of its tags directory that is a
// directory (not a symbolic link nor a staging directory) and whose link file begins with a
// well-formed digest string. visit gets the tag and that digest. Bytes after the digest are
// not looked at: such a link still names its manifest, so that no
// deletion removes what it names, while a lookup by the tag refuses it as
// corrupt.
using walk_tag_fn = int (*)(const char *tag, const char *digest, void *ctx);
int tag_each(const char *name, walk_tag_fn visit, void *ctx);

// The tags directory of a repository open for the tag list, which reads
// the directory for names and looks only at the links of the tags it keeps.
struct tag_dir {
    dir_ptr dir;
    size_t path_len = 0; // of the tags directory's path
    // The store publishes tag directories whole (tag_publish.h): a
    // directory in the tags directory is a tag, its link not looked at.
    bool published = false;
};
// 0 with the directory open; 1 when there is none (no tags); -1 with errno.
int tag_dir_open(const char *name, tag_dir *out);
// Each entry from the start that could be a tag a lookup finds: a name a
// lookup takes (tag_confined), no staging directory (tag_staging_entry),
// whose link path is not cut short. In a published store these are the
// tags: a directory is visited as it is listed, anything else only when
// tag_dir_link_present says so. Otherwise nothing is looked at, and whether
// an entry is a tag is tag_dir_link_present's to say, which resolves the
// link's path as the lookup does (through a symbolic link too: the two
// never disagree).
int tag_dir_each(tag_dir *td, walk_name_fn visit, void *ctx);
// 1 when the tag's link is there as a lookup reads it: a regular file as
// long as one digest string. One stat, the link not opened; a link damaged
// in place without changing its length still counts (verification finds
// it, a lookup refuses it).
int tag_dir_link_present(const tag_dir *td, const char *tag);

// The manifest bodies of a repository: each entry of its _manifests
// directory named by the digits of a digest (is_hex_name) that is a file
// or a symbolic link (is_link 1; verification reports it, readers follow
// it as a lookup would). visit gets the digits.
using walk_body_fn = int (*)(const char *hex, int is_link, void *ctx);
int manifest_each(const char *name, walk_body_fn visit, void *ctx);

// The holds of a repository: each entry of its _layers directory named by
// the digits of a digest (released marks and temporary files have other
// names). visit gets the digits.
int hold_each(const char *name, walk_name_fn visit, void *ctx);

// hold_each's holds and the marks of holds given up (released 1, any kind
// of entry named <hex>.released) in one listing of the _layers directory,
// for garbage collection, which judges both. visit gets the directory's
// descriptor, so that looking at an entry resolves no path again, the
// entry's name and its digits.
using walk_hold_entry_fn = int (*)(int dir_fd, const char *entry, const char *hex, int released, void *ctx);
int hold_entry_each(const char *name, walk_hold_entry_fn visit, void *ctx);

#endif
