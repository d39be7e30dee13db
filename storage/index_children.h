// Private to the storage library: what the stored indexes of a repository
// list (index_children.cpp).
#ifndef STORAGE_INDEX_CHILDREN_H
#define STORAGE_INDEX_CHILDREN_H

#include <cstdint>
#include <string>
#include <vector>

#include "holds.h"

// Every stored manifest that lists manifests (an index) leaves one record,
// _manifests/indexes/<index hex> holding its digest string; what it lists
// is read from its body. A record counts only while its index's body is
// stored. Stores written before kept one record per listed manifest
// instead (index-children/<algo>/<listed hex>/<index hex>); those are read
// too until the upgrade converts them.

// 1 when a manifest's links make it an index that needs a record.
bool index_record_needed(const manifest_links &links);
// What a removal of the manifest has to forget besides its record: the
// manifests it lists, read from its body before the body goes, when the
// repository still has records of the older kind; nothing (and nothing is
// read) when it has none. 0, or -1 with errno.
int index_children_load(const char *name, const char *index_hex, std::vector<std::string> *out_hex);
// 1 when a stored index of the repository lists the manifest, 0 when none
// does, -1 when the records or an index cannot be read. For callers that
// hold the repository's lock.
int index_lists_manifest(const char *name, const char *hex);
// Removes an index's record, durably, and the records of the older kind
// its children (from index_children_load) have, with the directories they
// leave empty. The first failure is recorded and -1 returned after the
// rest were tried.
int index_children_forget(const char *name, const char *index_hex, const std::vector<std::string> &children);
// Writes the record of every stored index that has none and then removes
// the records of the older kind, under the repository's lock. 0 with the
// number of records written in *out_written (may be null), or -1 with the
// message recorded.
int index_children_rebuild(const char *name, int64_t *out_written);
// Removes records whose index is no longer stored and the directories of
// the older kind left empty (by removals before records were per index).
// For callers that hold the repository's lock; what cannot be removed
// stays. *out_removed (may be null) counts the files and directories.
void index_children_tidy(const char *name, int64_t *out_removed);

#endif
