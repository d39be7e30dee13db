// Private to the storage library: what the stored indexes of a repository
// list (index_children.cpp).
#ifndef STORAGE_INDEX_CHILDREN_H
#define STORAGE_INDEX_CHILDREN_H

#include <cstdint>
#include <string>
#include <vector>

#include "holds.h"

// What the stored indexes of a repository list (index_children.cpp): one
// record per listed manifest and index, index-children/<algo>/<listed
// hex>/<index hex> inside _manifests, holding the index's digest string. A
// record counts only while its index's body is stored.
// The distinct manifests (their digits) links lists. 0, or -1 with errno.
int index_children_from(const manifest_links &links, std::vector<std::string> *out_hex);
// The same for a stored body, read before its files are removed. 0 (a body
// that is no JSON object lists nothing), or -1 with errno; records nothing.
int index_children_load(const char *name, const char *index_hex, std::vector<std::string> *out_hex);
// 1 when a stored index of the repository lists the manifest, 0 when none
// does, -1 when the records cannot be read. For callers that hold the
// repository's lock.
int index_lists_manifest(const char *name, const char *hex);
// Syncs the record directories of children, so that records published in
// them survive a crash. 0, or -1 with the fault recorded.
int index_children_sync_dirs(const char *name, const std::vector<std::string> &children);
// Removes an index's records of children and syncs their directories; the
// first failure is recorded and -1 returned after the rest were tried.
int index_children_forget(const char *name, const char *index_hex, const std::vector<std::string> &children);
// Writes the records missing for every stored index of one repository
// (stores written before indexes left records), under the repository's
// lock. 0 with the number of records written in *out_written (may be
// null), or -1 with the message recorded.
int index_children_rebuild(const char *name, int64_t *out_written);

#endif
