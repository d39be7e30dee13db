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
// Writes the marker (holds.cpp); 0, or -1 with the fault recorded.
int mark_holds_complete(void);
// What a manifest body names, appended to *out (holds.cpp): the blobs of
// an image or artifact (config, layers, blobs), the manifests an index
// lists, and the subject ("" for none). Entries without a valid digest are
// passed over. 0, or -1 when the body is no JSON object.
struct manifest_links {
    std::vector<std::string> blobs;
    std::vector<std::string> manifests;
    std::string subject;
};
int manifest_links_read(const char *body, size_t len, manifest_links *out);
#endif
