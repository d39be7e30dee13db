// Private to the storage library: the records the referrers listing keeps.
#ifndef STORAGE_REFERRERS_H
#define STORAGE_REFERRERS_H

#include <cstddef>
#include <cstdint>

#include "fs.h"
#include "reg_storage.h"

struct yyjson_doc;

// What the referrers listing keeps for a manifest that names a subject.
struct referrer_record {
    char subject[REG_DIGEST_BUF]; // empty when the manifest names no subject
    char *descriptor;             // heap JSON text (free()), null without a subject
    size_t descriptor_len;
};
// Fills rec from a checked document; media_type is the type stored for the
// body. 0, or -1 with the message recorded (rec then holds nothing to free),
// also when the descriptor would pass REG_REFERRER_DESCRIPTOR_MAX.
int referrer_record_make(yyjson_doc *doc, const char *media_type, const char *digest, uint64_t size,
                         referrer_record *rec);
void referrer_record_free(referrer_record *rec);
// Where a manifest's referrer record lives: the back-pointer beside the
// body (written first, so that no listing entry is ever left that a
// deletion could not find) and the listing entry in the subject's directory.
struct referrer_paths {
    char back[REG_PATH_BUF];
    char dir[REG_PATH_BUF];
    char entry[REG_PATH_BUF];
};
// 1 with the paths filled when rec names a subject, 0 when it names none.
int referrer_record_paths(const char *name, const char *hex, const referrer_record *rec, referrer_paths *out);
// Removes the listing entry and the back-pointer of a manifest, if any;
// outcomes are ignored like those of the other files of a deletion.
void referrer_forget(const char *name, const char *hex);

#endif
