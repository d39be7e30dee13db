// Private to the storage library: the JSON text of the listings, written
// whole or not at all.
#ifndef STORAGE_LISTING_H
#define STORAGE_LISTING_H

#include <cstdint>

// JSON text of the listings (discovery.cpp).
// Escapes src (null: empty) into dst of cap bytes, terminated when room is
// left; returns the bytes written. Stops before a byte once fewer than 9
// bytes of room remain (position + JSON_ESCAPE_MARGIN not below cap), so
// no escape is ever cut.
constexpr uint64_t JSON_ESCAPE_MARGIN = 8;
uint64_t json_escape_append(char *dst, uint64_t cap, const char *src);
// Bytes json_escape_append writes for one byte: 1, 2 or 6.
uint64_t json_escape_width(unsigned char c);
// Byte order, bytes taken as unsigned: the order of every listing.
int str_cmp(const char *a, const char *b);

// The interface as first specified (compat.cpp): its fixed listings.
void sort_str(char **names, int count);
// What the fixed listings copy each name with: xstrdup. Tests point it
// elsewhere to make one copy fail.
extern char *(*listing_name_copy)(const char *s);
// Writes the tag-list document (repo_name not null) or the catalog document
// of names[0..count) into dst of cap bytes: 0, or -1 when the whole document
// would not fit, dst then untouched.
int listing_render(char *dst, uint64_t cap, const char *repo_name, char *const *names, int count);

#endif
