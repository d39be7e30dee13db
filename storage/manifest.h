// Private to the storage library: the validation, storing and deletion of
// manifests and indexes.
#ifndef STORAGE_MANIFEST_H
#define STORAGE_MANIFEST_H

#include <cstddef>
#include <cstdint>

constexpr const char *DEFAULT_MANIFEST_TYPE = "application/vnd.docker.distribution.manifest.v2+json";

// Manifest deletion (manifest_get.cpp), for callers that hold the
// repository's lock. Removes the body, media type, revision link and referrer record of a
// manifest and syncs the directory. With strict, a body or revision link
// that stays is a failure (message recorded); otherwise outcomes are
// ignored, the deletion that led here having happened already.
int manifest_remove_files(const char *name, const char *hex, int strict);

// Image manifests and indexes (manifest_put.cpp, manifest_index.cpp).
struct yyjson_doc;
struct yyjson_val;

// The text of member "digest" of an object value, or null when the value is
// not an object or the member is missing or not a string.
const char *digest_member(yyjson_val *obj);
// The position of the first element of an array of descriptors that has no
// valid "digest" (image-manifest layers, index entries), or
// NO_INVALID_DESCRIPTOR when every element has one.
constexpr size_t NO_INVALID_DESCRIPTOR = SIZE_MAX;
size_t first_invalid_descriptor(yyjson_val *arr);

enum manifest_kind { MANIFEST_IMAGE, MANIFEST_INDEX };

// Parse a body and check the members every manifest of its kind must carry.
// The parsed document on success (the caller frees it with yyjson_doc_free),
// null with the message recorded. The int forms only validate; they touch
// no storage state and need no initialised storage.
yyjson_doc *index_checked_doc(const void *body, uint64_t body_len);
int manifest_validate(const void *body, uint64_t body_len);
int index_validate(const void *body, uint64_t body_len);

// The storing steps shared by image manifests and indexes: argument and
// reference checks, size limit, validation by kind, hashing, the atomic
// writes of body, media type, referrer record, revision link and the links
// of the reference's tag and of tags (tag_count of them, may be 0).
// Called by manifest_store (when set) after its first check of what the
// manifest names and before it takes the repository's locks to publish:
// tests point it at a deletion that the check under the locks must see.
extern void (*manifest_store_before_locks)(const char *name);
// A mirror stores what upstream serves before the client asks for what it
// names (blobs, an index's children): with MANIFEST_LINKS_LATER nothing it
// names has to be there yet.
enum manifest_links_rule { MANIFEST_LINKS_PRESENT, MANIFEST_LINKS_LATER };
int manifest_store(manifest_kind kind, const char *name, const char *reference, const char *const *tags,
                   size_t tag_count, const void *body, uint64_t body_len, const char *content_type, char *out_digest,
                   manifest_links_rule rule = MANIFEST_LINKS_PRESENT);

#endif
