// Private to the storage library: what repositories hold (holds.cpp): the
// hold of a blob, the marker of a store whose holds are complete, and what
// a manifest body names.
#ifndef STORAGE_HOLDS_H
#define STORAGE_HOLDS_H

#include <cstddef>
#include <string>
#include <vector>

// Records a repository's hold of a blob (holds.cpp): write_hold for a
// caller that already keeps the blob from being collected (it holds a lock
// on the blob file), link_hold for one that does not (it takes the blob's
// lock, shared, and fails with REG_ERR_NOT_FOUND when the bytes are gone).
// A hold that exists is made young again. 0, or -1 with the fault recorded.
int write_hold(const char *name, const char *digest);
int link_hold(const char *name, const char *digest);
// Removes a repository's record from the blob's list of holders, after its
// hold went (under the holds lock); forget_holders removes the whole list,
// for garbage collection under the blob's exclusive lock before the bytes go.
void forget_holder(const char *name, const char *digest);
void forget_holders(const char *digest);
// Writes the marker (holds.cpp); 0, or -1 with the fault recorded.
int mark_holds_complete(void);
// What a manifest body names, appended to *out (holds.cpp): the blobs of
// an image or artifact (config, layers, blobs), the manifests an index
// lists, and the subject ("" for none). Entries without a valid digest are
// passed over. external repeats the blobs whose descriptors carry "urls":
// non-distributable layers, which a registry need not hold.
// 0, or -1 when the body is no JSON object.
struct manifest_links {
    std::vector<std::string> blobs;
    std::vector<std::string> external;
    std::vector<std::string> manifests;
    std::string subject;
};
int manifest_links_read(const char *body, size_t len, manifest_links *out);
// 1 when the repository holds the blob and its bytes are stored (on a store
// never upgraded, every stored blob counts as held), 0 when not, -1 with
// the fault recorded when the file system cannot say.
int blob_held(const char *name, const char *digest);
// Whether a manifest names only what its repository has: every blob but the
// external ones held, every manifest an index lists stored. 0, or -1 with
// REG_ERR_BLOB_UNKNOWN or REG_ERR_MANIFEST_UNKNOWN (or the fault) recorded.
// Authoritative only under the repository's lock and its holds' lock.
int manifest_links_present(const char *name, const manifest_links &links);
#endif
